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
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "kxvisa/sem.h"
#include "kxvisa/shared.h"
#include "lifetime/attach.h"

namespace {

constexpr int kMaxCount = 1024;

std::string g_dir;

void Install() {
  char tmpl[] = "/tmp/kxvisa-scaling-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  g_dir = tmpl;
  if (system(("mkdir -p '" + g_dir + "/WinCE/KXvisa'").c_str()) != 0) abort();
  std::ofstream ini(g_dir + "/WinCE/KXvisa/visaconf.ini");
  ini << "[VISA-CONFIG]\nSharedMemSize=4194304\nMaxNumResources=256\nNumSystemSems=" << kMaxCount + 64
      << "\nNumProcessSems=" << kMaxCount + 64 << "\n";
  ini.close();
  std::ofstream reg(g_dir + "/registry.ini");
  reg << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velantix\\KX-VISA for Windows CE]\nInstDir=" << g_dir << "\n";
  reg.close();
  setenv("KXVISA_REGISTRY", (g_dir + "/registry.ini").c_str(), 1);
}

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
  char ns[64];
  snprintf(ns, sizeof ns, "kxba%ld.", long(getpid()));
  setenv("KXVISA_NAMESPACE", ns, 1);
  Install();
  if (!kxvisa::lib::Attach()) {
    fprintf(stderr, "attach failed\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (kxvisaSemHandle h : g_sems[0]) visaSemFree(h);
  kxvisa::lib::Detach();
  if (system(("rm -rf '" + g_dir + "'").c_str()) != 0) return 1;
  return 0;
}
