// SPDX-License-Identifier: MIT
// Configuration benchmarks, each against its baseline in the same run:
//   IniLoadByQuery    vs InihLoad   loading 200 sections x 50 keys: queries
//                                   of two files of that text in turn, so
//                                   that every query discards the cached
//                                   store and loads the other file (the
//                                   query, its stat() and the lookup are
//                                   included; inih only parses)
//   CachedGetIniLong  vs Stat       a cached query of an unchanged file
// The cost of loading over the file's size is a curve of
// internal_scaling_config.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kxvisa/config.h"
#include "support.h"

#ifdef KXVISA_HAVE_INIH
#include <ini.h>
#endif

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

// A copy of the big file under a second name.
const std::string &BigFileCopy() {
  static const std::string path = [] {
    FILE *f = fopen(BigFile().c_str(), "rb");
    if (!f) abort();
    std::string text;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    fclose(f);
    return WriteFile("big-copy.ini", text);
  }();
  return path;
}

void IniLoadByQuery(benchmark::State &state) {
  const char *paths[] = {BigFile().c_str(), BigFileCopy().c_str()};
  int which = 0;
  for (auto _ : state) {
    if (visaGetIniLong(paths[which], "Section0", "Key0", -1, nullptr) != 0) {
      state.SkipWithError("load failed");
      break;
    }
    which ^= 1;
  }
}
BENCHMARK(IniLoadByQuery);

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
  if (!bench::Attached()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  unlink(BigFileCopy().c_str());  // made from the big file: first
  unlink(BigFile().c_str());
  unlink(SmallFile().c_str());
  return 0;
}
