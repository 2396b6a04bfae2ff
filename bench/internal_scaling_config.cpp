// SPDX-License-Identifier: MIT
// INI load time over the size of the file:
//   BM_ScalingIniOneSection/keys     all keys in one section
//   BM_ScalingIniSections/keys       ten keys per section
//   BM_ScalingInihSections/keys      the same files through inih, whose
//                                    callback appends to a vector (reference)
// keys runs from 1,000 to 100,000; items_per_second counts keys, so a load
// that is linear in the file keeps it flat.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "config/ini_store.h"

#ifdef KXVISA_HAVE_INIH
#include <ini.h>
#endif

using namespace kxvisa::config;

namespace {

constexpr int kKeysPerSection = 10;

// The file of `keys` keys, written once per shape and size; removed at exit.
const std::string &File(int keys, bool sections) {
  static std::map<std::pair<int, bool>, std::string> files;
  std::string &path = files[{keys, sections}];
  if (!path.empty()) return path;
  std::string text = sections ? "" : "[Section]\r\n";
  for (int k = 0; k < keys; ++k) {
    if (sections && k % kKeysPerSection == 0) text += "[Section" + std::to_string(k / kKeysPerSection) + "]\r\n";
    text += "Key" + std::to_string(k) + " = value " + std::to_string(k) + "\r\n";
  }
  path = "/tmp/kxvisa-scaling-" + std::to_string(getpid()) + "-" + std::to_string(keys) + (sections ? "s" : "o") + ".ini";
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) abort();
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  static bool registered = false;
  if (!registered) {
    registered = true;
    atexit([] {
      for (auto &entry : files) unlink(entry.second.c_str());
    });
  }
  return path;
}

void Load(benchmark::State &state, bool sections) {
  const std::string &path = File(int(state.range(0)), sections);
  for (auto _ : state) {
    IniFile *store = IniCreate();
    IniSetOptions(store, 0, kIniDoubleQuotes | kIniSingleQuotes);
    if (IniLoad(store, path.c_str()) != kIniLoaded) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(store);
    IniDestroy(store);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ScalingIniOneSection(benchmark::State &state) { Load(state, false); }
void BM_ScalingIniSections(benchmark::State &state) { Load(state, true); }

void Sizes(benchmark::internal::Benchmark *b) {
  b->ArgName("keys");
  for (int keys : {1000, 3000, 10000, 30000, 100000}) b->Arg(keys);
  b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_ScalingIniOneSection)->Apply(Sizes);
BENCHMARK(BM_ScalingIniSections)->Apply(Sizes);

#ifdef KXVISA_HAVE_INIH
struct Entry {
  std::string section, name, value;
};

int AddEntry(void *user, const char *section, const char *name, const char *value) {
  static_cast<std::vector<Entry> *>(user)->push_back(Entry{section, name, value});
  return 1;
}

void BM_ScalingInihSections(benchmark::State &state) {
  const std::string &path = File(int(state.range(0)), true);
  for (auto _ : state) {
    std::vector<Entry> entries;
    if (ini_parse(path.c_str(), AddEntry, &entries) != 0) state.SkipWithError("inih failed");
    benchmark::DoNotOptimize(entries.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ScalingInihSections)->Apply(Sizes);
#endif

}  // namespace

BENCHMARK_MAIN();
