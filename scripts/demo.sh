#!/usr/bin/env bash
# The main job on a simulated instrument: installs what is missing to build
# and run it (scripts/install-deps.sh run: no test-only packages), builds
# the prismora tool and the library, then calibrates a simulated Prismora Plus on the blank
# and measures a sample with an absorption band of 1.0 at 520 nm (40 nm
# wide), leaving a CSV file and a PNG plot in build/demo-output/.  It ends
# with the export PATH line that puts the tool on the shell's path.
#
#   PRISMORA_JOBS=N bash scripts/demo.sh    build with at most N jobs
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh run

jobs=${PRISMORA_JOBS:-$(nproc 2>/dev/null || echo 2)}
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPRISMORA_BUILD_TESTS=OFF \
  -DPRISMORA_BUILD_BENCH=OFF >/dev/null
cmake --build build/demo -j "$jobs" --target prismora PrismoraSDK

out="$root/build/demo-output"
mkdir -p "$out"
cd "$out"
rm -f a.csv a.png
echo "+ prismora absorbance --simulate 1c6b:0009 --sample 520,40,1.0 --csv a.csv --plot a.png"
"$root/build/demo/tools/prismora" absorbance --simulate 1c6b:0009 --sample 520,40,1.0 \
  --csv a.csv --plot a.png

# The peak as read back from the CSV (line 1 holds the column names).
peak=$(awk -F, 'NR > 1 && (best == "" || $2 + 0 > best + 0) { best = $2; at = $1 }
                END { printf "%.3f at %.1f nm", best, at }' a.csv)
echo
echo "CSV:  $out/a.csv"
echo "Plot: $out/a.png"
echo "Absorbance peak in the CSV: $peak (simulated band: 1.0 at 520 nm)"
echo
echo "The tool is $root/build/demo/tools/prismora, the library"
echo "$root/build/demo/libPrismoraSDK.so. To run it as prismora in this shell:"
echo
echo "  export PATH=\"$root/build/demo/tools:\$PATH\""
