#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# ThreadSanitizer build of the suites that threads race through: platform
# kernel objects, semaphores, object lists, the shared section, lifetime
# and events, and the
# core library's handle table under threads that open, use and close
# sessions at once. Tests of
# mutexes held by other processes or abandoned by dead owners skip
# themselves there: ThreadSanitizer cannot follow those.
set -euo pipefail
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKXVISA_SANITIZE=thread
# Only what these suites need; the test programs find the tool and the
# shared library in the build too.
cmake --build build-tsan --target kxvisasvc kxvisa_peer kxvisa \
  kxvisa_sem_tests kxvisa_objects_tests kxvisa_section_tests kxvisa_lifetime_tests kxvisa_platform_tests kxvisa_events_tests \
  kxvisa_core_tests kxvisa_core_peer kxvisa_tcpip_socket \
  kxvisa_asrl_tests kxvisa_asrl_core_tests kxvisa_asrl kxvisa-instsim kxvisa_hislip kxvisa_hislip_tests \
  kxvisa_vxi11_tests kxvisa_vxi11
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j"$(nproc)" -R '^(sem|objects|section|lifetime|platform|events)\.'
# The core's lock tests meet the resource mutexes, which ThreadSanitizer
# cannot follow; the rest of the core suite runs here.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j"$(nproc)" -R '^core\.(HandleTest|FindTest|ParseTest|Headers|StatusDesc|ApiTest|EventsTest|HandlerTest|RobustnessTest)\.'
# The serial passport: its device layer from several threads, and sessions
# through the core with the simulator on a pseudo-terminal (without the
# lock test, which meets the resource mutexes).
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j"$(nproc)" -R '^(asrl\.|asrl_core\.AsrlSession\.)'
# HiSLIP: the client from several threads and the simulator's server thread
# (the simulator is built with ThreadSanitizer too), and sessions through
# the core, without the tests that take locks (they meet the resource
# mutexes).
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j"$(nproc)" \
    -R '^(hislip\.|core\.HislipTest\.)' -E 'DeviceLock|Attributes'
# The VXI-11 passport: links whose calls, aborts and interrupt channel
# run on several threads, against the simulator's server thread.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan --output-on-failure -j"$(nproc)" -R '^vxi11\.'
