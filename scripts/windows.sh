#!/usr/bin/env bash
# Windows builds of PrismoraSDK.dll, cross-compiled on Linux with Debian's
# mingw-w64 (posix thread model), and the test suite run under Wine.
#
#   bash scripts/windows.sh build   build/windows-x86_64 (DLL and tests)
#                                   and build/windows-i686 (DLL only)
#   bash scripts/windows.sh test    the x86_64 tests under Wine, a host
#                                   program that loads and unloads the DLL,
#                                   and the export-table check of both DLLs
#
# Each build directory holds PrismoraSDK.dll, its import library
# PrismoraSDK.lib and include/ with the two public headers.  Wine runs in
# its own prefix, build/wine-prefix, made on first use without prompts.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# The cross compilers, GoogleTest's sources and Wine are installed by
# scripts/install-deps.sh windows (scripts/test.sh runs it for its Windows
# stage); this script only checks that they are there.
check_deps() {
  bash scripts/install-deps.sh --check windows
}

jobs=${PRISMORA_JOBS:-$(nproc 2>/dev/null || echo 2)}

# Wine: a private prefix, no Mono or Gecko installer dialogs, no debug noise.
export WINEPREFIX="$root/build/wine-prefix"
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEDEBUG=-all
export WINEARCH=win64

wine_prefix() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "=== Wine prefix ==="
    mkdir -p "$WINEPREFIX"
    wineboot --init >/dev/null 2>&1 || true
    wineserver --wait || true
  fi
}

build_arch() {
  local arch=$1 tests=$2 dir="build/windows-$1"
  echo "=== Windows $arch build ==="
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-$arch.cmake" \
    -DPRISMORA_BUILD_TESTS="$tests" >/dev/null
  cmake --build "$dir" -j "$jobs"
  mkdir -p "$dir/include"
  cp include/PrismoraSDK.h include/PrismoraSim.h "$dir/include/"
  # Only system DLLs may be imported.
  local imports
  imports=$("$arch-w64-mingw32-objdump" -p "$dir/PrismoraSDK.dll" | sed -n 's/^\tDLL Name: //p')
  echo "$dir/PrismoraSDK.dll imports: $(echo $imports)"
  if echo "$imports" | grep -qiE 'libstdc|libgcc|winpthread|mingw'; then
    echo "PrismoraSDK.dll ($arch) depends on a mingw runtime DLL" >&2
    exit 1
  fi
  # The version resource says 2.5.
  if ! strings -n 3 -el "$dir/PrismoraSDK.dll" | grep -A1 -x FileVersion | grep -qx '2\.5'; then
    echo "PrismoraSDK.dll ($arch) has no version resource saying 2.5" >&2
    exit 1
  fi
}

cmd_build() {
  check_deps
  wine_prefix   # test discovery runs the test programs under Wine
  build_arch x86_64 ON
  build_arch i686 OFF
}

cmd_test() {
  check_deps
  wine_prefix
  local arch
  for arch in x86_64 i686; do
    python3 tests/packaging/check_exports.py --header include/PrismoraSDK.h \
      --sim-header include/PrismoraSim.h --def packaging/PrismoraSDK.def \
      --library "build/windows-$arch/PrismoraSDK.dll"
  done
  echo "=== Windows x86_64 tests under Wine ==="
  # One wineserver for the whole run, started and warmed up by one program
  # first: the very first Wine processes of a session start Wine's own
  # services and are slow.
  wineserver -k 2>/dev/null || true   # one left from the build's test discovery
  wineserver -p 60
  wine build/windows-x86_64/test_api.exe --gtest_list_tests >/dev/null
  # Every Wine process of the run talks to the one wineserver, which
  # serialises their waits: past 8 parallel tests the real-time timing
  # tests (TransferTiming at time scale 1) see its queueing as instrument
  # time.  A test that fails is run once more (ctest prints both runs); the
  # Linux stages run every test once.
  local status=0 wine_jobs=$((jobs < 8 ? jobs : 8))
  ctest --test-dir build/windows-x86_64 -j "$wine_jobs" --repeat until-pass:2 \
    --output-on-failure || status=$?
  wineserver -k || true
  return $status
}

case "${1:-}" in
  build) cmd_build ;;
  test) cmd_test ;;
  *) echo "usage: $0 build|test" >&2; exit 2 ;;
esac
