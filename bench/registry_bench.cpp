// SPDX-License-Identifier: MIT
// Operation names by code: kxvisaLookupOperName over every known code (and a
// few unknown ones) against the obvious alternative, a std::unordered_map
// from code to name followed by the same copy into the caller's buffer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <unordered_map>
#include <vector>

#include "kxvisa/registry.h"
#include "support.h"

namespace {

// Expands the operation table into one identifier per row, with the code in the upper 16 bits and
// 1 in the lower: code 0x1234 would give 0x12340001. The unknown codes follow at the end.
std::vector<ViUInt32> Identifiers() {
  std::vector<ViUInt32> ids;
#define KXVISA_ID_(code, name, ...) ids.push_back((ViUInt32(code) << 16) | 0x0001u);
#define KXVISA_CODE_ID_(code, name) KXVISA_ID_(code, name, 0)
  KXVISA_OPERATION_TABLE(KXVISA_ID_, KXVISA_CODE_ID_, KXVISA_IGNORE_ROW_)
#undef KXVISA_ID_
#undef KXVISA_CODE_ID_
  // One unknown code in every ten lookups.
  for (ViUInt32 unknown : {0x00000000u, 0x04000000u, 0x05250000u, 0x08010000u, 0x63FF0000u, 0xFFFF0000u,
                           0x010A0000u, 0x0A070000u, 0x07050000u, 0x64010000u})
    ids.push_back(unknown);
  return ids;
}

// Built on the first call and never freed, so the reference stays valid until exit. The names are
// string literals joined at compile time: a row named Open would give "viOpen". If a code occurred
// twice, emplace would keep the first name.
const std::unordered_map<ViUInt16, const char *> &Map() {
  static const auto *map = [] {
    auto *m = new std::unordered_map<ViUInt16, const char *>;
#define KXVISA_ENTRY_(code, name, ...) m->emplace(ViUInt16(code), "vi" #name);
#define KXVISA_CODE_ENTRY_(code, name) KXVISA_ENTRY_(code, name, 0)
    KXVISA_OPERATION_TABLE(KXVISA_ENTRY_, KXVISA_CODE_ENTRY_, KXVISA_IGNORE_ROW_)
#undef KXVISA_ENTRY_
#undef KXVISA_CODE_ENTRY_
    return m;
  }();
  return *map;
}

// The caller's buffer must hold the longest name with its terminator, and at least 20 bytes for
// the unknown case: 19 characters and the zero.
ViStatus MapLookup(ViUInt32 id, char *name) {
  const auto &map = Map();
  auto it = map.find(KXVISA_OPER_CODE(id));
  if (it == map.end()) {
    std::memcpy(name, "<unknown operation>", 20);
    return VI_WARN_UNKNOWN_STATUS;
  }
  std::memcpy(name, it->second, std::strlen(it->second) + 1);
  return VI_SUCCESS;
}

void BM_LookupOperName(benchmark::State &state) {
  const std::vector<ViUInt32> ids = Identifiers();
  char name[21];
  for (auto _ : state) {
    for (ViUInt32 id : ids) {
      benchmark::DoNotOptimize(kxvisaLookupOperName(id, name));
      // DoNotOptimize covers just the returned status; this barrier is there for the name written
      // to memory.
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(ids.size()));
}
BENCHMARK(BM_LookupOperName);

void BM_BaselineUnorderedMap(benchmark::State &state) {
  const std::vector<ViUInt32> ids = Identifiers();
  char name[21];
  // Builds the map before timing starts, so that the first iteration doesn't pay for it.
  Map();
  for (auto _ : state) {
    for (ViUInt32 id : ids) {
      benchmark::DoNotOptimize(MapLookup(id, name));
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(ids.size()));
}
BENCHMARK(BM_BaselineUnorderedMap);

}  // namespace

int main(int argc, char **argv) {
  if (!bench::Attached()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
