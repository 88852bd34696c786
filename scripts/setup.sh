#!/usr/bin/env bash
# Installs what building and testing need, when it is missing. Debian 12.
#   scripts/setup.sh native    compilers, CMake, Ninja, GoogleTest, espeak-ng, libpulse
#   scripts/setup.sh windows   also mingw-w64, Wine (32- and 64-bit), unzip and GoogleTest's
#                              sources (built with the cross compilers for the Wine tests)
set -euo pipefail

want=${1:-native}
packages=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libespeak-ng-dev libpulse-dev)
if [ "$want" = windows ]; then
  packages+=(mingw-w64 wine wine64 wine32:i386 locales unzip googletest)
  # The sound server (and its recorder) that the test of played speech starts.
  packages+=(pulseaudio pulseaudio-utils)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
echo "setup: installing ${missing[*]}"
if [[ " ${missing[*]} " == *":i386"* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
