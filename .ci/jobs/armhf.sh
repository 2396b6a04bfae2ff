#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# 32-bit ARM, hard float (ILP32): cross-builds GoogleTest, the library, the
# peer, the tests and the tool into build-armhf and runs the whole CTest
# suite under qemu-arm. binfmt_misc is not relied on: the toolchain file
# makes CTest start every program through the emulator, and tests that start
# a program of the build themselves find the emulator in KXVISA_TEST_EMULATOR.
# qemu-user cannot report a robust mutex whose owner died, so the tests of
# abandonment skip themselves; the count of skipped tests ends the output.
# Run from the repository root, as root on Debian 12.
# KXVISA_JOBS overrides the parallelism (default: the number of cores).
set -euo pipefail
jobs=${KXVISA_JOBS:-$(nproc)}
build=build-armhf
sysroot=/usr/arm-linux-gnueabihf
step() { printf '\n==== armhf: %s\n' "$*"; }
. "$(dirname "$0")/../packages.sh"

step "install the cross toolchain and qemu-user"
packages=(cmake ninja-build googletest g++-arm-linux-gnueabihf qemu-user)
install_packages "${packages[@]}"
qemu-arm --version | head -1

step "GoogleTest for arm-linux-gnueabihf"
cmake -DTOOLCHAIN=cmake/toolchain-armhf.cmake -DPREFIX="$build/googletest" -DJOBS="$jobs" \
  -P cmake/googletest-cross.cmake

# For programs that the tests start themselves (also while the build lists
# the tests of each program), and for any qemu-arm started without -L.
export KXVISA_TEST_EMULATOR="qemu-arm;-L;$sysroot"
export QEMU_LD_PREFIX=$sysroot

step "configure and build"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake \
  -DCMAKE_PREFIX_PATH="$PWD/$build/googletest" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKXVISA_BUILD_TESTS=ON -DKXVISA_BUILD_BENCH=OFF -DKXVISA_BUILD_FUZZ=OFF
cmake --build "$build" --parallel "$jobs"
readelf -h "$build/libkxvisasvc.so" | grep -q 'Machine:.*ARM' \
  || { echo "FAILED: $build/libkxvisasvc.so is not an ARM library"; exit 1; }

if [ -x "$build/kxvisa" ]; then
  step "tool"
  # Named here: the tool's own re-execution with the build tree's registry
  # file goes through /proc/self/exe, which the emulator cannot start.
  KXVISA_REGISTRY="$PWD/$build/etc/kxvisa/registry.ini" \
    qemu-arm -L "$sysroot" "$build/kxvisa" config >/dev/null
  echo "kxvisa config: ok"
fi

step "tests under qemu-arm"
# The skipped tests are listed even when a test failed.
status=0
ls /dev/shm >"$build/shm-before.txt"
ctest --test-dir "$build" --output-on-failure -j"$jobs" 2>&1 | tee "$build/ctest.log" || status=$?
# Under qemu-user a process that detached beside a forked child keeps its
# mappings, and so its segment files, until it exits (the fork test says
# so); the test processes named in such files have ended now, so their
# files are removed here.
ls /dev/shm | sort | comm -13 <(sort "$build/shm-before.txt") - | while IFS= read -r f; do
  pid=$(printf '%s\n' "$f" | sed -n 's/^kxt\([0-9][0-9]*\)\..*/\1/p')
  if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
    echo "removing /dev/shm/$f, left by the ended test process $pid"
    rm -f -- "/dev/shm/$f"
  fi
done
echo "skipped tests:"
grep '(Skipped)$' "$build/ctest.log" | sed 's/^[[:space:]]*/  /' || echo "  none"
skipped=$(grep -c '(Skipped)$' "$build/ctest.log" || true)
echo "armhf: $skipped skipped test(s)"
exit "$status"
