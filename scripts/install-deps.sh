#!/usr/bin/env bash
# Installs the Debian packages the project needs, if any is missing.
# Runs apt-get as root, or through sudo for a normal user.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev
  libhidapi-dev libusb-1.0-0-dev
  libcli11-dev nlohmann-json3-dev libplplot-dev plplot-driver-cairo fonts-dejavu-core
  libcpp-httplib-dev libmosquitto-dev mosquitto mosquitto-clients chromium python3-paho-mqtt
  python3-pytest python3-numpy python3-matplotlib python3-pandas python3-setuptools python3-pip
  nodejs
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Debian ships npm apart from nodejs; some nodejs builds include it.
command -v npm >/dev/null 2>&1 || missing+=(npm)

# The CLI tests read JCAMP-DX files back with the npm package jcampconverter,
# installed from the lock file into tools/tests/js (test-only).
install_js_test_deps() {
  local js="tools/tests/js"
  [ -f "$js/package-lock.json" ] || return 0
  if [ ! -d "$js/node_modules/jcampconverter" ] || [ "$js/package-lock.json" -nt "$js/node_modules" ]; then
    npm ci --prefix "$js" --no-audit --no-fund --loglevel=error
  fi
}
cd "$(dirname "$0")/.."
if [ ${#missing[@]} -eq 0 ]; then
  install_js_test_deps
  exit 0
fi

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  run=()
else
  run=(sudo)
fi
"${run[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 update -qq
"${run[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
install_js_test_deps
