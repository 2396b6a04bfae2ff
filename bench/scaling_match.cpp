// SPDX-License-Identifier: MIT
// visaMatchRsrcExpr over a resource search:
//   BM_ScalingMatchNames/N        "?*INSTR" against a list of N resource
//                                 names (100 to 100,000) of mixed kinds;
//                                 one iteration matches the whole list
//   BM_ScalingMatchComplexity/K   expressions of K alternatives of a
//                                 "GPIB[0-9]*::<n>+::INSTR" kind, against the
//                                 same 1,000 names
// items_per_second counts matched names; the time per name is flat where the
// cost is linear in the list, as a search by the core library needs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kxvisa/rsrcexpr.h"
#include "support.h"

namespace {

constexpr ViObject kSearch = 0x1234;  // any non-zero search context

std::vector<std::string> Names(int n) {
  std::vector<std::string> names;
  names.reserve(size_t(n));
  char buf[128];
  for (int i = 0; i < n; ++i) {
    switch (i % 5) {
      case 0: snprintf(buf, sizeof buf, "GPIB%d::%d::INSTR", i % 4, i % 31); break;
      case 1: snprintf(buf, sizeof buf, "ASRL%d::INSTR", i); break;
      case 2: snprintf(buf, sizeof buf, "TCPIP0::192.168.%d.%d::inst0::INSTR", (i / 256) % 256, i % 256); break;
      case 3: snprintf(buf, sizeof buf, "USB0::0x%04X::0x%04X::SN%07d::INSTR", i % 0xFFFF, (i * 7) % 0xFFFF, i); break;
      default: snprintf(buf, sizeof buf, "TCPIP0::host%d::5025::SOCKET", i); break;
    }
    names.emplace_back(buf);
  }
  return names;
}

int64_t MatchAll(const char *expr, const std::vector<std::string> &names) {
  int64_t matched = 0;
  for (const std::string &name : names) {
    ViBoolean attr = 0;
    if (visaMatchRsrcExpr(kSearch, expr, name.c_str(), &attr) == VI_SUCCESS) ++matched;
  }
  return matched;
}

void BM_ScalingMatchNames(benchmark::State &state) {
  const std::vector<std::string> names = Names(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(MatchAll("?*INSTR", names));
  state.SetItemsProcessed(state.iterations() * int64_t(names.size()));
}
BENCHMARK(BM_ScalingMatchNames)->ArgName("names")->RangeMultiplier(10)->Range(100, 100000);

std::string Alternatives(int k) {
  std::string e = "(";
  for (int i = 0; i < k; ++i) {
    if (i) e += "|";
    e += "GPIB[0-" + std::to_string(i % 4) + "]*::" + std::to_string(i) + "+::INSTR";
  }
  return e + ")";
}

void BM_ScalingMatchComplexity(benchmark::State &state) {
  static const std::vector<std::string> names = Names(1000);
  const std::string expr = Alternatives(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(MatchAll(expr.c_str(), names));
  state.SetItemsProcessed(state.iterations() * int64_t(names.size()));
  state.counters["expr_bytes"] = double(expr.size());
}
BENCHMARK(BM_ScalingMatchComplexity)->ArgName("alternatives")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Arg(32);

}  // namespace

int main(int argc, char **argv) {
  if (!bench::Attached()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
