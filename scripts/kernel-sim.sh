#!/usr/bin/env bash
# Runs a program with the simulated instruments presented as kernel devices:
# the library reaches them through its own hidapi (hidraw) and libusb
# (usbfs) backends, as it reaches real instruments.
#
#   scripts/kernel-sim.sh [--build DIR] PROGRAM [ARGS...]
#
# The instruments are those of PRISMORA_SIMULATE (and any the program
# attaches with SpecSim_Attach); PRISMORA_SIM_TIME_SCALE and the other
# SpecSim_ calls work as at the in-library level.  DIR is the build
# directory holding the bridge (default: $PRISMORA_BUILD_DIR, else
# build/test-normal); a sanitizer build's runtime is loaded first.
# Needs the Debian packages umockdev and libumockdev-dev at build time.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PRISMORA_BUILD_DIR:-$root/build/test-normal}"
if [ "${1:-}" = "--build" ]; then
  [ $# -ge 2 ] || { echo "kernel-sim.sh: --build needs a directory" >&2; exit 2; }
  build="$2"
  shift 2
fi
if [ $# -lt 1 ]; then
  echo "usage: scripts/kernel-sim.sh [--build DIR] PROGRAM [ARGS...]" >&2
  exit 2
fi

bridge="$build/testing/kernel/libprismora_kernel_bridge.so"
if [ ! -f "$bridge" ]; then
  echo "kernel-sim.sh: $bridge is not built (install umockdev and libumockdev-dev, then build)" >&2
  exit 2
fi
preload=$(sed -n 's/^PRISMORA_UMOCKDEV_PRELOAD:FILEPATH=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
if [ -z "$preload" ] || [ ! -f "$preload" ]; then
  preload=$(ldconfig -p | awk '/libumockdev-preload\.so\.0 / {print $NF; exit}')
fi
if [ -z "$preload" ]; then
  echo "kernel-sim.sh: libumockdev-preload.so.0 not found (Debian package libumockdev0)" >&2
  exit 2
fi

# A sanitizer's runtime has to come before everything else.
runtime=$(ldd "$bridge" | awk '$1 ~ /^lib(a|t)san\.so/ {print $3; exit}')
case "$runtime" in
  *tsan*) export TSAN_OPTIONS="suppressions=$root/testing/kernel/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}" ;;
esac

# The bridge before umockdev's library: its open() answers for nodes
# without permission, then hands on.
export LD_PRELOAD="${runtime:+$runtime:}$bridge:$preload${LD_PRELOAD:+:$LD_PRELOAD}"
export PRISMORA_SIM_LEVEL=kernel
exec "$@"
