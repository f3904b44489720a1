#!/usr/bin/env bash
# Builds the project and runs the whole test suite three times: a normal
# build, an AddressSanitizer + UndefinedBehaviorSanitizer build, and a
# ThreadSanitizer build.  Build trees go to build/test-<kind>.  Then the
# fuzz targets run for a bounded time (fuzz/run.sh, build tree build/fuzz).
#
#   bash scripts/test.sh            all four
#   bash scripts/test.sh normal     only one of normal | asan | tsan | fuzz
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(normal asan tsan fuzz)

for kind in "${kinds[@]}"; do
  case "$kind" in
    normal) flags=() ;;
    asan) flags=(-DPRISMORA_SANITIZE=address,undefined) ;;
    tsan) flags=(-DPRISMORA_SANITIZE=thread) ;;
    fuzz) bash fuzz/run.sh; continue ;;
    *) echo "unknown build kind: $kind" >&2; exit 2 ;;
  esac
  dir="build/test-$kind"
  echo "=== $kind build ==="
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $kind tests ==="
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure
done
