#!/usr/bin/env bash
# Runs the lock soak (peer processes locking, unlocking and passing the
# gate at random, with and without a process killed mid-run) for longer
# than the test suite does, three times over, on the native build.
# KXVISA_SOAK_SECONDS sets the length of each run (default 10 s).
set -euo pipefail
export KXVISA_SOAK_SECONDS=${KXVISA_SOAK_SECONDS:-10}
ctest --test-dir build -R '^lock\.Soak\.' --repeat until-fail:3 --output-on-failure
