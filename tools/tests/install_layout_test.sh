#!/usr/bin/env bash
# The installed tree as a user gets it from `cmake --install --prefix X`:
# prismora.pc gives X's folders, also after the tree is moved as a whole;
# the udev rules are in X/lib/udev/rules.d; the installed tool runs and
# prints the same rules.
#   install_layout_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/first" >/dev/null
mv "$work/first" "$work/moved"
prefix="$work/moved"

pc=$(find "$prefix" -name prismora.pc | head -n 1)
[ -n "$pc" ] || fail "no prismora.pc installed"
flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs prismora)
include=$(echo "$flags" | tr ' ' '\n' | sed -n 's/^-I//p')
libdir=$(echo "$flags" | tr ' ' '\n' | sed -n 's/^-L//p')
[ "$(realpath "$include")" = "$(realpath "$prefix/include")" ] || fail "-I$include is not $prefix/include"
[ -f "$include/PrismoraSDK.h" ] || fail "no PrismoraSDK.h in $include"
ls "$libdir"/libPrismoraSDK.so >/dev/null 2>&1 || fail "no libPrismoraSDK.so in $libdir"

rules="$prefix/lib/udev/rules.d/69-prismora.rules"
[ -f "$rules" ] || fail "no udev rules at lib/udev/rules.d"
cmp -s "$rules" "$source/packaging/69-prismora.rules" || fail "installed rules differ from packaging/"

tool="$prefix/bin/prismora"
"$tool" --version | grep -q '^prismora .*, library PrismoraSDK ' || fail "the installed tool does not run"
"$tool" doctor --print-rules | cmp -s - "$rules" || fail "doctor --print-rules differs from the installed rules"
echo "1 passed, 0 failed"
