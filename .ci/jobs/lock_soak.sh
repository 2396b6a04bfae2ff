#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the lock soak (peer processes locking, unlocking and passing the
# gate at random, with and without processes killed mid-run) and the
# record races (processes creating, opening and closing one resource at
# the same moment) for longer than the test suite does, three times over,
# on the native build, beside a CPU hog: one busy process per processor,
# so that processes are preempted inside their short critical sections.
# KXVISA_SOAK_SECONDS sets the length of each soak run (default 10 s).
set -euo pipefail
export KXVISA_SOAK_SECONDS=${KXVISA_SOAK_SECONDS:-10}
export KXVISA_RACE_ROUNDS=${KXVISA_RACE_ROUNDS:-1000}
export KXVISA_CHURN_PROCESSES=${KXVISA_CHURN_PROCESSES:-200}
export KXVISA_CHURN_SECONDS=${KXVISA_CHURN_SECONDS:-5}

hogs=()
stop_hogs() { for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap stop_hogs EXIT
for _ in $(seq "$(nproc)"); do
  bash -c 'while :; do :; done' &
  hogs+=("$!")
done

ctest --test-dir build -R '^(lock\.Soak|objects\.RecordRace)\.' --repeat until-fail:3 --output-on-failure -V
