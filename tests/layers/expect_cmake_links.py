#!/usr/bin/env python3
"""Runs the layer check on small trees that link up a layer in ways only CMake itself reads.

A condition, a loop, link_libraries, a link property set directly, an interface link: each
tree's core library links the effect's, and each must be refused by the line that makes the
link (an interface link where it is used). A tree that does not configure must fail the check
with CMake's message and its place, the link lines said to be unchecked.

Usage: expect_cmake_links.py CHECK [CHECK_OPTION ...]
"""

import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HEAD = ('cmake_minimum_required(VERSION 3.25)\nproject(Fixture LANGUAGES CXX)\n'
        'add_library(vek_effect STATIC src/effect/Plugin.cpp)\n')
CORE = 'add_library(vek_core STATIC src/core/Rect.cpp)\n'
LINK = 'target_link_libraries(vek_core PRIVATE vek_effect)\n'
SUMMARY = 'check_layers: 0 include(s) and 1 link(s) point up a layer'


def refused_at(line):
    """What the check prints for the core library's link to the effect's at a line."""
    return ['CMakeLists.txt:%d: vek_core links vek_effect: core may not link effect (a layer above it or beside it)'
            % line, SUMMARY]


# (what, the top CMakeLists.txt after HEAD, what the check must print)
CASES = [
    ('a condition', 'if(POLICY CMP0135)\n' + CORE + LINK + 'endif()\n', refused_at(6)),
    ('a while loop', CORE + 'set(n 0)\nwhile(n LESS 1)\n' + LINK + 'math(EXPR n "${n} + 1")\nendwhile()\n',
     refused_at(7)),
    ('link_libraries', 'link_libraries(vek_effect)\n' + CORE, refused_at(5)),
    ('a link property', CORE + 'set_property(TARGET vek_core APPEND PROPERTY LINK_LIBRARIES vek_effect)\n',
     refused_at(5)),
    # Only what links the core library links the effect: the link is named where it is used.
    ('an interface link',
     CORE + 'set_target_properties(vek_core PROPERTIES INTERFACE_LINK_LIBRARIES vek_effect)\n'
     'add_executable(vek_core_tests tests/core/RectTest.cpp)\ntarget_link_libraries(vek_core_tests PRIVATE vek_core)\n',
     ['CMakeLists.txt:7: vek_core_tests links vek_effect: tests/core builds on core alone, not effect', SUMMARY]),
    ('an unterminated command', 'add_library(vek_core STATIC src/core/Rect.cpp\n',
     ['CMakeLists.txt:4: the tree does not configure: Parse error.  Function missing ending ")".  End of file reached.',
      'check_layers: 0 include(s) and 0 link(s) point up a layer; the link lines are unchecked']),
]


def run_case(check, options, text):
    with tempfile.TemporaryDirectory() as root:
        for path in ('src/core/Rect.cpp', 'src/effect/Plugin.cpp', 'tests/core/RectTest.cpp'):
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), 'w', encoding='utf-8') as f:
                f.write('// %s\n' % os.path.basename(path))
        with open(os.path.join(root, 'CMakeLists.txt'), 'w', encoding='utf-8') as f:
            f.write(HEAD + text)
        return subprocess.run([sys.executable, check, '--root', root] + options, capture_output=True, text=True)


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    check, options = sys.argv[1], sys.argv[2:]
    # Each case is a configure of its own: side by side, they take the time of one.
    with ThreadPoolExecutor(len(CASES)) as pool:
        runs = list(pool.map(lambda case: run_case(check, options, case[1]), CASES))
    failures = 0
    for (what, _, expected), run in zip(CASES, runs):
        if run.returncode == 1 and run.stdout.splitlines() == expected:
            print('refused %s as expected' % what)
            continue
        failures += 1
        print('%s: exit status %d (1 expected); printed:\n%s%s' % (what, run.returncode, run.stdout, run.stderr))
        print('expected:\n' + '\n'.join(expected))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
