#!/usr/bin/env python3
"""Checks that the public headers, the Windows export table and the built
library list exactly the same functions.

- Every SPEC_API function of PrismoraSDK.h is in the .def file with an
  ordinal between 1 and 80, the unassigned ordinals stay free, and no
  ordinal is used twice.
- The extension functions (SpecSim_, SpecExt_) of the headers are in the
  .def file with ordinals from 81 on.
- The library exports exactly the functions of the headers.  A Linux
  shared object is read through its dynamic symbol table (nm -D); a Windows
  DLL through its PE export table, which must hold every name at its .def
  ordinal and nothing else (the unassigned ordinals stay empty slots).
"""
import argparse
import re
import struct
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


def pe_exports(data):
    """{name: ordinal} and the set of ordinals with an entry point, from the
    export directory of a PE image (PE32 or PE32+); None if data is not PE."""
    if data[:2] != b"MZ" or len(data) < 0x40:
        return None
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return None
    sections, optional_size = struct.unpack_from("<xxHxxxxxxxxxxxxH", data, pe + 4)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + {0x10B: 96, 0x20B: 112}[magic]
    export_rva, export_size = struct.unpack_from("<II", data, directories)
    table = optional + optional_size

    def offset(rva):
        for i in range(sections):
            vsize, vaddr, rawsize, rawptr = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            if vaddr <= rva < vaddr + max(vsize, rawsize):
                return rva - vaddr + rawptr
        raise SystemExit(f"RVA {rva:#x} is in no section")

    if export_rva == 0 or export_size == 0:
        return {}, set()
    d = offset(export_rva)
    base, nfunctions, nnames, functions, names, ordinals = struct.unpack_from("<16xIIIIII", data, d)
    entry = {base + i for i in range(nfunctions)
             if struct.unpack_from("<I", data, offset(functions) + 4 * i)[0] != 0}
    named = {}
    for i in range(nnames):
        name_rva = struct.unpack_from("<I", data, offset(names) + 4 * i)[0]
        index = struct.unpack_from("<H", data, offset(ordinals) + 2 * i)[0]
        start = offset(name_rva)
        name = data[start:data.index(b"\0", start)].decode("ascii")
        named[name] = base + index
    return named, entry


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
    with open(args.library, "rb") as f:
        pe = pe_exports(f.read())
    library = set(pe[0]) if pe is not None else library_exports(args.library)

    if len(core) != 71:
        problems.append(f"header declares {len(core)} exports, expected 71")
    stray = sorted(set(ordinals) - core - extensions)
    if stray:
        problems.append(f"in .def, not in the headers: {stray}")
    core_ordinals = {n: o for n, o in ordinals.items() if n in core}
    extension_ordinals = {n: o for n, o in ordinals.items() if n not in core}
    if set(core_ordinals) != core:
        problems.append(f"in header, not in .def: {sorted(core - set(core_ordinals))}")
    extension_ordinals = {n: o for n, o in extension_ordinals.items() if n in extensions}
    used = sorted(ordinals.values())
    if len(used) != len(set(used)):
        problems.append("an ordinal is used twice")
    expected = set(range(1, 81)) - UNASSIGNED
    if set(core_ordinals.values()) != expected:
        used_core = set(core_ordinals.values())
        problems.append(f"ordinals missing: {sorted(expected - used_core)}, "
                        f"unexpected: {sorted(used_core - expected)}")
    if unordered:
        problems.append(f"exports without an ordinal in .def: {sorted(unordered)}")
    if set(extension_ordinals) != extensions:
        problems.append(f"extension functions differ: header {sorted(extensions)}, "
                        f".def {sorted(extension_ordinals)}")
    low = sorted(n for n, o in extension_ordinals.items() if o <= 80)
    if low:
        problems.append(f"extension functions below ordinal 81: {low}")
    if library != core | extensions:
        problems.append(f"library exports not in headers: {sorted(library - core - extensions)}; "
                        f"header functions not exported: {sorted((core | extensions) - library)}")

    if pe is not None:
        named, entries = pe
        wrong = sorted(n for n, o in named.items() if ordinals.get(n) != o)
        if wrong:
            problems.append("DLL ordinals differ from .def: " +
                            ", ".join(f"{n}@{named[n]} (.def @{ordinals.get(n)})" for n in wrong))
        unnamed = sorted(entries - set(named.values()))
        if unnamed:
            problems.append(f"DLL exports by ordinal only: {unnamed}")
        filled = sorted(entries & UNASSIGNED)
        if filled:
            problems.append(f"unassigned ordinals hold an export: {filled}")

    for p in problems:
        print("export table:", p)
    if not problems:
        kind = "PE export table" if pe is not None else "dynamic symbols"
        print(f"export table: {len(core)} exports and {len(extensions)} extension functions "
              f"agree ({kind})")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
