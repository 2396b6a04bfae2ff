#!/usr/bin/env bash
# Builds the threaded suites (semaphores, events) under ThreadSanitizer in
# build-tsan and runs them.
set -euo pipefail
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKXVISA_SANITIZE=thread
targets=()
for dir in sem events; do
  [ -d "tests/$dir" ] && targets+=("kxvisa_${dir}_tests")
done
cmake --build build-tsan --target "${targets[@]}"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan -R '^(sem|events)\.' --output-on-failure -j"$(nproc)"
