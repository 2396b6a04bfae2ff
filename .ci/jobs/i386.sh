#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# 32-bit x86 (ILP32): checks that every public header compiles as C99, C11,
# C++11 and C++20 on the host and on both 32-bit targets (so the compiler checks the
# asserted record offsets), then cross-builds GoogleTest, the library, the
# peer, the tests and the tool for i686 into build-i386 and runs the whole
# CTest suite natively (i386 programs run on x86_64 with the i386 loader and
# run-time libraries). Run from the repository root, as root on Debian 12.
# KXVISA_JOBS overrides the parallelism (default: the number of cores).
set -euo pipefail
jobs=${KXVISA_JOBS:-$(nproc)}
build=build-i386
triple=i686-linux-gnu
flags32="-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64"
step() { printf '\n==== i386: %s\n' "$*"; }
. "$(dirname "$0")/../packages.sh"

step "install the cross toolchains"
# Never g++-multilib: apt refuses it beside the armhf cross compiler. The
# armhf compiler is here only for the header check below.
packages=(cmake ninja-build g++ googletest g++-i686-linux-gnu libc6-i386 lib32stdc++6
  g++-arm-linux-gnueabihf)
install_packages "${packages[@]}"

step "public headers as C99, C11, C++11 and C++20 (host, i686, armhf)"
# Every warning fails, -pedantic-errors included; the 32-bit targets check
# the asserted ILP32 record offsets, the host the LP64 ones.
failed=0
for cc in gcc $triple-gcc arm-linux-gnueabihf-gcc; do
  extra=(); [ "$cc" = gcc ] || extra=($flags32)
  bash tests/headers/check.sh . "$cc" "${cc%gcc}g++" "${extra[@]}" || failed=1
done
[ "$failed" = 0 ] || exit 1

step "GoogleTest for $triple"
cmake -DTOOLCHAIN=cmake/toolchain-i686.cmake -DPREFIX="$build/googletest" -DJOBS="$jobs" \
  -P cmake/googletest-cross.cmake

step "configure and build"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686.cmake \
  -DCMAKE_PREFIX_PATH="$PWD/$build/googletest" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKXVISA_BUILD_TESTS=ON -DKXVISA_BUILD_BENCH=OFF -DKXVISA_BUILD_FUZZ=OFF
cmake --build "$build" --parallel "$jobs"
readelf -h "$build/libkxvisasvc.so" | grep -q 'Machine:.*80386' \
  || { echo "FAILED: $build/libkxvisasvc.so is not an i386 library"; exit 1; }

if [ -x "$build/kxvisa" ]; then
  step "tool"
  "$build/kxvisa" config >/dev/null
  echo "kxvisa config: ok"
fi

step "tests"
# Native: tests start the peer directly, whatever the caller's environment says.
unset KXVISA_TEST_EMULATOR
status=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" 2>&1 | tee "$build/ctest.log" || status=$?
skipped=$(grep -c '(Skipped)$' "$build/ctest.log" || true)
echo "i386: $skipped skipped test(s)"
exit "$status"
