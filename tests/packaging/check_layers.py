#!/usr/bin/env python3
"""The folders of src/ are layers numbered in build order ("3_transport").
A file may include headers of its own folder and of folders with a lower
number, nothing else: no folder reaches one above it or beside it.  Prints
every include that breaks this and exits 1 when there is one."""
import argparse
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
LAYER = re.compile(r"^(\d+)_[a-z0-9_]+$")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--src", required=True, type=pathlib.Path)
    src = parser.parse_args().src
    folders = {p.name: p for p in src.iterdir() if p.is_dir()}
    bad = [name for name in folders if not LAYER.match(name)]
    problems = [f"src/{name}/: not a numbered layer folder (<n>_<name>)" for name in sorted(bad)]
    rank = {name: int(LAYER.match(name).group(1)) for name in folders if name not in bad}
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".h", ".hpp", ".cpp", ".cc", ".c"}:
            continue
        here = path.relative_to(src).parts[0]
        if here not in rank:
            continue
        for target in INCLUDE.findall(path.read_text(errors="replace")):
            there = target.split("/", 1)[0] if "/" in target else None
            if there is None or there == here or there not in folders:
                continue
            if there in rank and rank[there] < rank[here]:
                continue
            problems.append(f"{path.relative_to(src.parent)}: includes \"{target}\", "
                            f"which is not below {here}/")
    for line in problems:
        print(line)
    print(f"{len(rank)} layers, {len(problems)} includes out of order")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
