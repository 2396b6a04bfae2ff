#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# ABI: builds the shared libraries with debug information (RelWithDebInfo)
# into build-abi and runs abi/check.sh: every export carries its version
# node and nothing else is exported, and libabigail finds no incompatible
# change of an export or of a record of the public headers against the
# baseline in abi/. Run from the repository root, as root on Debian 12.
set -euo pipefail
build=build-abi
step() { printf '\n==== abi: %s\n' "$*"; }
. "$(dirname "$0")/../packages.sh"

step "install libabigail"
packages=(cmake ninja-build g++ binutils abigail-tools)
install_packages "${packages[@]}"

step "build the libraries with debug information"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKXVISA_BUILD_TESTS=OFF \
  -DKXVISA_BUILD_BENCH=OFF -DKXVISA_BUILD_FUZZ=OFF -DKXVISA_SANITIZE=
cmake --build "$build" --parallel "${KXVISA_JOBS:-$(nproc)}" \
  --target kxvisasvc kxvisacore kxvisa_tcpip_socket kxvisa_hislip kxvisa_vxi11 kxvisa_asrl

step "compare with the baseline"
bash abi/check.sh "$build"
