// Resource expression matching: visaMatchRsrcExpr over 10,000 resource
// names of mixed interfaces and case, against std::regex and PCRE2 given
// the equivalent pattern (compiled for every name, as visaMatchRsrcExpr
// does, and compiled once), and the engine on its worst patterns with and
// without the memory of inner results that bounds its work.
//
// Each benchmark processes the whole list once per iteration; the counter
// "matched" lets the results be compared between the contenders.
#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "kxvisa/rsrcexpr.h"
#include "match/regex.h"

#if KXVISA_HAVE_PCRE2
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#endif

namespace {

using kxvisa::match::RxWork;

const std::vector<std::string> &Names() {
  static const std::vector<std::string> names = [] {
    std::mt19937 rng(20261222);
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    std::vector<std::string> out;
    char buf[128];
    while (out.size() < 10000) {
      switch (pick(5)) {
        case 0: snprintf(buf, sizeof buf, "GPIB%d::%d::INSTR", pick(4), pick(31)); break;
        case 1: snprintf(buf, sizeof buf, "ASRL%d::INSTR", 1 + pick(20)); break;
        case 2:
          if (pick(2))
            snprintf(buf, sizeof buf, "TCPIP%d::192.168.%d.%d::inst%d::INSTR", pick(2), pick(256), pick(256), pick(4));
          else
            snprintf(buf, sizeof buf, "TCPIP0::10.0.%d.%d::%d::SOCKET", pick(256), pick(256), 5000 + pick(100));
          break;
        case 3:
          snprintf(buf, sizeof buf, "USB%d::0x%04X::0x%04X::SN%06d::INSTR", pick(2), pick(65536), pick(65536),
                   pick(1000000));
          break;
        default: snprintf(buf, sizeof buf, "VXI%d::%d::INSTR", pick(2), pick(256)); break;
      }
      std::string name = buf;
      for (char &c : name)
        if (pick(4) == 0) c = char(islower(static_cast<unsigned char>(c)) ? toupper(c) : tolower(c));
      out.push_back(name);
    }
    return out;
  }();
  return names;
}

struct Pattern {
  const char *name;
  const char *visa;     // resource expression
  const char *general;  // the same for std::regex and PCRE2 (whole match, case ignored)
};

const Pattern kPatterns[] = {
    {"AnyInstr", "?*INSTR", ".*INSTR"},
    {"GpibInstr", "GPIB[0-9]*::?*INSTR", "GPIB[0-9]*::.*INSTR"},
    {"GpibOrVxi", "(GPIB|VXI)?*INSTR", "(GPIB|VXI).*INSTR"},
    {"Asrl1", "ASRL1+::INSTR", "ASRL1+::INSTR"},
};

void BM_VisaMatchRsrcExpr(benchmark::State &state) {
  const Pattern &p = kPatterns[state.range(0)];
  state.SetLabel(p.visa);
  int64_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (const std::string &name : Names()) {
      ViBoolean attr;
      matched += visaMatchRsrcExpr(1, p.visa, name.c_str(), &attr) == VI_SUCCESS;
    }
    benchmark::DoNotOptimize(matched);
  }
  state.counters["matched"] = double(matched);
  state.SetItemsProcessed(state.iterations() * int64_t(Names().size()));
}

void BM_StdRegexPerName(benchmark::State &state) {
  const Pattern &p = kPatterns[state.range(0)];
  state.SetLabel(p.general);
  int64_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (const std::string &name : Names()) {
      std::regex re(p.general, std::regex::ECMAScript | std::regex::icase);
      matched += std::regex_match(name, re);
    }
    benchmark::DoNotOptimize(matched);
  }
  state.counters["matched"] = double(matched);
  state.SetItemsProcessed(state.iterations() * int64_t(Names().size()));
}

#if KXVISA_HAVE_PCRE2
pcre2_code *Pcre2Compile(const char *pattern) {
  int error;
  PCRE2_SIZE offset;
  return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                       PCRE2_CASELESS | PCRE2_ANCHORED | PCRE2_ENDANCHORED, &error, &offset, nullptr);
}

bool Pcre2Matches(pcre2_code *code, pcre2_match_data *data, const std::string &name) {
  return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, data, nullptr) >= 0;
}

void BM_Pcre2PerName(benchmark::State &state) {
  const Pattern &p = kPatterns[state.range(0)];
  state.SetLabel(p.general);
  int64_t matched = 0;
  pcre2_match_data *data = pcre2_match_data_create(4, nullptr);
  for (auto _ : state) {
    matched = 0;
    for (const std::string &name : Names()) {
      pcre2_code *code = Pcre2Compile(p.general);
      matched += Pcre2Matches(code, data, name);
      pcre2_code_free(code);
    }
    benchmark::DoNotOptimize(matched);
  }
  pcre2_match_data_free(data);
  state.counters["matched"] = double(matched);
  state.SetItemsProcessed(state.iterations() * int64_t(Names().size()));
}

void BM_Pcre2Once(benchmark::State &state) {
  const Pattern &p = kPatterns[state.range(0)];
  state.SetLabel(p.general);
  int64_t matched = 0;
  pcre2_code *code = Pcre2Compile(p.general);
  pcre2_match_data *data = pcre2_match_data_create_from_pattern(code, nullptr);
  for (auto _ : state) {
    matched = 0;
    for (const std::string &name : Names()) matched += Pcre2Matches(code, data, name);
    benchmark::DoNotOptimize(matched);
  }
  pcre2_match_data_free(data);
  pcre2_code_free(code);
  state.counters["matched"] = double(matched);
  state.SetItemsProcessed(state.iterations() * int64_t(Names().size()));
}
#endif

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

void PatternArgs(benchmark::internal::Benchmark *b) {
  for (int i = 0; i < int(std::size(kPatterns)); ++i) b->Arg(i);
}

void WorstArgs(benchmark::internal::Benchmark *b, std::initializer_list<int> lengths) {
  for (int i = 0; i < int(std::size(kWorst)); ++i)
    for (int n : lengths) b->Args({i, n});
}

}  // namespace

BENCHMARK(BM_VisaMatchRsrcExpr)->Apply(PatternArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdRegexPerName)->Apply(PatternArgs)->Unit(benchmark::kMillisecond);
#if KXVISA_HAVE_PCRE2
BENCHMARK(BM_Pcre2PerName)->Apply(PatternArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pcre2Once)->Apply(PatternArgs)->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(BM_WorstBounded)
    ->Apply([](benchmark::internal::Benchmark *b) { WorstArgs(b, {8, 12, 16, 64, 250}); })
    ->Unit(benchmark::kMicrosecond);
// The unbounded search grows exponentially with the length: short texts.
BENCHMARK(BM_WorstPlain)
    ->Apply([](benchmark::internal::Benchmark *b) { WorstArgs(b, {8, 12, 16}); })
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
