#!/usr/bin/env python3
"""Refuses an #include that points up a layer.

The source folders form layers, each of which may include only itself and the layers below:

    core <- kernels <- graph <- filters <- effect <- host
    core <- gpu     <- graph                 (gpu beside kernels: neither includes the other)
    gpu/codegen builds on graph nodes and sits at graph's level
    core <- net <- about <- effect           (the plug-in's HTTP client and About box)
    service                                  (the companion program: none of the plug-in's code)

platform/ holds the host platform's stand-ins: any layer may include them, and they include
nothing of src/. tests/kernels (the kernel harness) builds on kernels and core alone, and
tests/core (the core library's own tests) on core alone. An include is resolved as the
compiler does for quotes: next to the including file first, then under the tree's include
roots; one that resolves to no file of the tree (system and generated headers) is not checked.

Usage: check_layers.py [--root DIR]    (exit status 1 and one line per upward include)
"""

import argparse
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


def check(root):
    src = os.path.join(root, 'src')
    platform = os.path.join(root, 'platform')
    tests = os.path.join(root, 'tests')
    problems = []

    def report(path, number, include, why):
        problems.append('%s:%d: includes "%s": %s' % (os.path.relpath(path, root), number, include, why))

    if not os.path.isdir(src):
        raise SystemExit('check_layers: no src folder under ' + root)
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
    if os.path.isdir(platform):
        for path in sources(platform):
            for number, include in includes(path):
                where = resolve(path, include, [('platform', platform), ('src', src)])
                if where and where[0] == 'src':
                    report(path, number, include, 'the platform stand-ins include nothing of src/')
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--root', default=os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'),
                        help='the tree to check (holds src/, and optionally platform/ and tests/)')
    args = parser.parse_args()
    problems = check(os.path.abspath(args.root))
    for line in problems:
        print(line)
    if problems:
        print('check_layers: %d include(s) point up a layer' % len(problems))
        return 1
    print('check_layers: every include points down or sideways as allowed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
