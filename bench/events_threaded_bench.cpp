// SPDX-License-Identifier: MIT
// The benchmarks of events_bench.cpp in a process that has started a
// thread before them, so that the std::mutex of the baselines takes its
// atomic instructions (see there).
#define KXVISA_BENCH_THREAD_STARTED 1
#include "events_bench.cpp"
