// Configuration benchmarks, each against its baseline in the same run:
//   IniStoreLoad      vs InihLoad   loading 200 sections x 50 keys
//   CachedGetIniLong  vs Stat       a cached query of an unchanged file
//   IniStoreLoadOneSection/N        one section of N keys: shows the cost
//                                   of the one-slot growth of the key list
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config/ini_store.h"
#include "kxvisa/config.h"

#ifdef KXVISA_HAVE_INIH
#include <ini.h>
#endif

using namespace kxvisa::config;

namespace {

std::string WriteFile(const std::string &name, const std::string &text) {
  std::string path = "/tmp/kxvisa-bench-" + std::to_string(getpid()) + "-" + name;
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) abort();
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  return path;
}

const std::string &BigFile() {
  static const std::string path = [] {
    std::string text;
    for (int s = 0; s < 200; ++s) {
      text += "[Section" + std::to_string(s) + "]\r\n";
      for (int k = 0; k < 50; ++k)
        text += "Key" + std::to_string(k) + " = value " + std::to_string(s * 50 + k) + "\r\n";
    }
    return WriteFile("big.ini", text);
  }();
  return path;
}

const std::string &SmallFile() {
  static const std::string path = WriteFile("visaconf.ini",
                                            "[VISA-CONFIG]\r\nSharedMemSize=196608\r\nMaxNumResources=256\r\n"
                                            "NumSystemSems=512\r\nNumProcessSems=256\r\nMinAsyncCount=512\r\n");
  return path;
}

void IniStoreLoad(benchmark::State &state) {
  const std::string &path = BigFile();
  for (auto _ : state) {
    IniFile *store = IniCreate();
    IniSetOptions(store, 0, kIniDoubleQuotes | kIniSingleQuotes);
    if (IniLoad(store, path.c_str()) != kIniLoaded) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(store);
    IniDestroy(store);
  }
}
BENCHMARK(IniStoreLoad);

#ifdef KXVISA_HAVE_INIH
struct Entry {
  std::string section, name, value;
};

int AddEntry(void *user, const char *section, const char *name, const char *value) {
  static_cast<std::vector<Entry> *>(user)->push_back(Entry{section, name, value});
  return 1;
}

void InihLoad(benchmark::State &state) {
  const std::string &path = BigFile();
  for (auto _ : state) {
    std::vector<Entry> entries;
    if (ini_parse(path.c_str(), AddEntry, &entries) != 0) state.SkipWithError("inih failed");
    benchmark::DoNotOptimize(entries.data());
  }
}
BENCHMARK(InihLoad);
#endif

void IniStoreLoadOneSection(benchmark::State &state) {
  std::string text = "[S]\n";
  for (int64_t k = 0; k < state.range(0); ++k) text += "Key" + std::to_string(k) + "=v\n";
  std::string path = WriteFile("one-" + std::to_string(state.range(0)) + ".ini", text);
  for (auto _ : state) {
    IniFile *store = IniCreate();
    IniLoad(store, path.c_str());
    IniDestroy(store);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  unlink(path.c_str());
}
BENCHMARK(IniStoreLoadOneSection)->Arg(1000)->Arg(10000)->Arg(100000);

void CachedGetIniLong(benchmark::State &state) {
  const std::string &path = state.range(0) ? BigFile() : SmallFile();
  const char *section = state.range(0) ? "Section199" : "VISA-CONFIG";
  const char *key = state.range(0) ? "Key49" : "MinAsyncCount";
  visaGetIniLong(path.c_str(), section, key, 0, nullptr);  // loads once
  for (auto _ : state) benchmark::DoNotOptimize(visaGetIniLong(path.c_str(), section, key, 0, nullptr));
}
// 0: a visaconf.ini of five keys; 1: the last key of the 10,000-key file.
BENCHMARK(CachedGetIniLong)->Arg(0)->Arg(1);

void Stat(benchmark::State &state) {
  const std::string &path = state.range(0) ? BigFile() : SmallFile();
  struct stat st;
  for (auto _ : state) benchmark::DoNotOptimize(stat(path.c_str(), &st));
}
BENCHMARK(Stat)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink(BigFile().c_str());
  unlink(SmallFile().c_str());
  return 0;
}
