#!/usr/bin/env python3
"""Refuses an #include or a link line that points up a layer.

The source folders form layers, each of which may use only itself and the layers below:

    core <- kernels <- graph <- filters <- effect <- host
    core <- gpu     <- graph                 (gpu beside kernels: neither uses the other)
    gpu/codegen builds on graph nodes and sits at graph's level
    core <- net <- about <- effect           (the plug-in's HTTP client and About box)
    service                                  (the companion program: none of the plug-in's code)

platform/ holds the host platform's stand-ins: any layer may use them, and they use nothing of
src/. apps/ holds programs that load the plug-in as a host does and the media library they
share (apps/media/): they use platform/ and apps/ alone, nothing of src/. tests/kernels (the kernel harness) builds on kernels and core alone,
and tests/core (the core library's own tests) on core alone.

Includes: every quoted include of those folders is resolved as the compiler does for quotes:
next to the including file first, then under the tree's include roots; one that resolves to no
file of the tree (system and generated headers) is not checked.

Link lines: the tree is configured by CMake itself, into a build folder of the check's, and the
targets, their sources and what each links are read from the codemodel of CMake's file API
(.cmake/api/v1/reply). A target sits in the layers of its sources (one without sources in the
folder that makes it); everything it links must sit in layers it may use, and a source it takes
from another layer must be of one it may use (or one that may use it). A target in no layer
(generated sources only) stands for what it links. A link is named by the line of the tree's
CMake files that makes it: the target_link_libraries call, or where a function that makes it is
called. A library that reaches another only through a third is checked where the third links
it, once. CMake keeps no line for the links inside a cycle of static libraries, which it breaks
into a chain: a cycle whose members may not all use one another is named by where its members
are made. Imported and system libraries are not checked, nor order-only dependencies
(add_dependencies): a host may be built after the plug-in it loads without linking it. A tree
that does not configure fails the check with CMake's own message.

Usage: check_layers.py [--root DIR] [--build DIR] [--cmake CMAKE] [CMAKE_OPTION ...]
  (exit status 1 and one line per upward include or link; CMAKE_OPTION, such as -DNAME=VALUE,
  goes to the configure)
"""

import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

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


# ---- The codemodel of a configure.

class ConfigureError(Exception):
    """The tree does not configure: CMake's message, and the place it names when it names one."""

    def __init__(self, where, lines):
        super().__init__('\n'.join(lines))
        self.where, self.lines = where, lines


CMAKE_ERROR = re.compile(r'^CMake Error at (.+?):(\d+)')


def configure(root, build, cmake, options):
    """Configures the tree into `build` with a codemodel query; raises ConfigureError."""
    query = os.path.join(build, '.cmake', 'api', 'v1', 'query')
    os.makedirs(query, exist_ok=True)
    open(os.path.join(query, 'codemodel-v2'), 'w').close()
    # A folder configured before keeps its generator.
    fresh = not os.path.exists(os.path.join(build, 'CMakeCache.txt'))
    generator = ['-G', 'Ninja'] if fresh and shutil.which('ninja') else []
    run = subprocess.run([cmake, '-S', root, '-B', build] + generator + list(options), capture_output=True,
                         text=True)
    if run.returncode == 0:
        return
    lines = run.stderr.splitlines()
    first = next((k for k, line in enumerate(lines) if line.startswith('CMake Error')), None)
    if first is None:
        raise ConfigureError(None, [(lines or run.stdout.splitlines() or ['cmake failed'])[-1]])
    # The error's own lines: indented, up to the next blank line after them.
    block = [lines[first]]
    for text in lines[first + 1:]:
        if not text.strip() and len(block) > 1:
            break
        if text.strip():
            block.append(text)
    m = CMAKE_ERROR.match(block[0])
    if m:
        path = os.path.relpath(os.path.join(root, m.group(1)), root).replace(os.sep, '/')
        raise ConfigureError((path, int(m.group(2))), [' '.join(line.strip() for line in block[1:])])
    raise ConfigureError(None, [block[0][len('CMake Error: '):]] + block[1:])


class Target:
    """A target of the codemodel: its sources and what it depends on, each with its line."""

    def __init__(self, data, root, build):
        self.name, self.type = data['name'], data['type']
        self.folder = os.path.normpath(os.path.join(root, data['paths']['source']))
        self.build_folder = os.path.normpath(os.path.join(build, data['paths']['build']))
        graph = data.get('backtraceGraph', {'nodes': [], 'commands': [], 'files': []})
        self.site = call_site(graph, data.get('backtrace'), root)
        # (path, generated, site); paths absolute
        self.sources = [(os.path.normpath(os.path.join(root, s['path'])), s.get('isGenerated', False),
                         call_site(graph, s.get('backtrace'), root)) for s in data.get('sources', [])]
        # (target id, site or None, the command that made the dependency)
        self.dependencies = [(d['id'], call_site(graph, d.get('backtrace'), root),
                              innermost_command(graph, d.get('backtrace'))) for d in data.get('dependencies', [])]
        self.libraries = [f['fragment'] for f in data.get('link', {}).get('commandFragments', [])
                          if f.get('role') == 'libraries']
        self.artifacts = [os.path.normpath(os.path.join(build, a['path'])) for a in data.get('artifacts', [])]


def call_site(graph, index, root):
    """(file, line) of the outermost command of a backtrace: the call in the tree's own files."""
    site = None
    while index is not None:
        node = graph['nodes'][index]
        if 'command' in node and 'line' in node:
            path = os.path.join(root, graph['files'][node['file']])
            site = (os.path.relpath(path, root).replace(os.sep, '/'), node['line'])
        index = node.get('parent')
    return site


def innermost_command(graph, index):
    if index is None:
        return None
    node = graph['nodes'][index]
    return graph['commands'][node['command']] if 'command' in node else None


def read_codemodel(build, root):
    """The targets of the newest codemodel reply in `build`, by their ids."""
    reply = os.path.join(build, '.cmake', 'api', 'v1', 'reply')
    indexes = sorted(glob.glob(os.path.join(reply, 'index-*.json')))
    if not indexes:
        raise ConfigureError(None, ['the configure wrote no codemodel reply'])
    with open(indexes[-1], encoding='utf-8') as f:
        index = json.load(f)
    with open(os.path.join(reply, index['reply']['codemodel-v2']['jsonFile']), encoding='utf-8') as f:
        model = json.load(f)
    targets = {}
    for entry in model['configurations'][0]['targets']:
        with open(os.path.join(reply, entry['jsonFile']), encoding='utf-8') as f:
            data = json.load(f)
        if data['type'] == 'UTILITY' or data.get('isGeneratorProvided'):
            continue
        targets[entry['id']] = Target(data, root, build)
    return targets


# ---- The link lines.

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


def why_not(own, others):
    """Why a target of the layer `own` may not use those of the layers `others`."""
    named = ', '.join(others)
    if own in BELOW:
        if any(o == 'apps' or o.startswith('tests/') for o in others):
            return '%s may not link %s' % (own, named)
        return '%s may not link %s (a layer above it or beside it)' % (own, named)
    src = [o for o in others if o in BELOW]
    rest = [o for o in others if o not in BELOW]
    what = ', '.join((['src/ (%s)' % ', '.join(src)] if src else []) + rest)
    if own == 'platform':
        return 'the platform stand-ins link nothing of %s' % what
    if own == 'apps':
        return 'the host programs link nothing of %s' % what
    rules = TEST_RULES[own[len('tests/'):]]
    return '%s builds on %s alone, not %s' % (own, ' and '.join(sorted(rules)), named)


class Links:
    """What each target uses, by the rules' reading of the codemodel."""

    def __init__(self, root, build, targets):
        self.root, self.targets, self.build = root, targets, build
        self.own = {i: self.own_layers(t) for i, t in targets.items()}
        self.objects = self.object_libraries()
        self.cycle = self.cycles()
        self.uses = {i: self.direct_uses(i) for i in targets}
        self.reached = {}
        self.brought = {}
        self.named = {i: self.own_links(i) for i in targets}

    def own_layers(self, t):
        written = [path for path, generated, _ in t.sources if not generated]
        if not t.sources:
            return classes_of_path(self.root, t.folder, folder=True)
        layers = set()
        for path in written:
            layers |= classes_of_path(self.root, path)
        return layers

    def object_libraries(self):
        """Object library by the folder its objects are compiled into."""
        folders = {}
        for i, t in self.targets.items():
            if t.type == 'OBJECT_LIBRARY':
                folders[os.path.join(t.build_folder, 'CMakeFiles', t.name + '.dir')] = i
        return folders

    def objects_of(self, path):
        for folder, i in self.objects.items():
            if path.startswith(folder + os.sep):
                return i
        return None

    def cycles(self):
        """Each target's cycle of static libraries (itself alone when it is in none).

        A dependency without a line that no object source explains is a link of the chain CMake
        makes of a cycle."""
        group = {i: {i} for i in self.targets}
        for i, t in self.targets.items():
            taken = {self.objects_of(path) for path, generated, _ in t.sources if generated}
            for d, site, _ in t.dependencies:
                if site is None and d in self.targets and d not in taken:
                    merged = group[i] | group[d]
                    for m in merged:
                        group[m] = merged
        return group

    def direct_uses(self, i):
        """(target, site) for everything the target links or takes objects of, in its own lines."""
        t = self.targets[i]
        on_link_line = self.on_link_line(t)
        uses = []
        for path, generated, site in t.sources:
            objects = self.objects_of(path) if generated else None
            if objects is not None and objects != i:
                uses.append((objects, site or t.site))
        for d, site, command in t.dependencies:
            if d not in self.targets or d in self.cycle[i] or site is None:
                continue
            if command == 'add_dependencies' and d not in on_link_line:
                continue
            uses.append((d, site))
        # What the link line holds and no dependency accounts for is named where the target is made.
        accounted = set()
        for d, _ in uses:
            accounted |= self.cycle[d]
        for d in on_link_line:
            if d not in accounted and d not in self.cycle[i]:
                uses.append((d, t.site))
                accounted |= self.cycle[d]
        return uses

    def on_link_line(self, t):
        found = []
        for fragment in t.libraries:
            path = os.path.normpath(os.path.join(self.build, fragment.strip('"')))
            for i, other in self.targets.items():
                if path in other.artifacts and i not in found:
                    found.append(i)
        return found

    def reach(self, i):
        """Every target the target reaches through what it uses, its cycle included."""
        if i not in self.reached:
            self.reached[i] = set(self.cycle[i])
            for m in self.cycle[i]:
                for d, _ in self.uses[m]:
                    self.reached[i] |= self.reach(d)
        return self.reached[i]

    def own_links(self, i):
        """The target's uses less those it reaches through another of them: CMake gives a target
        every library it reaches through a static library's links, on the line that links that
        one, and those are checked where that library links them."""
        uses = self.uses[i]
        return [(d, site) for d, site in uses
                if not any(e != d and e not in self.cycle[d] and d in self.reach(e) for e, _ in uses)]

    def brings(self, i, seen=()):
        """The layers a use of the target brings: its cycle's own, and for a member in no layer
        what that member uses."""
        if i in self.brought:
            return self.brought[i]
        layers = set()
        for m in sorted(self.cycle[i]):
            if self.own[m]:
                layers |= self.own[m]
            elif m not in seen:
                for d, _ in self.own_links(m):
                    layers |= self.brings(d, seen + tuple(self.cycle[i]))
        self.brought[i] = layers
        return layers

    def label(self, i):
        names = sorted(self.targets[m].name for m in self.cycle[i])
        return names[0] if len(names) == 1 else '%s, which link each other' % ' and '.join(names)


def check_links(root, build, targets):
    links = Links(root, build, targets)
    problems = []

    def relpath(path):
        return os.path.relpath(path, root).replace(os.sep, '/')

    for i, t in targets.items():
        if not links.own[i]:
            continue
        # Sources of a layer the target's own may not use are linked in all but name: a host
        # program that compiles the effect's files links the effect.
        home = classes_of_path(root, t.folder, folder=True)
        for path, generated, site in t.sources:
            if generated:
                continue
            classes = classes_of_path(root, path)
            if not home:
                home = classes
            for m in sorted(classes - home):
                for own in sorted(home):
                    if not allowed(own, m) and not allowed(m, own):
                        problems.append((site or t.site, '%s builds %s: %s' % (t.name, relpath(path),
                                                                             why_not(own, [m]))))
        for d, site in links.named[i]:
            for own in sorted(links.own[i]):
                bad = sorted(m for m in links.brings(d) if not allowed(own, m))
                if bad:
                    problems.append((site, '%s links %s: %s' % (t.name, links.label(d), why_not(own, bad))))
    # A cycle whose members may not all use one another: CMake keeps no line for its links.
    for i, t in targets.items():
        for other in sorted(links.cycle[i] - {i}, key=lambda m: targets[m].name):
            for own in sorted(links.own[i]):
                bad = sorted(m for m in links.own[other] if not allowed(own, m))
                if bad:
                    problems.append((t.site, '%s and %s link each other: %s' % (t.name, targets[other].name,
                                                                               why_not(own, bad))))
    ordered = sorted(set(problems), key=lambda p: (p[0] or ('', 0), p[1]))
    return ['%s:%d: %s' % (site[0], site[1], text) if site else text for site, text in ordered]


def check(root, build, cmake, options):
    if not os.path.isdir(os.path.join(root, 'src')):
        raise SystemExit('check_layers: no src folder under ' + root)
    problems = check_includes(root)
    if not os.path.isfile(os.path.join(root, 'CMakeLists.txt')):
        return problems, None
    try:
        if build:
            configure(root, build, cmake, options)
            return problems + check_links(root, build, read_codemodel(build, root)), None
        with tempfile.TemporaryDirectory(prefix='check_layers.') as folder:
            configure(root, folder, cmake, options)
            return problems + check_links(root, folder, read_codemodel(folder, root)), None
    except ConfigureError as e:
        where = '%s:%d: ' % e.where if e.where else ''
        return problems, ['%sthe tree does not configure: %s' % (where, e.lines[0])] + e.lines[1:]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--root', default=os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'),
                        help='the tree to check (holds src/, and optionally platform/, apps/, tests/ and '
                             'CMakeLists.txt)')
    parser.add_argument('--build', help='the folder to configure the tree into (kept, so that a later run '
                                        'configures faster); a temporary one by default')
    parser.add_argument('--cmake', default='cmake', help='the cmake to configure with')
    args, options = parser.parse_known_args()
    problems, unconfigured = check(os.path.abspath(args.root), args.build and os.path.abspath(args.build),
                                   args.cmake, options)
    for line in problems:
        print(line)
    for line in unconfigured or []:
        print(line)
    if problems or unconfigured:
        included = sum(1 for p in problems if ': includes "' in p)
        print('check_layers: %d include(s) and %d link(s) point up a layer%s' %
              (included, len(problems) - included, '; the link lines are unchecked' if unconfigured else ''))
        return 1
    print('check_layers: every include and every link points down or sideways as allowed')
    return 0


if __name__ == '__main__':
    sys.exit(main())
