#!/usr/bin/env bash
# ThreadSanitizer build of the suites that threads race through: platform
# kernel objects, semaphores, object lists, lifetime and events. Tests of
# mutexes held by other processes or abandoned by dead owners skip
# themselves there: ThreadSanitizer cannot follow those.
set -euo pipefail
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKXVISA_SANITIZE=thread
# Only what these suites need; the test programs find the tool and the
# shared library in the build too.
cmake --build build-tsan --target kxvisasvc kxvisa_peer kxvisa \
  kxvisa_sem_tests kxvisa_objects_tests kxvisa_lifetime_tests kxvisa_platform_tests kxvisa_events_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j"$(nproc)" -R '^(sem|objects|lifetime|platform|events)\.'
