#!/usr/bin/env python3
"""Refuses an #include or a link line that points up a layer.

The source folders form layers, each of which may use only itself and the layers below:

    core <- kernels <- graph <- filters <- effect <- host
    core <- gpu     <- graph                 (gpu beside kernels: neither uses the other)
    gpu/codegen builds on graph nodes and sits at graph's level
    core <- net <- about <- effect           (the plug-in's HTTP client and About box)
    service                                  (the companion program: none of the plug-in's code)

platform/ holds the host platform's stand-ins: any layer may use them, and they use nothing of
src/. apps/ holds programs that load the plug-in as a host does: they use platform/ and apps/
alone, nothing of src/. tests/kernels (the kernel harness) builds on kernels and core alone,
and tests/core (the core library's own tests) on core alone.

Includes: every quoted include of those folders is resolved as the compiler does for quotes:
next to the including file first, then under the tree's include roots; one that resolves to no
file of the tree (system and generated headers) is not checked.

Link lines: the tree's CMake files are read as CMake reads them, from the top CMakeLists.txt
through add_subdirectory and include, with their variables, loops, conditions (as a default
configure decides them) and functions, so that targets made inside functions count too. A
target sits in the layers of its sources (one without sources in the folder that makes it);
each target it names in target_link_libraries, or whose objects it takes as sources, must sit
in layers it may use, and a source it takes from another layer must be of one it may use (or
one that may use it). A target in no layer (generated sources, a group of others) stands for
what it links. Imported and system libraries are not checked, nor order-only dependencies
(add_dependencies): a host may be built after the plug-in it loads without linking it. What
the check cannot read as CMake would (a condition it does not know, a while loop, a link made
by link_libraries or by setting a link property) fails the check rather than being guessed.

Usage: check_layers.py [--root DIR]    (exit status 1 and one line per upward include or link)
"""

import argparse
import fnmatch
import glob
import os
import re
import sys

BELOW = {
    'core': set(),
    'kernels': {'core'},
    'gpu': {'core'},
    'graph': {'core', 'kernels', 'gpu', 'gpu/codegen'},
    'gpu/codegen': {'core', 'kernels', 'gpu', 'graph'},
    'filters': {'core', 'kernels', 'gpu', 'graph', 'gpu/codegen'},
    'net': {'core'},
    'about': {'core', 'net'},
    'effect': {'core', 'kernels', 'gpu', 'graph', 'gpu/codegen', 'filters', 'net', 'about'},
    'host': {'core', 'kernels', 'gpu', 'graph', 'gpu/codegen', 'filters', 'net', 'about', 'effect'},
    'service': set(),
}
# Folders of tests/ whose includes of src/ are held to a layer, and the layers they may use.
TEST_RULES = {'kernels': {'core', 'kernels'}, 'core': {'core'}}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_EXT = ('.h', '.hpp', '.cpp', '.c', '.cc')


def layer_of(src_relative):
    parts = src_relative.split('/')
    if parts[0] == 'gpu' and len(parts) > 2 and parts[1] == 'codegen':
        return 'gpu/codegen'
    return parts[0] if len(parts) > 1 else None


def sources(folder):
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames.sort()
        for name in sorted(filenames):
            if name.endswith(SOURCE_EXT):
                yield os.path.join(dirpath, name)


def includes(path):
    with open(path, encoding='utf-8', errors='replace') as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1)


def resolve(path, include, roots):
    """The root the include resolves under and the path relative to it, or None."""
    candidates = [('here', os.path.dirname(path))] + roots
    for name, folder in candidates:
        full = os.path.normpath(os.path.join(folder, include))
        if os.path.isfile(full):
            for root_name, root in roots:
                rel = os.path.relpath(full, root)
                if not rel.startswith('..'):
                    return root_name, rel.replace(os.sep, '/')
            return name, include
    return None


def check_includes(root):
    src = os.path.join(root, 'src')
    platform = os.path.join(root, 'platform')
    apps = os.path.join(root, 'apps')
    tests = os.path.join(root, 'tests')
    problems = []

    def report(path, number, include, why):
        problems.append('%s:%d: includes "%s": %s' % (os.path.relpath(path, root), number, include, why))

    for path in sources(src):
        own = layer_of(os.path.relpath(path, src).replace(os.sep, '/'))
        if own not in BELOW:
            if own is not None:
                report(path, 0, '', 'the folder %s is in no layer; give it one in check_layers.py' % own)
            continue
        for number, include in includes(path):
            where = resolve(path, include, [('src', src)])
            if not where or where[0] != 'src':
                continue
            target = layer_of(where[1])
            if target is None or target == own or target in BELOW[own]:
                continue
            report(path, number, include, '%s may not include %s (a layer above it or beside it)' % (own, target))
    for folder, why in ((platform, 'the platform stand-ins include nothing of src/'),
                        (apps, 'the host programs include nothing of src/')):
        if not os.path.isdir(folder):
            continue
        for path in sources(folder):
            for number, include in includes(path):
                where = resolve(path, include, [('platform', platform), ('src', src)])
                if where and where[0] == 'src':
                    target = layer_of(where[1])
                    report(path, number, include, why + (' (%s)' % target if target else ''))
    for folder, allowed in TEST_RULES.items():
        base = os.path.join(tests, folder)
        if not os.path.isdir(base):
            continue
        for path in sources(base):
            for number, include in includes(path):
                where = resolve(path, include, [('tests', tests), ('src', src)])
                if not where or where[0] != 'src':
                    continue
                target = layer_of(where[1])
                if target is not None and target not in allowed:
                    report(path, number, include,
                           'tests/%s builds on %s alone, not %s' % (folder, ' and '.join(sorted(allowed)), target))
    return problems


# ---- Reading the CMake files.

class CMakeError(Exception):
    """A place in the CMake files the check cannot read as CMake would."""

    def __init__(self, path, line, why):
        super().__init__('%s:%d: %s' % (path, line, why))
        self.path, self.line, self.why = path, line, why


class Command:
    __slots__ = ('name', 'args', 'path', 'line')

    def __init__(self, name, args, path, line):
        self.name, self.args, self.path, self.line = name, args, path, line


BRACKET_OPEN = re.compile(r'\[(=*)\[')
IDENTIFIER = re.compile(r'[A-Za-z_][A-Za-z0-9_]*')
VARIABLE = re.compile(r'\$\{([^${}]*)\}')
ENVIRONMENT = re.compile(r'\$(ENV|CACHE)\{([^${}]*)\}')


class Reader:
    """The commands of one CMake file, read by the language's own rules."""

    def __init__(self, path):
        self.path = path
        with open(path, encoding='utf-8', errors='replace') as f:
            self.text = f.read()
        self.i, self.line = 0, 1

    def fail(self, why):
        raise CMakeError(self.path, self.line, why)

    def advance(self, end):
        self.line += self.text.count('\n', self.i, end)
        self.i = end

    def bracket(self, start):
        """(content start, content end, end) of a bracket [==[...]==] at start, or None."""
        m = BRACKET_OPEN.match(self.text, start)
        if not m:
            return None
        close = ']' + m.group(1) + ']'
        end = self.text.find(close, m.end())
        if end < 0:
            self.fail('unterminated bracket')
        return m.end(), end, end + len(close)

    def skip(self):
        """Past spaces, line ends and comments."""
        text = self.text
        while self.i < len(text):
            c = text[self.i]
            if c in ' \t\r\n':
                self.advance(self.i + 1)
            elif c == '#':
                b = self.bracket(self.i + 1)
                end = text.find('\n', self.i)
                self.advance(b[2] if b else len(text) if end < 0 else end)
            else:
                return

    def commands(self):
        out = []
        while True:
            self.skip()
            if self.i >= len(self.text):
                return out
            m = IDENTIFIER.match(self.text, self.i)
            if not m:
                self.fail('cannot read %r' % self.text[self.i:self.i + 20])
            line = self.line
            self.advance(m.end())
            while self.i < len(self.text) and self.text[self.i] in ' \t':
                self.advance(self.i + 1)
            if not self.text.startswith('(', self.i):
                self.fail('expected ( after ' + m.group(0))
            self.advance(self.i + 1)
            out.append(Command(m.group(0).lower(), self.arguments(m.group(0), line), self.path, line))

    def arguments(self, name, line):
        """Up to the closing parenthesis; each argument is (text, quoted), '(' and ')' apart."""
        args, depth = [], 1
        while True:
            self.skip()
            if self.i >= len(self.text):
                raise CMakeError(self.path, line, 'unterminated %s(' % name)
            c = self.text[self.i]
            if c in '()':
                depth += 1 if c == '(' else -1
                self.advance(self.i + 1)
                if depth == 0:
                    return args
                args.append((c, False))
            elif c == '"':
                args.append((self.quoted(), True))
            elif c == '[' and self.bracket(self.i):
                b = self.bracket(self.i)
                args.append((self.text[b[0]:b[1]], True))
                self.advance(b[2])
            else:
                args.append((self.unquoted(), False))

    def quoted(self):
        text, j, value = self.text, self.i + 1, []
        while j < len(text) and text[j] != '"':
            if text[j] == '\\' and j + 1 < len(text):
                nxt = text[j + 1]
                if nxt != '\n':  # a backslash before the line end joins the lines
                    value.append({'n': '\n', 't': '\t', 'r': '\r', ';': '\\;'}.get(nxt, nxt))
                j += 2
                continue
            value.append(text[j])
            j += 1
        self.advance(j + 1)
        return ''.join(value)

    def unquoted(self):
        """An unquoted argument; a generator expression in it may hold what ends one elsewhere."""
        text, j, value, genex = self.text, self.i, [], 0
        while j < len(text):
            d = text[j]
            if text.startswith('$<', j):
                genex += 1
                value.append('$<')
                j += 2
                continue
            if d == '>' and genex:
                genex -= 1
            elif d in ' \t\r\n()#"' and not genex:
                break
            elif d == '\\' and j + 1 < len(text):
                value.append('\\;' if text[j + 1] == ';' else text[j + 1])
                j += 2
                continue
            value.append(d)
            j += 1
        self.advance(j)
        return ''.join(value)


def parse_cmake(path):
    return Reader(path).commands()


BLOCKS = {'if': 'endif', 'foreach': 'endforeach', 'while': 'endwhile', 'function': 'endfunction',
          'macro': 'endmacro', 'block': 'endblock'}


def structure(commands):
    """Nests the commands: a block is (opening command, [(branch command, body), ...])."""
    pos = 0

    def body(ends):
        nonlocal pos
        items = []
        while pos < len(commands):
            c = commands[pos]
            if c.name in ends:
                return items
            pos += 1
            if c.name in BLOCKS:
                end = BLOCKS[c.name]
                inner = ('elseif', 'else', end) if c.name == 'if' else (end,)
                branches = [(c, body(inner))]
                while pos < len(commands) and commands[pos].name in ('elseif', 'else'):
                    branch = commands[pos]
                    pos += 1
                    branches.append((branch, body(inner)))
                if pos >= len(commands) or commands[pos].name != end:
                    raise CMakeError(c.path, c.line, '%s without %s' % (c.name, end))
                pos += 1
                items.append((c, branches))
            else:
                items.append(c)
        return items

    return body(())


FALSE_CONSTANTS = {'', '0', 'OFF', 'NO', 'FALSE', 'N', 'IGNORE', 'NOTFOUND'}
TRUE_CONSTANTS = {'1', 'ON', 'YES', 'TRUE', 'Y'}


def is_false(value):
    u = value.upper()
    return u in FALSE_CONSTANTS or u.endswith('-NOTFOUND')


class Return(Exception):
    pass


class Scope:
    def __init__(self, parent=None):
        self.vars = dict(parent.vars) if parent else {}
        self.parent = parent


class Target:
    def __init__(self, name, kind, where, folder):
        self.name, self.kind, self.where, self.folder = name, kind, where, folder
        self.sources = []  # (path or generator expression, where)
        self.links = []  # (item, where)
        self.imported = False


class CMakeTree:
    """The targets a configure of the tree would make, with their sources and link items."""

    def __init__(self, root):
        self.root = root
        self.binary = os.path.join(root, '<build>')
        self.targets = {}
        self.aliases = {}
        self.functions = {}
        top = Scope()
        top.vars.update({'CMAKE_SOURCE_DIR': root, 'PROJECT_SOURCE_DIR': root, 'CMAKE_BINARY_DIR': self.binary,
                         'PROJECT_BINARY_DIR': self.binary, 'CMAKE_DL_LIBS': 'dl', 'UNIX': '1', 'LINUX': '1',
                         'CMAKE_SYSTEM_NAME': 'Linux', 'CMAKE_CXX_COMPILER_ID': 'GNU',
                         'CMAKE_C_COMPILER_ID': 'GNU'})
        self.directory(root, top)

    # -- Variables and arguments.

    def expand(self, text, scope):
        """${...} references replaced, the innermost first, as CMake does."""
        def environment(m):
            return os.environ.get(m.group(2), '') if m.group(1) == 'ENV' else scope.vars.get(m.group(2), '')

        for _ in range(100):
            new = ENVIRONMENT.sub(environment, VARIABLE.sub(lambda m: scope.vars.get(m.group(1), ''), text))
            if new == text:
                return new
            text = new
        return text

    def arguments(self, command, scope):
        out = []
        for text, quoted in command.args:
            value = self.expand(text, scope)
            if quoted:
                out.append(value)
            elif value != '':
                out.extend(split_list(value))
        return out

    def condition_arguments(self, command, scope):
        """Arguments of if(), each with whether it was quoted: an unquoted name reads its variable."""
        out = []
        for text, quoted in command.args:
            value = self.expand(text, scope)
            if quoted:
                out.append((value, True))
            else:
                out.extend((v, False) for v in split_list(value) if value != '')
        return out

    # -- Running the files.

    def directory(self, folder, parent):
        path = os.path.join(folder, 'CMakeLists.txt')
        scope = Scope(parent)
        scope.vars['CMAKE_CURRENT_SOURCE_DIR'] = folder
        scope.vars['CMAKE_CURRENT_LIST_DIR'] = folder
        scope.vars['CMAKE_CURRENT_LIST_FILE'] = path
        scope.vars['CMAKE_CURRENT_BINARY_DIR'] = os.path.join(self.binary, os.path.relpath(folder, self.root))
        try:
            self.run(structure(parse_cmake(path)), scope, None)
        except Return:
            pass

    def run(self, items, scope, site):
        for item in items:
            if isinstance(item, tuple):
                self.block(item, scope, site)
            else:
                self.command(item, scope, site or item)

    def block(self, item, scope, site):
        opening, branches = item
        where = site or opening
        if opening.name == 'if':
            for branch, body in branches:
                if branch.name == 'else' or self.condition(branch, scope):
                    self.run(body, scope, site)
                    return
        elif opening.name == 'foreach':
            args = self.arguments(opening, scope)
            if not args:
                return
            var, rest = args[0], args[1:]
            if rest[:1] == ['IN']:
                values, mode = [], None
                for a in rest[1:]:
                    if a in ('LISTS', 'ITEMS'):
                        mode = a
                    elif mode == 'LISTS':
                        values.extend(split_list(scope.vars.get(a, '')))
                    elif mode == 'ITEMS':
                        values.append(a)
            elif rest[:1] == ['RANGE']:
                numbers = [int(x) for x in rest[1:]]
                start, stop, step = (0, numbers[0], 1) if len(numbers) == 1 else (numbers + [1])[:3]
                values = [str(v) for v in range(start, stop + 1, step)]
            else:
                values = rest
            for value in values:
                scope.vars[var] = value
                self.run(branches[0][1], scope, site)
        elif opening.name in ('function', 'macro'):
            args = self.arguments(opening, scope)
            if args:
                self.functions[args[0].lower()] = (opening.name, args[1:], branches[0][1])
        elif opening.name == 'block':
            self.run(branches[0][1], Scope(scope), site)
        elif opening.name == 'while':
            # How often a loop runs depends on what its body computes; rather than guess
            # which targets and links it makes, the check refuses it.
            raise CMakeError(opening.path, opening.line, 'a while loop, which this check does not run')

    def condition(self, command, scope):
        args = self.condition_arguments(command, scope)
        try:
            return Condition(args, scope, self).evaluate()
        except (IndexError, ValueError, re.error):
            raise CMakeError(command.path, command.line,
                             'cannot read the condition %s' % ' '.join(a for a, _ in args))

    def where(self, site):
        return os.path.relpath(site.path, self.root), site.line

    def command(self, c, scope, site):
        name = c.name
        if name in self.functions:
            self.call(name, c, scope, site)
            return
        handler = getattr(self, 'cmd_' + name, None)
        if handler:
            handler(self.arguments(c, scope), scope, site)

    def call(self, name, c, scope, site):
        kind, params, body = self.functions[name]
        args = self.arguments(c, scope)
        inner = Scope(scope) if kind == 'function' else scope
        for i, p in enumerate(params):
            inner.vars[p] = args[i] if i < len(args) else ''
        inner.vars['ARGC'] = str(len(args))
        inner.vars['ARGV'] = ';'.join(args)
        inner.vars['ARGN'] = ';'.join(args[len(params):])
        for i, a in enumerate(args):
            inner.vars['ARGV%d' % i] = a
        try:
            self.run(body, inner, site)
        except Return:
            pass

    def cmd_return(self, args, scope, site):
        raise Return()

    def cmd_set(self, args, scope, site):
        if not args:
            return
        var, values = args[0], args[1:]
        parent_scope = 'PARENT_SCOPE' in values
        if 'CACHE' in values:
            if var not in scope.vars:
                scope.vars[var] = ';'.join(values[:values.index('CACHE')])
            return
        values = [v for v in values if v != 'PARENT_SCOPE']
        target = scope.parent if parent_scope and scope.parent else scope
        if values:
            target.vars[var] = ';'.join(values)
        else:
            target.vars.pop(var, None)

    def cmd_unset(self, args, scope, site):
        if args:
            scope.vars.pop(args[0], None)

    def cmd_option(self, args, scope, site):
        if args and args[0] not in scope.vars:
            scope.vars[args[0]] = args[2] if len(args) > 2 else 'OFF'

    def cmd_project(self, args, scope, site):
        scope.vars['PROJECT_SOURCE_DIR'] = scope.vars['CMAKE_CURRENT_SOURCE_DIR']
        if args:
            scope.vars['PROJECT_NAME'] = args[0]
        if 'VERSION' in args and args.index('VERSION') + 1 < len(args):
            scope.vars['PROJECT_VERSION'] = args[args.index('VERSION') + 1]

    def cmd_list(self, args, scope, site):
        if len(args) < 2:
            return
        op, var, items = args[0], args[1], args[2:]
        current = split_list(scope.vars.get(var, ''))
        if op == 'APPEND':
            current += items
        elif op == 'PREPEND':
            current = items + current
        elif op == 'REMOVE_ITEM':
            current = [v for v in current if v not in items]
        elif op == 'REMOVE_DUPLICATES':
            current = list(dict.fromkeys(current))
        elif op == 'LENGTH' and items:
            scope.vars[items[0]] = str(len(current))
            return
        else:
            return
        scope.vars[var] = ';'.join(current)

    def cmd_string(self, args, scope, site):
        if len(args) < 2:
            return
        op = args[0]
        if op in ('TOUPPER', 'TOLOWER') and len(args) >= 3:
            scope.vars[args[2]] = args[1].upper() if op == 'TOUPPER' else args[1].lower()
        elif op == 'REPLACE' and len(args) >= 4:
            scope.vars[args[3]] = ''.join(args[4:]).replace(args[1], args[2])
        elif op == 'APPEND':
            scope.vars[args[1]] = scope.vars.get(args[1], '') + ''.join(args[2:])

    def cmd_file(self, args, scope, site):
        if not args or args[0] not in ('GLOB', 'GLOB_RECURSE') or len(args) < 2:
            return
        var, rest, relative, found = args[1], args[2:], None, []
        i = 0
        while i < len(rest):
            a = rest[i]
            if a == 'RELATIVE' and i + 1 < len(rest):
                relative = rest[i + 1]
                i += 2
                continue
            if a in ('CONFIGURE_DEPENDS', 'FOLLOW_SYMLINKS', 'LIST_DIRECTORIES') or a in ('true', 'false'):
                i += 1
                continue
            pattern = a if os.path.isabs(a) else os.path.join(scope.vars['CMAKE_CURRENT_SOURCE_DIR'], a)
            if args[0] == 'GLOB_RECURSE':
                base, leaf = os.path.split(pattern)
                matches = [os.path.join(d, f) for d, _, fs in os.walk(base) for f in fs if fnmatch.fnmatch(f, leaf)]
            else:
                matches = glob.glob(pattern)
            found += [os.path.relpath(m, relative) if relative else m for m in sorted(matches)]
            i += 1
        scope.vars[var] = ';'.join(found)

    def cmd_cmake_parse_arguments(self, args, scope, site):
        if args and args[0] == 'PARSE_ARGV':
            start, prefix, options, ones, multis = int(args[1]), args[2], args[3], args[4], args[5]
            values = [scope.vars.get('ARGV%d' % i, '') for i in range(start, int(scope.vars.get('ARGC', '0')))]
        elif len(args) >= 4:
            prefix, options, ones, multis, values = args[0], args[1], args[2], args[3], args[4:]
        else:
            return
        options, ones, multis = split_list(options), split_list(ones), split_list(multis)
        keywords = set(options) | set(ones) | set(multis)
        for o in options:
            scope.vars['%s_%s' % (prefix, o)] = 'FALSE'
        for k in ones + multis:
            scope.vars.pop('%s_%s' % (prefix, k), None)
        current, unparsed, collected = None, [], {}
        for v in values:
            if v in options:
                scope.vars['%s_%s' % (prefix, v)] = 'TRUE'
                current = None
            elif v in keywords:
                current = v
                collected.setdefault(v, [])
            elif current in ones:
                collected[current] = [v]
                current = None
            elif current in multis:
                collected[current].append(v)
            else:
                unparsed.append(v)
        for k, vs in collected.items():
            if vs:
                scope.vars['%s_%s' % (prefix, k)] = ';'.join(vs)
        if unparsed:
            scope.vars['%s_UNPARSED_ARGUMENTS' % prefix] = ';'.join(unparsed)

    def cmd_add_subdirectory(self, args, scope, site):
        if not args:
            return
        folder = args[0] if os.path.isabs(args[0]) else os.path.join(scope.vars['CMAKE_CURRENT_SOURCE_DIR'], args[0])
        folder = os.path.normpath(folder)
        if os.path.isfile(os.path.join(folder, 'CMakeLists.txt')):
            self.directory(folder, scope)

    def cmd_include(self, args, scope, site):
        if not args:
            return
        name, candidates = args[0], []
        if name.endswith('.cmake'):
            candidates.append(name if os.path.isabs(name) else
                              os.path.join(scope.vars['CMAKE_CURRENT_SOURCE_DIR'], name))
        else:
            for folder in split_list(scope.vars.get('CMAKE_MODULE_PATH', '')):
                candidates.append(os.path.join(folder, name + '.cmake'))
        for path in candidates:
            path = os.path.normpath(path)
            if os.path.isfile(path) and os.path.relpath(path, self.root)[:2] != '..':
                saved = scope.vars.get('CMAKE_CURRENT_LIST_DIR')
                scope.vars['CMAKE_CURRENT_LIST_DIR'] = os.path.dirname(path)
                try:
                    self.run(structure(parse_cmake(path)), scope, None)
                except Return:
                    pass
                scope.vars['CMAKE_CURRENT_LIST_DIR'] = saved
                return
        # A module of CMake's own (GoogleTest, FindX): it makes no target of this tree.

    def make_target(self, args, scope, site, kinds):
        if not args:
            return
        name, rest = args[0], args[1:]
        if 'ALIAS' in rest:
            self.aliases[name] = rest[rest.index('ALIAS') + 1] if rest.index('ALIAS') + 1 < len(rest) else ''
            return
        t = Target(name, rest[0] if rest and rest[0] in kinds else '', self.where(site),
                   scope.vars['CMAKE_CURRENT_SOURCE_DIR'])
        if 'IMPORTED' in rest:
            t.imported = True
        else:
            self.add_sources(t, [a for a in rest if a not in kinds], scope, site)
        self.targets.setdefault(name, t)

    def cmd_add_library(self, args, scope, site):
        self.make_target(args, scope, site, ('STATIC', 'SHARED', 'MODULE', 'OBJECT', 'INTERFACE', 'UNKNOWN',
                                             'EXCLUDE_FROM_ALL', 'GLOBAL'))

    def cmd_add_executable(self, args, scope, site):
        self.make_target(args, scope, site, ('WIN32', 'MACOSX_BUNDLE', 'EXCLUDE_FROM_ALL', 'GLOBAL'))

    def add_sources(self, target, items, scope, site):
        folder = scope.vars['CMAKE_CURRENT_SOURCE_DIR']
        for item in items:
            if item in ('PUBLIC', 'PRIVATE', 'INTERFACE', 'FILE_SET', 'TYPE', 'BASE_DIRS', 'FILES', 'HEADERS'):
                continue
            if '$<' in item:
                target.sources.append((item, self.where(site)))
            else:
                target.sources.append((os.path.normpath(item if os.path.isabs(item) else os.path.join(folder, item)),
                                       self.where(site)))

    def cmd_target_sources(self, args, scope, site):
        if args and args[0] in self.targets:
            self.add_sources(self.targets[args[0]], args[1:], scope, site)

    # Links made other than by target_link_libraries: every target made after a
    # link_libraries, or a link property set directly. The check reads neither, so it
    # refuses them instead of passing what they link unseen.
    LINK_PROPERTIES = ('LINK_LIBRARIES', 'INTERFACE_LINK_LIBRARIES', 'LINK_LIBRARIES_ONLY_TARGETS')

    def cmd_link_libraries(self, args, scope, site):
        raise CMakeError(site.path, site.line, 'link_libraries, which this check does not read (link each '
                                               'target with target_link_libraries)')

    def cmd_set_property(self, args, scope, site):
        if any(a in self.LINK_PROPERTIES for a in args):
            raise CMakeError(site.path, site.line, 'a link property set directly, which this check does not '
                                                   'read (use target_link_libraries)')

    cmd_set_target_properties = cmd_set_property

    def cmd_target_link_libraries(self, args, scope, site):
        if not args or args[0] not in self.targets:
            return
        t = self.targets[args[0]]
        for item in args[1:]:
            if item in ('PUBLIC', 'PRIVATE', 'INTERFACE', 'LINK_PUBLIC', 'LINK_PRIVATE', 'LINK_INTERFACE_LIBRARIES',
                        'debug', 'optimized', 'general'):
                continue
            t.links.append((item, self.where(site)))


class Condition:
    """if() as CMake reads it: parentheses, NOT, AND, OR, the tests below. A test this check
    does not know makes the condition unreadable, and the check fails, rather than guess."""

    UNARY = ('DEFINED', 'TARGET', 'COMMAND', 'EXISTS', 'IS_DIRECTORY')
    BINARY = ('STREQUAL', 'MATCHES', 'IN_LIST', 'EQUAL', 'LESS', 'GREATER', 'LESS_EQUAL', 'GREATER_EQUAL',
              'VERSION_EQUAL', 'VERSION_LESS', 'VERSION_GREATER', 'VERSION_LESS_EQUAL', 'VERSION_GREATER_EQUAL')
    UNKNOWN = ('POLICY', 'TEST', 'IS_SYMLINK', 'IS_ABSOLUTE', 'IS_READABLE', 'IS_WRITABLE', 'IS_EXECUTABLE',
               'STRLESS', 'STRGREATER', 'STRLESS_EQUAL', 'STRGREATER_EQUAL', 'PATH_EQUAL', 'IS_NEWER_THAN')

    def __init__(self, args, scope, tree):
        self.args, self.scope, self.tree, self.pos = args, scope, tree, 0

    def evaluate(self):
        if any(not quoted and text in self.UNKNOWN for text, quoted in self.args):
            raise ValueError('a test this check does not read')
        if not self.args:
            return False
        value = self.disjunction()
        if self.pos != len(self.args):
            raise ValueError('trailing arguments')
        return value

    def keyword(self, *words):
        text, quoted = self.args[self.pos] if self.pos < len(self.args) else (None, True)
        if not quoted and text in words:
            self.pos += 1
            return text
        return None

    def disjunction(self):
        value = self.conjunction()
        while self.keyword('OR'):
            right = self.conjunction()
            value = value or right
        return value

    def conjunction(self):
        value = self.negation()
        while self.keyword('AND'):
            right = self.negation()
            value = value and right
        return value

    def negation(self):
        if self.keyword('NOT'):
            return not self.negation()
        return self.comparison()

    def value_of(self, arg):
        text, quoted = arg
        if not quoted and text in self.scope.vars:
            return self.scope.vars[text]
        return text

    def comparison(self):
        if self.keyword('('):
            value = self.disjunction()
            if not self.keyword(')'):
                raise ValueError('unbalanced parentheses')
            return value
        unary = self.keyword(*self.UNARY)
        if unary:
            text, _ = self.args[self.pos]
            self.pos += 1
            return {
                'DEFINED': lambda: text in self.scope.vars,
                'TARGET': lambda: text in self.tree.targets or text in self.tree.aliases,
                'COMMAND': lambda: text.lower() in self.tree.functions or hasattr(self.tree, 'cmd_' + text.lower()),
                'EXISTS': lambda: os.path.exists(text),
                'IS_DIRECTORY': lambda: os.path.isdir(text),
            }[unary]()
        left = self.args[self.pos]
        self.pos += 1
        op = self.keyword(*self.BINARY)
        if not op:
            return self.truth(left)
        right = self.args[self.pos]
        self.pos += 1
        a = self.value_of(left)
        b = self.value_of(right) if op != 'IN_LIST' else self.scope.vars.get(right[0], '')
        if op == 'STREQUAL':
            return a == b
        if op == 'MATCHES':
            return re.search(b, a) is not None
        if op == 'IN_LIST':
            return a in split_list(b)
        if op.startswith('VERSION_'):
            def parts(v):
                return ([int(p) if p.isdigit() else 0 for p in v.split('.')] + [0] * 4)[:4]

            x, y = parts(a), parts(b)
        else:
            x, y = float(a), float(b)
        return {'EQUAL': x == y, 'LESS': x < y, 'GREATER': x > y, 'LESS_EQUAL': x <= y,
                'GREATER_EQUAL': x >= y}[op.replace('VERSION_', '')]

    def truth(self, arg):
        text, quoted = arg
        if text.upper() in TRUE_CONSTANTS:
            return True
        if is_false(text):
            return False
        if re.fullmatch(r'[-+]?[0-9]*\.?[0-9]+', text):
            return float(text) != 0
        if quoted:
            return False
        return text in self.scope.vars and not is_false(self.scope.vars[text])


def split_list(value):
    """A CMake list: items between unescaped semicolons, outside brackets of generator expressions."""
    items, current, depth, i = [], [], 0, 0
    while i < len(value):
        c = value[i]
        if c == '\\' and i + 1 < len(value) and value[i + 1] == ';':
            current.append(';')
            i += 2
            continue
        if value.startswith('$<', i):
            depth += 1
            current.append('$<')
            i += 2
            continue
        if c == '>' and depth:
            depth -= 1
        if c == ';' and not depth:
            items.append(''.join(current))
            current = []
        else:
            current.append(c)
        i += 1
    items.append(''.join(current))
    return [item for item in items if item != '']


# ---- The link lines.

GENEX_TARGETS = re.compile(r'\$<(?:TARGET_OBJECTS|LINK_LIBRARY|LINK_GROUP|LINK_ONLY|BUILD_INTERFACE|'
                           r'TARGET_NAME):')


def classes_of_path(root, path, folder=False):
    """The layers a file (or, with `folder`, a folder) of the tree sits in under the rules."""
    rel = os.path.relpath(path, root).replace(os.sep, '/')
    if rel.startswith('..'):
        return set()
    parts = rel.split('/') + (['-'] if folder else [])
    if parts[0] == 'src':
        layer = layer_of('/'.join(parts[1:]))
        return {layer} if layer in BELOW else set()
    if parts[0] in ('platform', 'apps') and len(parts) > 1:
        return {parts[0]}
    if parts[0] == 'tests' and len(parts) > 2 and parts[1] in TEST_RULES:
        return {'tests/' + parts[1]}
    return set()


def named_targets(item, tree):
    """The targets of the tree a link item or a generator-expression source names."""
    if item in tree.aliases:
        item = tree.aliases[item]
    if item in tree.targets:
        return [item]
    if '$<' not in item:
        return []
    found = []
    for word in re.split(r'[$<>:,;]+', item):
        word = tree.aliases.get(word, word)
        if word in tree.targets and word not in found:
            found.append(word)
    return found


def allowed(own, other):
    if own == other:
        return True
    if own in BELOW:
        return other == 'platform' or other in BELOW[own]
    if own == 'platform':
        return False
    if own == 'apps':
        return other == 'platform'
    if own.startswith('tests/'):
        return other == 'platform' or other in TEST_RULES[own[len('tests/'):]]
    return True


def why_not(own, other):
    if own in BELOW:
        if other in ('apps',) or other.startswith('tests/'):
            return '%s may not link %s' % (own, other)
        return '%s may not link %s (a layer above it or beside it)' % (own, other)
    if own == 'platform':
        return 'the platform stand-ins link nothing of %s' % ('src/ (%s)' % other if other in BELOW else other)
    if own == 'apps':
        return 'the host programs link nothing of %s' % ('src/ (%s)' % other if other in BELOW else other)
    rules = TEST_RULES[own[len('tests/'):]]
    return '%s builds on %s alone, not %s' % (own, ' and '.join(sorted(rules)), other)


def check_links(root):
    if not os.path.isfile(os.path.join(root, 'CMakeLists.txt')):
        return []
    try:
        tree = CMakeTree(root)
    except CMakeError as e:
        return ['%s:%d: cannot read the CMake files: %s' % (os.path.relpath(e.path, root), e.line, e.why)]

    own_classes = {}
    for name, t in tree.targets.items():
        classes = set()
        for source, _ in t.sources:
            if '$<' not in source:
                classes |= classes_of_path(root, source)
        if not t.sources:
            classes = classes_of_path(root, t.folder, folder=True)
        own_classes[name] = classes

    layered = {}

    def layers(name, seen=()):
        """The layers a target brings to what links it: its own, or, in none, those of what it links."""
        if name in layered:
            return layered[name]
        if tree.targets[name].imported:
            return set()
        if own_classes[name] or name in seen:
            return own_classes[name]
        t = tree.targets[name]
        found = set()
        for item, _ in t.links + t.sources:
            for other in named_targets(item, tree):
                found |= layers(other, seen + (name,))
        layered[name] = found
        return found

    problems = []
    for name in sorted(tree.targets, key=lambda n: (tree.targets[n].where, n)):
        t = tree.targets[name]
        if t.imported or not own_classes[name]:
            continue
        # Sources of a layer the target's own may not use are linked in all but name: a host
        # program that compiles the effect's files links the effect.
        home = classes_of_path(root, t.folder, folder=True)
        for source, (path, line) in t.sources:
            if '$<' in source:
                continue
            classes = classes_of_path(root, source)
            if not home:
                home = classes
            for m in sorted(classes - home):
                for own in sorted(home):
                    if not allowed(own, m) and not allowed(m, own):
                        problems.append('%s:%d: %s builds %s: %s' % (path, line, name,
                                                                   os.path.relpath(source, root).replace(os.sep, '/'),
                                                                   why_not(own, m)))
        uses = [(item, where) for item, where in t.links] + [(s, w) for s, w in t.sources if '$<' in s]
        for item, (path, line) in uses:
            for other in named_targets(item, tree):
                if other == name:
                    continue
                for own in sorted(own_classes[name]):
                    bad = sorted(m for m in layers(other) if not allowed(own, m))
                    for m in bad:
                        problems.append('%s:%d: %s links %s: %s' % (path, line, name, other, why_not(own, m)))
    return list(dict.fromkeys(problems))


def check(root):
    if not os.path.isdir(os.path.join(root, 'src')):
        raise SystemExit('check_layers: no src folder under ' + root)
    return check_includes(root) + check_links(root)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--root', default=os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'),
                        help='the tree to check (holds src/, and optionally platform/, apps/, tests/ and '
                             'CMakeLists.txt)')
    args = parser.parse_args()
    problems = check(os.path.abspath(args.root))
    for line in problems:
        print(line)
    if problems:
        included = sum(1 for p in problems if ': includes "' in p)
        unread = sum(1 for p in problems if ': cannot read the CMake files: ' in p)
        counted = included, len(problems) - included - unread
        print('check_layers: %d include(s) and %d link(s) point up a layer%s' %
              (*counted, '; the link lines are unchecked' if unread else ''))
        return 1
    print('check_layers: every include and every link points down or sideways as allowed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
