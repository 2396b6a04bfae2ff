// SPDX-License-Identifier: MIT
// Costs that grow with what is already allocated (both tables are scanned
// linearly by design):
//   BM_ScalingAllocSharedFind/blocks       visaAllocShared finding the newest
//                                          of `blocks` named blocks
//   BM_ScalingSemAlloc/present/system      system 0: visaSemAlloc + visaSemFree
//                                          of a new process semaphore with
//                                          `present` others in use; system 1:
//                                          visaSemAlloc of the newest of
//                                          `present` system semaphores (they
//                                          cannot be freed, so a new name
//                                          would stay behind)
// Blocks cannot be freed and the semaphores are kept, so the sweeps run in
// ascending order and only add what the next size needs. The library is
// attached in a private namespace with an installation of its own whose
// section and tables are large enough for the biggest size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "kxvisa/sem.h"
#include "kxvisa/shared.h"
#define KXVISA_BENCH_PRE_ATTACH PreAttach
#include "support.h"

namespace {

constexpr int kMaxCount = 1024;

// The installation, made before the library attaches at load (see
// support.h: C library calls only). Its directory holds registry.ini.
bool Install(char *registry, size_t size) {
  char dir[64];
  snprintf(dir, sizeof dir, "/tmp/kxvisa-scaling-XXXXXX");
  if (!mkdtemp(dir)) abort();
  char path[160];
  snprintf(path, sizeof path, "%s/WinCE", dir);
  mkdir(path, 0700);
  snprintf(path, sizeof path, "%s/WinCE/KXvisa", dir);
  mkdir(path, 0700);
  snprintf(path, sizeof path, "%s/WinCE/KXvisa/visaconf.ini", dir);
  FILE *ini = fopen(path, "w");
  if (!ini) abort();
  fprintf(ini, "[VISA-CONFIG]\nSharedMemSize=4194304\nMaxNumResources=256\nNumSystemSems=%d\nNumProcessSems=%d\n",
          kMaxCount + 64, kMaxCount + 64);
  fclose(ini);
  snprintf(registry, size, "%s/registry.ini", dir);
  FILE *reg = fopen(registry, "w");
  if (!reg) abort();
  fprintf(reg, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velantix\\KX-VISA for Windows CE]\nInstDir=%s\n", dir);
  fclose(reg);
  return true;
}

}  // namespace

namespace bench {
bool PreAttach(char *registry, size_t size) { return Install(registry, size); }
}  // namespace bench

namespace {

int g_blocks = 0;

void BM_ScalingAllocSharedFind(benchmark::State &state) {
  void *addr = nullptr;
  ViBoolean created = 0;
  char name[48];
  while (g_blocks < state.range(0)) {
    snprintf(name, sizeof name, "scaling block %d", g_blocks);
    if (visaAllocShared(name, 64, &addr, &created) != VI_SUCCESS) {
      state.SkipWithError("section full");
      return;
    }
    ++g_blocks;
  }
  snprintf(name, sizeof name, "scaling block %d", g_blocks - 1);
  for (auto _ : state) {
    visaAllocShared(name, 64, &addr, &created);
    benchmark::DoNotOptimize(addr);
  }
}
BENCHMARK(BM_ScalingAllocSharedFind)->ArgName("blocks")->Arg(1)->Arg(16)->Arg(64)->Arg(256)->Arg(1024);

std::vector<kxvisaSemHandle> g_sems[2];

void BM_ScalingSemAlloc(benchmark::State &state) {
  const int system = int(state.range(1));
  std::vector<kxvisaSemHandle> &held = g_sems[system];
  char name[48];
  while (int(held.size()) < state.range(0)) {
    snprintf(name, sizeof name, "scaling sem %d.%zu", system, held.size());
    kxvisaSemHandle h = nullptr;
    if (visaSemAlloc(name, ViUInt16(system), 1, &h) != VI_SUCCESS) {
      state.SkipWithError("semaphore table full");
      return;
    }
    held.push_back(h);
  }
  if (system) {
    snprintf(name, sizeof name, "scaling sem %d.%zu", system, held.size() - 1);
    for (auto _ : state) {
      kxvisaSemHandle h = nullptr;
      visaSemAlloc(name, 1, 1, &h);
      benchmark::DoNotOptimize(h);
    }
    return;
  }
  snprintf(name, sizeof name, "scaling probe %d", system);
  for (auto _ : state) {
    kxvisaSemHandle h = nullptr;
    if (visaSemAlloc(name, ViUInt16(system), 1, &h) != VI_SUCCESS) {
      state.SkipWithError("no semaphore");
      break;
    }
    visaSemFree(h);
  }
}
BENCHMARK(BM_ScalingSemAlloc)->ArgNames({"present", "system"})->ArgsProduct({{1, 16, 64, 256, 1024}, {0, 1}});

}  // namespace

int main(int argc, char **argv) {
  if (!bench::Attached()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (kxvisaSemHandle h : g_sems[0]) visaSemFree(h);
  std::string dir = getenv("KXVISA_REGISTRY");
  dir.erase(dir.rfind('/'));
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) return 1;
  return 0;
}
