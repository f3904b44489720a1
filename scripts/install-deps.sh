#!/usr/bin/env bash
# Installs the Debian packages the project needs, if any is missing, and the
# npm package the CLI tests read JCAMP-DX files back with.  Runs apt-get as
# root, or through sudo for a normal user.
#
#   bash scripts/install-deps.sh            the Linux build and its tests
#                                           (groups run and test)
#   bash scripts/install-deps.sh run        only what building and running
#                                           the library, the tool and the
#                                           Python package needs
#   bash scripts/install-deps.sh windows    the Windows cross build and Wine
#   bash scripts/install-deps.sh linux windows
#   bash scripts/install-deps.sh --check windows
#                                           installs nothing: names what is
#                                           missing, status 1 if anything is
#
# scripts/test.sh runs it first, as a stage of its own, for the stages it
# was asked to run; scripts/windows.sh only checks (--check).
set -euo pipefail

# Building and running the library, the tool and the Python package.
run_packages=(
  cmake ninja-build g++ pkg-config python3 python3-numpy
  libhidapi-dev libusb-1.0-0-dev
  libcli11-dev nlohmann-json3-dev libplplot-dev plplot-driver-cairo fonts-dejavu-core
  libcpp-httplib-dev libmosquitto-dev
)
# What the tests, the sanitizer builds, the fuzz targets and the benchmarks
# need on top (and the jcampconverter npm package below).
test_packages=(
  clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
  umockdev libumockdev-dev mosquitto mosquitto-clients chromium python3-paho-mqtt
  python3-pytest python3-jsonschema python3-matplotlib python3-pandas python3-setuptools python3-pip
  python3-jupyter-client python3-ipykernel
  nodejs
)
# mingw-w64 with the posix thread model, GoogleTest's sources (built for
# Windows by the cross build) and Wine to run the tests.
windows_packages=(
  cmake ninja-build python3 googletest binutils
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64-x86-64
  binutils-mingw-w64-i686 wine wine64
)

check=false
if [ "${1:-}" = --check ]; then
  check=true
  shift
fi
groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(linux)
packages=()
for group in "${groups[@]}"; do
  case "$group" in
    linux) packages+=("${run_packages[@]}" "${test_packages[@]}") ;;
    run) packages+=("${run_packages[@]}") ;;
    test) packages+=("${run_packages[@]}" "${test_packages[@]}") ;;
    windows) packages+=("${windows_packages[@]}") ;;
    *) echo "unknown group: $group (run, test, linux or windows)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  [[ " ${missing[*]} " == *" $p "* ]] && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# linux and test are the same group: the tests' extras (npm, jcampconverter)
# come with either.
linux=false
[[ " ${groups[*]} " == *" linux "* || " ${groups[*]} " == *" test "* ]] && linux=true
# Debian ships npm apart from nodejs; some nodejs builds include it.
if $linux && ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

js="$(dirname "$0")/../tools/tests/js"
if $check; then
  if $linux && [ -f "$js/package-lock.json" ] && [ ! -d "$js/node_modules/jcampconverter" ]; then
    missing+=("jcampconverter (npm, tools/tests/js)")
  fi
  [ ${#missing[@]} -eq 0 ] && exit 0
  echo "Missing: ${missing[*]}" >&2
  echo "Install them with: bash scripts/install-deps.sh ${groups[*]}" >&2
  exit 1
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  run=()
  [ "$(id -u)" -eq 0 ] || run=(sudo)
  "${run[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 update -qq
  "${run[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 \
    install -y -qq --no-install-recommends "${missing[@]}"
fi

# The CLI tests read JCAMP-DX files back with the npm package jcampconverter,
# installed from the lock file into tools/tests/js (test-only).
if $linux && [ -f "$js/package-lock.json" ]; then
  if [ ! -d "$js/node_modules/jcampconverter" ] || [ "$js/package-lock.json" -nt "$js/node_modules" ]; then
    npm ci --prefix "$js" --no-audit --no-fund --loglevel=error
  fi
fi
