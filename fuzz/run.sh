#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer), writes their seed corpora from the simulated
# instruments and runs every target for a bounded time.  Fails when a target
# finds a crash, a sanitizer report, a broken invariant, a leak or an input
# that runs too long; the input is kept in <build>/findings/<target>/.
#
#   bash fuzz/run.sh                      all targets
#   bash fuzz/run.sh connection hid_info  only these
#
# Environment:
#   PRISMORA_FUZZ_SECONDS  time per target (default 25)
#   PRISMORA_FUZZ_BUILD    build tree (default build/fuzz); the corpora grown
#                          there are kept and reused by the next run
#
# Inputs in fuzz/regressions/<target>/ (earlier findings) are replayed first
# by every run of their target.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${PRISMORA_FUZZ_BUILD:-$root/build/fuzz}
seconds=${PRISMORA_FUZZ_SECONDS:-25}
jobs=$(nproc 2>/dev/null || echo 2)
all=(hid_info hid_wavelengths hid_spectrum ocean_information ocean_descriptors ocean_spectrum
     spectrum_processing connection)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")

echo "=== fuzz build ==="
cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$jobs"

echo "=== fuzz seeds ==="
rm -rf "$build/seeds"
"$build/fuzz_seeds" "$build/seeds"

for t in "${targets[@]}"; do
  if [ ! -x "$build/fuzz_$t" ]; then
    echo "unknown fuzz target: $t" >&2
    exit 2
  fi
done

# One target: its findings, log and result file.
run_target() {
  local t=$1
  local corpus="$build/corpus/$t" findings="$build/findings/$t" log="$build/logs/$t.log"
  mkdir -p "$corpus" "$findings"
  local dirs=("$corpus" "$build/seeds/$t")
  [ -d "$root/fuzz/regressions/$t" ] && dirs+=("$root/fuzz/regressions/$t")
  local result=ok
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 \
      -print_final_stats=1 -artifact_prefix="$findings/" "${dirs[@]}" >"$log" 2>&1 || result=FAILED
  echo "$result" >"$build/logs/$t.result"
}

# The targets are single-threaded: as many run at once as there are cores,
# each for its full time.
echo "=== fuzz runs: ${seconds} s per target, $jobs at a time ==="
mkdir -p "$build/logs"
running=0
for t in "${targets[@]}"; do
  rm -f "$build/logs/$t.result"
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=()
printf '%-20s %12s %10s %8s %8s  %s\n' target executions "exec/s" cover corpus result
for t in "${targets[@]}"; do
  log="$build/logs/$t.log"
  result=$(cat "$build/logs/$t.result" 2>/dev/null || echo FAILED)
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1 || true)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1 || true)
  cover=$( (grep -o 'cov: [0-9]*' "$log" || true) | tail -n 1 | cut -d' ' -f2)
  units=$(find "$build/corpus/$t" -type f | wc -l)
  printf '%-20s %12s %10s %8s %8s  %s\n' "$t" "${executions:--}" "${rate:--}" "${cover:--}" \
    "$units" "$result"
  if [ "$result" != ok ]; then
    failed+=("$t")
    echo "--- $t: last lines of $log" >&2
    tail -n 40 "$log" >&2
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found problems in: ${failed[*]} (inputs in $build/findings/)" >&2
  exit 1
fi
echo "fuzzing: no findings"
