#!/usr/bin/env python3
"""Fails when a tier object defines an external symbol outside its tier namespace.

Such a symbol (an inline helper, a template instantiated on plain types) could be merged
by the linker with the same symbol of another tier and run with instructions the CPU may
not have. Local symbols cannot be merged and are not checked.
"""
import argparse
import pathlib
import subprocess
import sys

EXTERNAL = set("TDBRVWGSCui")


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--namespace", required=True)
    ap.add_argument("--stamp", required=True)
    ap.add_argument("objects", nargs="+")
    args = ap.parse_args()
    bad = []
    for obj in args.objects:
        out = subprocess.run(["nm", "-C", "--defined-only", obj], check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            parts = line.split(" ", 2)
            if len(parts) < 3:
                continue
            kind, name = parts[1], parts[2]
            if kind in EXTERNAL and args.namespace not in name:
                bad.append(f"{obj}: {kind} {name}")
    if bad:
        print(f"symbols outside {args.namespace}:", *bad, sep="\n  ", file=sys.stderr)
        return 1
    pathlib.Path(args.stamp).write_text("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
