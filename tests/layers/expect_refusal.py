#!/usr/bin/env python3
"""Runs a check of the tree's rules on a fixture tree that must be refused.

Passes when the check exits with status 1 and prints exactly the lines of the fixture's
expected.txt: each refusal, named by file and line, and nothing it allows.

Usage: expect_refusal.py CHECK FIXTURE [CHECK_OPTION ...]
"""

import os
import subprocess
import sys


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    check, fixture, options = sys.argv[1], sys.argv[2], sys.argv[3:]
    with open(os.path.join(fixture, 'expected.txt'), encoding='utf-8') as f:
        expected = f.read().splitlines()
    run = subprocess.run([sys.executable, check, '--root', fixture] + options, capture_output=True, text=True)
    said = run.stdout.splitlines()
    if run.returncode == 1 and said == expected:
        print('refused as expected:\n' + run.stdout, end='')
        return 0
    print('exit status %d (1 expected); printed:\n%s%s' % (run.returncode, run.stdout, run.stderr))
    print('expected:\n' + '\n'.join(expected))
    return 1


if __name__ == '__main__':
    sys.exit(main())
