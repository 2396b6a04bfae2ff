// SPDX-License-Identifier: MIT
// Resource expression matching: visaMatchRsrcExpr over 10,000 resource
// names of mixed interfaces and case, against std::regex and PCRE2 given
// the equivalent pattern. The baselines that a caller would pick compile
// the pattern once for the whole list (BM_StdRegexOnce, BM_Pcre2Once);
// secondary rows compile it again for every name (BM_StdRegexPerName,
// BM_Pcre2PerName), which shows what compiling costs those libraries.
// visaMatchRsrcExpr is called once per name with the expression text, as
// the core library calls it during a search.
//
// Each benchmark processes the whole list once per iteration; the counter
// "matched" lets the results be compared between the contenders. The
// engine's worst patterns are in internal_match_worst.
#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdio>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "kxvisa/rsrcexpr.h"
#include "support.h"

#if KXVISA_HAVE_PCRE2
// Has to be set before pcre2.h is included: 8 maps generic names such as pcre2_compile to the
// functions for 8-bit code units, which suit std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#endif

namespace {

// Builds the list once, on the first call, and hands out the same reference afterwards, so the
// matched counters refer to the same names. The fixed seed repeats the list from run to run of one
// build. Duplicates are not filtered out.
const std::vector<std::string> &Names() {
  static const std::vector<std::string> names = [] {
    std::mt19937 rng(20261222);
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    std::vector<std::string> out;
    char buf[128];
    while (out.size() < 10000) {
      switch (pick(5)) {
        case 0: snprintf(buf, sizeof buf, "GPIB%d::%d::INSTR", pick(4), pick(31)); break;
        // Numbers 1 to 20, of which the Asrl1 pattern accepts two, 1 and 11: ASRL10 fails because
        // the colons must follow the run of 1s directly.
        case 1: snprintf(buf, sizeof buf, "ASRL%d::INSTR", 1 + pick(20)); break;
        case 2:
          // Half of these names end in SOCKET, which none of the patterns accepts: about a tenth
          // of the list (1/5 times 1/2), or 1,000 names for AnyInstr to reject.
          if (pick(2))
            snprintf(buf, sizeof buf, "TCPIP%d::127.0.%d.%d::inst%d::INSTR", pick(2), pick(256), pick(256), pick(4));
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

// Both expressions of a row have to accept the same names, or the matched counters of the
// contenders can't be compared.
struct Pattern {
  const char *name;
  const char *visa;     // resource expression
  const char *general;  // the same for std::regex and PCRE2 (whole match, case ignored)
};

// In a resource expression ? stands for any one character, so ?* becomes .* in the general form;
// classes, groups and + are written alike in both.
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
    // Reset on each pass, so the counter reports the matches of one pass and doesn't grow with the
    // iteration count.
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

void BM_StdRegexOnce(benchmark::State &state) {
  const Pattern &p = kPatterns[state.range(0)];
  state.SetLabel(p.general);
  int64_t matched = 0;
  // Compiled ahead of the timed loop, which leaves compilation out of the measurement.
  const std::regex re(p.general, std::regex::ECMAScript | std::regex::icase);
  for (auto _ : state) {
    matched = 0;
    for (const std::string &name : Names()) matched += std::regex_match(name, re);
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
// The two anchor options make a match cover the whole name, as regex_match does; without them
// .*INSTR would also accept a name with more text after INSTR. The caller frees the returned code;
// a pattern that doesn't compile gives null.
pcre2_code *Pcre2Compile(const char *pattern) {
  int error;
  PCRE2_SIZE offset;
  return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                       PCRE2_CASELESS | PCRE2_ANCHORED | PCRE2_ENDANCHORED, &error, &offset, nullptr);
}

bool Pcre2Matches(pcre2_code *code, pcre2_match_data *data, const std::string &name) {
  // pcre2_match returns a negative number for no match or an error, but 0 for a match whose groups
  // didn't all fit into the match data, so 0 counts as a match too.
  return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, data, nullptr) >= 0;
}

void BM_Pcre2PerName(benchmark::State &state) {
  const Pattern &p = kPatterns[state.range(0)];
  state.SetLabel(p.general);
  int64_t matched = 0;
  // No compiled code exists yet to take the size from. Four offset pairs are enough:
  // (GPIB|VXI).*INSTR needs two, for the whole match and its group.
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

// Registers one run per row; the argument is the index that the benchmarks read back through
// range(0).
void PatternArgs(benchmark::internal::Benchmark *b) {
  for (int i = 0; i < int(std::size(kPatterns)); ++i) b->Arg(i);
}

}  // namespace

BENCHMARK(BM_VisaMatchRsrcExpr)->Apply(PatternArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdRegexOnce)->Apply(PatternArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdRegexPerName)->Apply(PatternArgs)->Unit(benchmark::kMillisecond);
#if KXVISA_HAVE_PCRE2
BENCHMARK(BM_Pcre2PerName)->Apply(PatternArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pcre2Once)->Apply(PatternArgs)->Unit(benchmark::kMillisecond);
#endif
int main(int argc, char **argv) {
  if (!bench::Attached()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
