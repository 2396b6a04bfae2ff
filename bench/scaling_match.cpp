// SPDX-License-Identifier: MIT
// visaMatchRsrcExpr over a resource search:
//   BM_ScalingMatchNames/N        "?*INSTR" against a list of N resource
//                                 names (100 to 100,000) of mixed kinds;
//                                 one iteration matches the whole list
//   BM_ScalingMatchComplexity/K   expressions of K alternatives of a
//                                 "GPIB[0-9]*::<n>+::INSTR" kind, against the
//                                 same 1,000 names (more of the GPIB names
//                                 reach an alternative as K grows: 39 of
//                                 them match with 8, 123 with 32)
//   BM_ScalingMatchUnreached/K    the same with numbers from 100 on, which
//                                 no name reaches, so that what grows is
//                                 the number of alternatives alone
//   BM_ScalingPcre2*/K            both with PCRE2 (compiled once), for the
//                                 growth that the workload itself brings
// items_per_second counts matched names; the time per name is flat where the
// cost is linear in the list, as a search by the core library needs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kxvisa/rsrcexpr.h"
#include "support.h"

#if KXVISA_HAVE_PCRE2
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#endif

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
      case 2: snprintf(buf, sizeof buf, "TCPIP0::127.0.%d.%d::inst0::INSTR", (i / 256) % 256, i % 256); break;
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

std::string Alternatives(int k, int firstNumber = 0) {
  std::string e = "(";
  for (int i = 0; i < k; ++i) {
    if (i) e += "|";
    e += "GPIB[0-" + std::to_string(i % 4) + "]*::" + std::to_string(firstNumber + i) + "+::INSTR";
  }
  return e + ")";
}

void BM_ScalingMatchComplexity(benchmark::State &state) {
  static const std::vector<std::string> names = Names(1000);
  const std::string expr = Alternatives(int(state.range(0)));
  int64_t matched = 0;
  for (auto _ : state) benchmark::DoNotOptimize(matched = MatchAll(expr.c_str(), names));
  state.SetItemsProcessed(state.iterations() * int64_t(names.size()));
  state.counters["expr_bytes"] = double(expr.size());
  state.counters["matched"] = double(matched);
}
BENCHMARK(BM_ScalingMatchComplexity)->ArgName("alternatives")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Arg(32);

void BM_ScalingMatchUnreached(benchmark::State &state) {
  static const std::vector<std::string> names = Names(1000);
  const std::string expr = Alternatives(int(state.range(0)), 100);
  int64_t matched = 0;
  for (auto _ : state) benchmark::DoNotOptimize(matched = MatchAll(expr.c_str(), names));
  state.SetItemsProcessed(state.iterations() * int64_t(names.size()));
  state.counters["matched"] = double(matched);
}
BENCHMARK(BM_ScalingMatchUnreached)->ArgName("alternatives")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Arg(32);

#if KXVISA_HAVE_PCRE2
// The same alternatives as one PCRE2 pattern, anchored at both ends and
// caseless, as visaMatchRsrcExpr matches them.
void Pcre2Alternatives(benchmark::State &state, int firstNumber) {
  static const std::vector<std::string> names = Names(1000);
  std::string pattern = Alternatives(int(state.range(0)), firstNumber);
  int error;
  PCRE2_SIZE offset;
  pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), PCRE2_ZERO_TERMINATED,
                                   PCRE2_CASELESS | PCRE2_ANCHORED | PCRE2_ENDANCHORED, &error, &offset, nullptr);
  if (!code) {
    state.SkipWithError("pcre2_compile failed");
    return;
  }
  pcre2_match_data *data = pcre2_match_data_create_from_pattern(code, nullptr);
  int64_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (const std::string &name : names)
      matched += pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, data, nullptr) >= 0;
    benchmark::DoNotOptimize(matched);
  }
  pcre2_match_data_free(data);
  pcre2_code_free(code);
  state.SetItemsProcessed(state.iterations() * int64_t(names.size()));
  state.counters["matched"] = double(matched);
}
void BM_ScalingPcre2Complexity(benchmark::State &state) { Pcre2Alternatives(state, 0); }
void BM_ScalingPcre2Unreached(benchmark::State &state) { Pcre2Alternatives(state, 100); }
BENCHMARK(BM_ScalingPcre2Complexity)->ArgName("alternatives")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Arg(32);
BENCHMARK(BM_ScalingPcre2Unreached)->ArgName("alternatives")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Arg(32);
#endif

}  // namespace

int main(int argc, char **argv) {
  if (!bench::Attached()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
