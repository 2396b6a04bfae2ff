#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds every fuzz target with clang and runs each for a while (60 s by
# default, KXVISA_FUZZ_SECONDS to change), all at once, from its seed corpus.
set -euo pipefail
seconds=${KXVISA_FUZZ_SECONDS:-60}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKXVISA_SANITIZE=fuzzer -DKXVISA_BUILD_FUZZ=ON -DKXVISA_BUILD_TESTS=OFF
cmake --build build-fuzz
pids=()
for bin in build-fuzz/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin"); name=${name#fuzz_}
  work=build-fuzz/corpus-$name; mkdir -p "$work"
  seeds=fuzz/corpus/$name; [ -d "$seeds" ] || seeds=
  ( "$bin" -max_total_time="$seconds" -timeout=1 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/$name-" "$work" $seeds >"build-fuzz/$name.log" 2>&1 \
    && echo "fuzz $name: clean" ) || { echo "fuzz $name: FAILED"; tail -40 "build-fuzz/$name.log"; exit 1; } &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
