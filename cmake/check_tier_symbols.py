#!/usr/bin/env python3
"""Fails when a tier object defines an external symbol outside its tier namespace.

Such a symbol (an inline helper, a template instantiated on plain types) could be merged
by the linker with the same symbol of another tier and run with instructions the CPU may
not have. Local symbols cannot be merged and are not checked.

Allowed outside the namespace: DW.ref.__gxx_personality_v0, the reference to the C++
personality routine that GCC emits (as a hidden, mergeable data word) in every object with
a landing pad, so that tier code may hold scoped objects. It holds an address, not code,
and every copy holds the same one.
"""
import argparse
import pathlib
import subprocess
import sys

EXTERNAL = set("TDBRVWGSCui")
ALLOWED = {"DW.ref.__gxx_personality_v0"}


def stray_symbols(obj: str, namespace: str) -> list[str]:
    out = subprocess.run(["nm", "-C", "--defined-only", obj], check=True, capture_output=True, text=True).stdout
    bad = []
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) < 3:
            continue
        kind, name = parts[1], parts[2]
        if kind in EXTERNAL and namespace not in name and name not in ALLOWED:
            bad.append(f"{obj}: {kind} {name}")
    return bad


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--namespace", required=True)
    ap.add_argument("--stamp")
    ap.add_argument("objects", nargs="+")
    args = ap.parse_args()
    bad = []
    for obj in args.objects:
        bad += stray_symbols(obj, args.namespace)
    if bad:
        print(f"symbols outside {args.namespace}:", *bad, sep="\n  ", file=sys.stderr)
        return 1
    if args.stamp:
        pathlib.Path(args.stamp).write_text("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
