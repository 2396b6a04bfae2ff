// SPDX-License-Identifier: MIT
// The engine on its worst patterns (nested repetitions against a name that
// almost matches), with the memory of inner results that bounds its work
// (the library's mode) and without it (every step recomputed, as the bare
// algorithm does). The engine's search has no export of its own, so this
// program links the object code.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>

#include "match/regex.h"

namespace {

using kxvisa::match::RxWork;

// Worst cases: nested repetitions against a name that almost matches
// (range(1) letters 'a' then "!"; the match is the a's), forward search with the longest flag as
// visaMatchRsrcExpr asks for it. Bounded (the library's mode) and Plain
// (every step recomputed, as the bare algorithm does).
const char *const kWorst[] = {"((a*)*)*", "((a|a)*)*", "((a*)(a*))*", "(((a)*)*)*", "((((a)*)*)*)*"};

void Worst(benchmark::State &state, RxWork work) {
  const char *pattern = kWorst[state.range(0)];
  std::string text(size_t(state.range(1)), 'a');
  text += "!";
  state.SetLabel(pattern);
  int32_t found = 0, start, length;
  int status = 0;
  for (auto _ : state) {
    status = kxvisa::match::RegexSearch(pattern, 0, text.data(), int32_t(text.size()), 1, 1, &found, &start,
                                        &length, work);
    benchmark::DoNotOptimize(found);
  }
  state.counters["found"] = found;
  state.counters["status"] = status;
}

void BM_WorstBounded(benchmark::State &state) { Worst(state, RxWork::kRemember); }
void BM_WorstPlain(benchmark::State &state) { Worst(state, RxWork::kPlain); }

void WorstArgs(benchmark::internal::Benchmark *b, std::initializer_list<int> lengths) {
  for (int i = 0; i < int(std::size(kWorst)); ++i)
    for (int n : lengths) b->Args({i, n});
}

}  // namespace

BENCHMARK(BM_WorstBounded)
    ->Apply([](benchmark::internal::Benchmark *b) { WorstArgs(b, {8, 12, 16, 64, 250}); })
    ->Unit(benchmark::kMicrosecond);
// The unbounded search grows exponentially with the length: short texts.
BENCHMARK(BM_WorstPlain)
    ->Apply([](benchmark::internal::Benchmark *b) { WorstArgs(b, {8, 12, 16}); })
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
