#!/usr/bin/env python3
"""Checks that the public headers, the Windows export table and the shared
library's dynamic symbol table list exactly the same functions.

- Every SPEC_API function of PrismoraSDK.h is in the .def file with an
  ordinal between 1 and 80, the unassigned ordinals stay free, and no
  ordinal is used twice.
- The extension functions (SpecSim_, SpecExt_) of the headers are in the
  .def file, either without an ordinal or at an ordinal above 80.
- The library exports exactly the functions of the headers.
"""
import argparse
import re
import subprocess
import sys

UNASSIGNED = {4, 12, 13, 14, 20, 21, 22, 35, 58}
EXTENSION = re.compile(r"^(SpecSim_|SpecExt_)")


def header_exports(path):
    text = open(path, encoding="utf-8").read()
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = "\n".join(l for l in text.splitlines() if not l.lstrip().startswith("#"))
    names = re.findall(r"SPEC_API\s+[^;{(]*?\b(\w+)\s*\(", text)
    return set(names)


def def_exports(path):
    with_ordinal, without = {}, set()
    in_exports = False
    for line in open(path, encoding="utf-8"):
        line = line.split(";", 1)[0].strip()
        if not line:
            continue
        if line.upper() == "EXPORTS":
            in_exports = True
            continue
        if not in_exports or line.upper().startswith("LIBRARY"):
            continue
        m = re.match(r"^(\w+)(?:\s+@(\d+))?", line)
        if not m:
            raise SystemExit(f"unreadable .def line: {line}")
        if m.group(2):
            with_ordinal[m.group(1)] = int(m.group(2))
        else:
            without.add(m.group(1))
    return with_ordinal, without


def library_exports(path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            names.add(parts[2].split("@")[0])
    return names


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--header", required=True)
    ap.add_argument("--sim-header", required=True)
    ap.add_argument("--def", dest="deffile", required=True)
    ap.add_argument("--library", required=True)
    args = ap.parse_args()

    problems = []
    core = header_exports(args.header)
    extensions = header_exports(args.sim_header) | {n for n in core if EXTENSION.match(n)}
    core -= extensions
    ordinals, unordered = def_exports(args.deffile)
    library = library_exports(args.library)

    if len(core) != 71:
        problems.append(f"header declares {len(core)} exports, expected 71")
    core_ordinals = {n: o for n, o in ordinals.items() if n in core}
    extension_ordinals = {n: o for n, o in ordinals.items() if n not in core}
    if set(core_ordinals) != core:
        problems.append(f"in header, not in .def: {sorted(core - set(core_ordinals))}")
    used = sorted(ordinals.values())
    if len(used) != len(set(used)):
        problems.append("an ordinal is used twice")
    expected = set(range(1, 81)) - UNASSIGNED
    if set(core_ordinals.values()) != expected:
        problems.append(f"ordinals missing: {sorted(expected - set(core_ordinals.values()))}, "
                        f"unexpected: {sorted(set(core_ordinals.values()) - expected)}")
    low = sorted(n for n, o in extension_ordinals.items() if o <= 80)
    if low:
        problems.append(f"extension functions at an ordinal of the original table: {low}")
    listed = unordered | set(extension_ordinals)
    if listed != extensions:
        problems.append(f"extension functions differ: header {sorted(extensions)}, "
                        f".def {sorted(listed)}")
    if library != core | extensions:
        problems.append(f"library exports not in headers: {sorted(library - core - extensions)}; "
                        f"header functions not exported: {sorted((core | extensions) - library)}")

    for p in problems:
        print("export table:", p)
    if not problems:
        print(f"export table: {len(core)} exports and {len(extensions)} extension functions agree")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
