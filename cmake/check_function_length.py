#!/usr/bin/env python3
"""Refuses a C++ function longer than 120 lines.

A function's length runs from the line of its opening brace to the line of its closing brace,
both counted. A function is any body that follows a parameter list at namespace or class scope:
free and member functions, constructors (after their initialiser lists), lambdas that initialise
a variable there, and bodies that a macro opens (a TEST(...) case). What stands inside a body
(blocks, lambdas, local classes) counts towards it.

One shape may be longer: a flat switch. A function is one when its body holds nothing but, in
this order, any number of using-declarations, one switch statement, and at most one return or
throw statement; and no case of that switch, from its label to the next label or the switch's
closing brace, is longer than 25 lines. Such a function is a table written as code (a driver's
answers to its numbered queries): each case is read on its own, and cutting the table into
pieces would only scatter it.

The check reads the files as text: comments, string and character literals (raw strings
included) and preprocessor lines are passed over. A file whose braces do not pair up once they
are (a preprocessor condition that opens a brace in each branch, say) fails the check by its
file and line rather than being guessed at.

Usage: check_function_length.py [--root DIR] [--limit N] [FOLDER ...]
  (the folders under DIR, by default src platform apps tools tests bench, less the fixture trees
  under tests/layers; exit status 1 and one line per function over the limit)
"""

import argparse
import os
import re
import sys

LIMIT = 120
CASE_LIMIT = 25
FOLDERS = ('src', 'platform', 'apps', 'tools', 'tests', 'bench')
# Trees made to be refused by the checks, each run on its own.
FIXTURES = ('tests/layers',)
SOURCE_EXT = ('.h', '.hpp', '.cpp', '.cc', '.c')

# Tokens after a parameter list that may still stand before a function's body.
AFTER_PARAMETERS = {'const', 'volatile', 'noexcept', 'override', 'final', 'mutable', 'try', '&', '&&'}
CLASS_KEYS = {'class', 'struct', 'union', 'enum'}
ACCESS = {'public', 'private', 'protected'}
IDENT = re.compile(r'[A-Za-z_][A-Za-z0-9_]*')
PREFIX = r'(?<![A-Za-z0-9_])(?:u8|u|U|L)?'
# What the compiler does not read as code: preprocessor lines (with their continuation lines),
# comments and literals (raw strings included); numbers too, whose digit separators would read
# as character literals. A comment or literal that does not end is named.
HIDDEN = re.compile(r"""
    (?P<directive>^[ \t]*\#(?:\\\n|[^\n])*)
  | (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<open_comment>/\*)
  | (?P<literal>""" + PREFIX + r"""R"(?P<delimiter>[^ ()\\\t\r\n]{0,16})\(.*?\)(?P=delimiter)"
              | """ + PREFIX + r""""(?:\\.|[^"\\\n])*"
              | """ + PREFIX + r"""'(?:\\.|[^'\\\n])*')
  | (?P<open_literal>""" + PREFIX + r"""R?["'])
  | (?P<number>(?<![A-Za-z0-9_.])\.?[0-9](?:[eEpP][+-]|'[0-9A-Za-z_]|[0-9A-Za-z_.])*)
""", re.VERBOSE | re.MULTILINE | re.DOTALL)
CODE = re.compile(r'[A-Za-z_][A-Za-z0-9_]*|::|->|&&|\|\||\S')


class Unreadable(Exception):
    def __init__(self, line, why):
        super().__init__(why)
        self.line, self.why = line, why


class Token:
    __slots__ = ('text', 'line')

    def __init__(self, text, line):
        self.text, self.line = text, line


def tokens(text):
    """The tokens of a C++ file; every literal becomes one token "" and every number 0."""
    def hide(m):
        kind = m.lastgroup if m.lastgroup != 'delimiter' else 'literal'
        if kind == 'open_comment':
            raise Unreadable(text.count('\n', 0, m.start()) + 1, 'a comment that does not end')
        if kind == 'open_literal':
            raise Unreadable(text.count('\n', 0, m.start()) + 1, 'a literal that does not end')
        lines = '\n' * m.group().count('\n')
        return {'literal': ' "" ', 'number': ' 0 '}.get(kind, ' ') + lines

    code = HIDDEN.sub(hide, text)
    out = []
    for number, line in enumerate(code.split('\n'), 1):
        out.extend(Token(t, number) for t in CODE.findall(line))
    return out


def matching(toks, i):
    """The index of the brace that closes the one at i."""
    depth = 0
    for j in range(i, len(toks)):
        t = toks[j].text
        if t == '{':
            depth += 1
        elif t == '}':
            depth -= 1
            if depth == 0:
                return j
    raise Unreadable(toks[i].line, 'a brace that is never closed')


def top_level(statement):
    """The statement's tokens with their parenthesis depth."""
    depth = 0
    for t in statement:
        if t.text in ')]':
            depth -= 1
        yield t, depth
        if t.text in '([':
            depth += 1


def opens_function(statement):
    if not statement:
        return False
    texts = [t.text for t in statement]
    if '(' not in texts:
        return False
    last = texts[-1]
    if last == ')' or last in AFTER_PARAMETERS:
        return True
    # A trailing return type, or the end of a constructor's initialiser list.
    shallow = [t.text for t, d in top_level(statement) if d == 0]
    if '->' in shallow and ')' in texts[:texts.index('->')]:
        return True
    return last == '}' and has_initialisers(statement)


def has_initialisers(statement):
    shallow = [t.text for t, d in top_level(statement) if d == 0]
    return any(a == ')' and b == ':' for a, b in zip(shallow, shallow[1:]))


def opens_class(statement):
    return any(t.text in CLASS_KEYS for t, d in top_level(statement) if d == 0) and not has_initialisers(statement)


def opens_scope(statement):
    """Whether the brace opens a scope of declarations: a namespace, a linkage block or a class."""
    texts = [t.text for t in statement]
    if 'namespace' in texts[:2] or texts == ['extern', '""']:
        return True
    return opens_class(statement)


def function_name(statement):
    shallow = list(top_level(statement))
    for k, (t, d) in enumerate(shallow):
        if t.text == '(' and d == 0:
            break
    else:
        return '?', statement[0].line
    before = [t for t, _ in shallow[:k]]
    if before and before[-1].text == ']':
        # A lambda: named after the variable it initialises.
        texts = [t.text for t in before]
        at = texts.index('=') if '=' in texts else 0
        if at > 0 and IDENT.fullmatch(texts[at - 1]):
            return texts[at - 1], before[at - 1].line
        return 'lambda', before[0].line
    parts, j = [], len(before) - 1
    while j >= 0 and IDENT.fullmatch(before[j].text):
        parts.insert(0, before[j].text)
        j -= 1
        if j >= 0 and before[j].text == '~':
            parts.insert(0, '~')
            j -= 1
        if j < 1 or before[j].text != '::':
            break
        parts.insert(0, '::')
        j -= 1
    if not parts:
        return '?', statement[0].line
    name = ''.join(parts)
    if name.isupper() or '_' in name and name.replace('_', '').isupper():
        # A macro that opens a body (a test case): its arguments say which one.
        close = next(m for m in range(k, len(shallow)) if shallow[m][0].text == ')' and shallow[m][1] == 0)
        name += '(' + ' '.join(t.text for t, _ in shallow[k + 1:close]).replace(' ,', ',') + ')'
    return name, before[j + 1].line


def is_flat_switch(toks, open_at, close_at):
    """Whether the body between the braces at open_at and close_at is a flat switch (see above)."""
    i = open_at + 1
    while i < close_at and toks[i].text == 'using':
        while i < close_at and toks[i].text != ';':
            i += 1
        i += 1
    if i >= close_at or toks[i].text != 'switch':
        return False
    i += 1
    while i < close_at and toks[i].text != '{':
        i += 1
    if i >= close_at:
        return False
    switch_close = matching(toks, i)
    labels, depth = [], 0
    for j in range(i + 1, switch_close):
        t = toks[j].text
        if t == '{':
            depth += 1
        elif t == '}':
            depth -= 1
        elif depth == 0 and (t == 'case' or (t == 'default' and toks[j + 1].text == ':')):
            labels.append(toks[j].line)
    if not labels:
        return False
    ends = [line - 1 for line in labels[1:]] + [toks[switch_close].line]
    if any(end - start + 1 > CASE_LIMIT for start, end in zip(labels, ends)):
        return False
    rest = [t.text for t in toks[switch_close + 1:close_at]]
    if not rest:
        return True
    return rest[0] in ('return', 'throw') and rest.count(';') == 1 and rest[-1] == ';'


def long_functions(text, limit):
    """(line, name, length) of every function over the limit that is not a flat switch."""
    toks = tokens(text)
    found, statement, i = [], [], 0
    scopes = 0  # namespaces, linkage blocks and classes open here
    while i < len(toks):
        t = toks[i]
        if t.text == ';':
            statement = []
        elif t.text == '}':
            if not scopes:
                raise Unreadable(t.line, 'a closing brace that opens nowhere')
            statement = []
            scopes -= 1
        elif t.text == ':' and len(statement) == 1 and statement[0].text in ACCESS:
            statement = []
        elif t.text == '{':
            if opens_function(statement):
                close = matching(toks, i)
                length = toks[close].line - t.line + 1
                if length > limit and not is_flat_switch(toks, i, close):
                    name, line = function_name(statement)
                    found.append((line, name, length))
                statement = []
                i = close
            elif opens_scope(statement):
                scopes += 1
                statement = []
            else:
                # An initialiser: part of the statement it stands in.
                close = matching(toks, i)
                statement.append(Token('{', t.line))
                statement.append(Token('}', toks[close].line))
                i = close
        else:
            statement.append(t)
        i += 1
    if scopes:
        raise Unreadable(toks[-1].line if toks else 1, 'a brace that is never closed')
    return found


def sources(root, folders):
    skipped = {os.path.join(root, f) for f in FIXTURES}
    for folder in folders:
        base = os.path.join(root, folder)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if os.path.join(dirpath, d) not in skipped)
            for name in sorted(filenames):
                if name.endswith(SOURCE_EXT):
                    yield os.path.join(dirpath, name)


def check(root, folders, limit):
    problems, unread = [], 0
    for path in sources(root, folders):
        rel = os.path.relpath(path, root).replace(os.sep, '/')
        with open(path, encoding='utf-8', errors='replace') as f:
            text = f.read()
        try:
            for line, name, length in long_functions(text, limit):
                problems.append('%s:%d: %s is %d lines (at most %d)' % (rel, line, name, length, limit))
        except Unreadable as e:
            unread += 1
            problems.append('%s:%d: cannot read the file: %s' % (rel, e.line, e.why))
    return problems, unread


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--root', default=os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'),
                        help='the tree to check')
    parser.add_argument('--limit', type=int, default=LIMIT, help='the longest a function may be, in lines')
    parser.add_argument('folders', nargs='*', default=list(FOLDERS), help='folders of the tree to check')
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    problems, unread = check(root, [f for f in args.folders if os.path.isdir(os.path.join(root, f))], args.limit)
    for line in problems:
        print(line)
    if problems:
        print('check_function_length: %d function(s) over %d lines%s' %
              (len(problems) - unread, args.limit, ', %d file(s) unread' % unread if unread else ''))
        return 1
    print('check_function_length: every function is at most %d lines or a flat switch' % args.limit)
    return 0


if __name__ == '__main__':
    sys.exit(main())
