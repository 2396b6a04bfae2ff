#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Reliability tests in their short forms, under the ASan+UBSan build that
# .ci/run has made (build-asan): fault sweeps (the leak checker watches
# every failed call), the attach/detach storm with random kills, the
# isolation between users and the whole-system soak; then prints their
# figures. Creates the user that the isolation test runs its peer as, when
# it is missing and we are root.
set -euo pipefail
other=${KXVISA_OTHER_USER:-kxvisa-other}
if [ "$(id -u)" = 0 ] && ! id "$other" >/dev/null 2>&1; then
  useradd --system --no-create-home --shell /usr/sbin/nologin "$other" \
    || echo "reliability: could not create user $other; the isolation test will skip"
fi
build=build-asan
if [ ! -x "$build/tests/kxvisa_reliability_tests" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKXVISA_SANITIZE=address
  cmake --build "$build"
fi
export KXVISA_OTHER_USER="$other"
export KXVISA_STORM_MS=${KXVISA_STORM_MS:-3000}
export KXVISA_SOAK_SECONDS=${KXVISA_SOAK_SECONDS:-5}
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
log=$build/reliability.log
status=0
ctest --test-dir "$build" -R '^reliability\.' -V -j"$(nproc)" >"$log" 2>&1 || status=$?
grep -E '\[ (sweep|storm|soak|crash) ' "$log" | sed -E 's/^[0-9]+: //' || true
if [ "$status" != 0 ]; then
  echo "reliability: failures; the whole output is in $log"
  grep -E -A15 'Failure|ERROR: |runtime error' "$log" | head -200 || true
fi
tail -n 3 "$log"
exit "$status"
