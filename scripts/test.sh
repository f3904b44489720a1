#!/usr/bin/env bash
# Builds the project and runs the whole test suite three times: a normal
# build, an AddressSanitizer + UndefinedBehaviorSanitizer build, and a
# ThreadSanitizer build.  Build trees go to build/test-<kind>.  Then the
# fuzz targets run for a bounded time (fuzz/run.sh, build tree build/fuzz),
# and the Windows DLLs are cross-built and their tests run under Wine
# (scripts/windows.sh, build trees build/windows-<arch>).
#
#   bash scripts/test.sh            all five
#   bash scripts/test.sh normal     only some of normal | asan | tsan | fuzz | windows
#
# What each build compiles: the normal build everything (library, tool,
# tests, benchmarks) at -O2; the sanitizer builds everything but the
# benchmarks, which are not tests: the library at -O1 (what the sanitizers
# are made for), the tool and the test programs at -O0 (half the compile
# time of -O1; their run time is mostly the simulated instruments' waiting).
# Debug information is line tables only (-g1): stack traces keep their file
# and line.
#
# The first stage installs what the chosen stages need and is missing
# (scripts/install-deps.sh: the Linux packages for normal, asan, tsan and
# fuzz, the cross compilers and Wine for windows), so that the script runs
# on a fresh machine; on a prepared one it installs nothing.
#
# Every stage after it runs even when an earlier one failed; the wall time
# of each is printed as it ends and in a table at the end, and the last line counts the
# tests of all stages ("N passed, N failed"; a fuzz target counts as one).
# The exit status is 0 only when every stage passed.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

jobs=${PRISMORA_JOBS:-$(nproc 2>/dev/null || echo 2)}
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(normal asan tsan fuzz windows)
for kind in "${kinds[@]}"; do
  case "$kind" in
    normal | asan | tsan | fuzz | windows) ;;
    *) echo "unknown build kind: $kind" >&2; exit 2 ;;
  esac
done

logs="$root/build/test-logs"
mkdir -p "$logs"
stage_names=()
stage_seconds=()
stage_results=()
passed=0
failed=0
start_all=$(date +%s)

# run_stage NAME LOG COMMAND...: runs the command with its output shown and
# kept in LOG, and notes its wall time and result.
run_stage() {
  local name=$1 log=$2
  shift 2
  echo "=== $name ==="
  local start=$(date +%s) result=ok
  "$@" 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || result=FAILED
  local seconds=$(($(date +%s) - start))
  stage_names+=("$name")
  stage_seconds+=("$seconds")
  stage_results+=("$result")
  printf '=== %s: %s in %d:%02d ===\n' "$name" "$result" $((seconds / 60)) $((seconds % 60))
  [ "$result" = ok ]
}

# Adds the counts of ctest's summary line in LOG ("... 3 tests failed out
# of 866"); a stage that ended before the summary counts as one failure.
count_ctest() {
  local line
  line=$(grep -E 'tests? passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1)
  if [ -z "$line" ]; then
    failed=$((failed + 1))
    return
  fi
  local f t
  f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
  passed=$((passed + t - f))
  failed=$((failed + f))
}

build() {
  local kind=$1 dir=$2
  local flags=()
  case "$kind" in
    normal) flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
                   -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG") ;;
    asan) flags=(-DPRISMORA_SANITIZE=address,undefined) ;;
    tsan) flags=(-DPRISMORA_SANITIZE=thread) ;;
  esac
  if [ "$kind" != normal ]; then
    flags+=(-DPRISMORA_BUILD_BENCH=OFF
            -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
            -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
            -DPRISMORA_PROGRAM_COMPILE_OPTIONS=-O0)
  fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${flags[@]}" >/dev/null &&
    cmake --build "$dir" -j "$jobs"
}

# Twice as many tests at once as there are cores: most of a test's time is
# the simulated instruments' (scaled) waiting, and no test depends on a
# lightly loaded machine.
run_tests() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$1" -j $((2 * jobs)) --output-on-failure
}

dep_groups=()
for kind in "${kinds[@]}"; do
  case "$kind" in
    windows) [[ " ${dep_groups[*]} " == *" windows "* ]] || dep_groups+=(windows) ;;
    *) [[ " ${dep_groups[*]} " == *" linux "* ]] || dep_groups+=(linux) ;;
  esac
done
run_stage "dependencies" "$logs/dependencies.log" bash scripts/install-deps.sh "${dep_groups[@]}" ||
  exit 1

for kind in "${kinds[@]}"; do
  if [ "$kind" = fuzz ]; then
    run_stage "fuzz" "$logs/fuzz.log" bash fuzz/run.sh
    ok=$(grep -cE ' ok$' "$logs/fuzz.log")
    bad=$(grep -cE ' FAILED$' "$logs/fuzz.log")
    [ "$ok" -eq 0 ] && [ "$bad" -eq 0 ] && bad=1  # ended before any target ran
    passed=$((passed + ok))
    failed=$((failed + bad))
    continue
  fi
  if [ "$kind" = windows ]; then
    if run_stage "windows build" "$logs/windows-build.log" env PRISMORA_JOBS="$jobs" bash scripts/windows.sh build; then
      run_stage "windows tests" "$logs/windows-tests.log" env PRISMORA_JOBS="$jobs" bash scripts/windows.sh test
      count_ctest "$logs/windows-tests.log"
    else
      failed=$((failed + 1))
    fi
    continue
  fi
  dir="build/test-$kind"
  if run_stage "$kind build" "$logs/$kind-build.log" build "$kind" "$dir"; then
    run_stage "$kind tests" "$logs/$kind-tests.log" run_tests "$dir"
    count_ctest "$logs/$kind-tests.log"
  else
    failed=$((failed + 1))
  fi
done

total=$(($(date +%s) - start_all))
status=0
echo
echo "=== stage times ($jobs jobs) ==="
for i in "${!stage_names[@]}"; do
  s=${stage_seconds[$i]}
  printf '%-14s %3d:%02d  %s\n' "${stage_names[$i]}" $((s / 60)) $((s % 60)) "${stage_results[$i]}"
  [ "${stage_results[$i]}" = ok ] || status=1
done
printf '%-14s %3d:%02d\n' "total" $((total / 60)) $((total % 60))
echo "$passed passed, $failed failed"
exit $status
