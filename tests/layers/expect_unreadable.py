#!/usr/bin/env python3
"""Runs the layer check on small trees whose CMake files it cannot read as CMake would.

Each must fail the check, named by file and line, with the link lines said to be unchecked:
a check that passed what it could not read would let a link up a layer through unseen.

Usage: expect_unreadable.py CHECK
"""

import os
import subprocess
import sys
import tempfile

HEAD = 'cmake_minimum_required(VERSION 3.25)\nproject(Fixture LANGUAGES CXX)\n'

# (what, the top CMakeLists.txt after HEAD, the line the check must print first)
CASES = [
    ('a condition it does not know',
     'if(POLICY CMP0135)\n  add_library(vek_core STATIC src/core/Rect.cpp)\nendif()\n',
     'CMakeLists.txt:3: cannot read the CMake files: cannot read the condition POLICY CMP0135'),
    ('a while loop',
     'set(n 0)\nwhile(n LESS 1)\n  add_library(vek_core STATIC src/core/Rect.cpp)\n  set(n 1)\nendwhile()\n',
     'CMakeLists.txt:4: cannot read the CMake files: a while loop, which this check does not run'),
    ('link_libraries',
     'link_libraries(vek_effect)\nadd_library(vek_core STATIC src/core/Rect.cpp)\n',
     'CMakeLists.txt:3: cannot read the CMake files: link_libraries, which this check does not read '
     '(link each target with target_link_libraries)'),
    ('a link property set with set_property',
     'add_library(vek_core STATIC src/core/Rect.cpp)\n'
     'set_property(TARGET vek_core APPEND PROPERTY LINK_LIBRARIES vek_effect)\n',
     'CMakeLists.txt:4: cannot read the CMake files: a link property set directly, which this check does not '
     'read (use target_link_libraries)'),
    ('a link property set with set_target_properties',
     'add_library(vek_core STATIC src/core/Rect.cpp)\n'
     'set_target_properties(vek_core PROPERTIES INTERFACE_LINK_LIBRARIES vek_effect)\n',
     'CMakeLists.txt:4: cannot read the CMake files: a link property set directly, which this check does not '
     'read (use target_link_libraries)'),
    ('an unterminated command',
     'add_library(vek_core STATIC src/core/Rect.cpp\n',
     'CMakeLists.txt:3: cannot read the CMake files: unterminated add_library('),
]
SUMMARY = 'check_layers: 0 include(s) and 0 link(s) point up a layer; the link lines are unchecked'


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    failures = 0
    for what, text, line in CASES:
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, 'src', 'core'))
            os.makedirs(os.path.join(root, 'src', 'effect'))
            with open(os.path.join(root, 'src', 'core', 'Rect.cpp'), 'w', encoding='utf-8') as f:
                f.write('// Rect\n')
            with open(os.path.join(root, 'CMakeLists.txt'), 'w', encoding='utf-8') as f:
                f.write(HEAD + text)
            run = subprocess.run([sys.executable, sys.argv[1], '--root', root], capture_output=True, text=True)
        said = run.stdout.splitlines()
        if run.returncode == 1 and said == [line, SUMMARY]:
            print('refused %s as expected' % what)
            continue
        failures += 1
        print('%s: exit status %d (1 expected); printed:\n%s%s' % (what, run.returncode, run.stdout, run.stderr))
        print('expected:\n%s\n%s' % (line, SUMMARY))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
