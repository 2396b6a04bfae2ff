// SPDX-License-Identifier: MIT
// Times two exchanges against each other in one benchmark.
#ifndef KXVISA_BENCH_CORE_TURNS_H
#define KXVISA_BENCH_CORE_TURNS_H

#include <benchmark/benchmark.h>
#include <time.h>

namespace kxvisa::bench {

// Every iteration makes both exchanges, one after the other (in turns
// first), and times each: the benchmark's time is ours, the counter
// baseline_ns the baseline's, so that the two see the same spells of load
// and the same placement of the processes on the CPUs (which, on a loaded
// machine, changes a round trip's time several-fold from one spell to the
// next). The benchmark must be registered with UseManualTime().
template <class Ours, class Baseline>
void TimeInTurns(benchmark::State &state, Ours &ours, Baseline &baseline) {
  auto seconds = [](const timespec &a, const timespec &b) {
    return double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) * 1e-9;
  };
  timespec t0, t1, t2;
  bool oursFirst = false;
  double baselineTotal = 0;
  for (auto _ : state) {
    oursFirst = !oursFirst;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    if (oursFirst) ours.Query(); else baseline.Query();
    clock_gettime(CLOCK_MONOTONIC, &t1);
    if (oursFirst) baseline.Query(); else ours.Query();
    clock_gettime(CLOCK_MONOTONIC, &t2);
    double first = seconds(t0, t1), second = seconds(t1, t2);
    baselineTotal += oursFirst ? second : first;
    state.SetIterationTime(oursFirst ? first : second);
  }
  state.counters["baseline_ns"] = benchmark::Counter(baselineTotal * 1e9, benchmark::Counter::kAvgIterations);
}

}  // namespace kxvisa::bench

#endif
