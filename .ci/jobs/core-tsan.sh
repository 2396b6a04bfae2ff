#!/usr/bin/env bash
# ThreadSanitizer build of the semaphore, object-list, lifetime and platform
# suites (the code that threads race through). Tests of mutexes held by
# other processes or abandoned by dead owners skip themselves there:
# ThreadSanitizer cannot follow those.
set -euo pipefail
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKXVISA_SANITIZE=thread
cmake --build build-tsan
ctest --test-dir build-tsan --output-on-failure -j"$(nproc)" -R '^(sem|objects|lifetime|platform)\.'
