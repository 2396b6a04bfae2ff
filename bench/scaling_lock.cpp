// SPDX-License-Identifier: MIT
// Throughput of the exclusive lock and of the operation gate against the
// number of processes working at once, on one resource shared by all of
// them and on a resource of their own each.
//
//   BM_ScalingLock/procs/separate   exclusive lock + unlock, in a loop
//   BM_ScalingGate/procs/separate   gate enter + exit, no lock held
//
// Each run forks `procs` worker processes, which inherit the library
// attached in this program's private namespace, open one session each (on resource 1, or on
// resource 1 + worker index when `separate` is 1), wait at a start line in
// an anonymous shared page, then loop for a fixed window. The counters are
// the total operations per second and the ratio of the slowest worker's
// count to the fastest one's (1 is fair; a waiter of the exclusive lock
// polls every millisecond, so on one resource the releasing process
// usually takes the lock again).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "kxvisa/lock.h"
#include "kxvisa/objects.h"
#include "kxvisa/platform.h"
#include "kxvisa/resource.h"
#include "support.h"

namespace {

constexpr int kMaxProcs = 8;
constexpr double kWindowSeconds = 0.2;

struct StartLine {
  std::atomic<int> ready;
  std::atomic<int> go;
  std::atomic<int> stop;
  std::atomic<int> failed;
  std::atomic<uint64_t> count[kMaxProcs];
  std::atomic<uint64_t> refused[kMaxProcs];  // calls that did not succeed
};

kxvisaSessionIO *OpenSession(ViUInt16 resource) {
  ViObject handle = 0;
  auto *s = static_cast<kxvisaSessionIO *>(kxvisaCreateObject(KXVISA_KIND_SESSION_IO, sizeof(kxvisaSessionIO), &handle));
  if (!s) return nullptr;
  s->handle = handle;
  s->ownerProcess = visaProcGetID();
  s->rsrcIdA = resource;
  if (!kxvisaRsrcCreateResource(s) || kxvisaRsrcCreateSession(s->rsrcRecord) < 1) return nullptr;
  return s;
}

void CloseSession(kxvisaSessionIO *s) {
  kxvisaUnlockAllSessionLocks(s);
  kxvisaRsrcFreeSession(s->rsrcRecord);
  kxvisaFreeObject(KXVISA_KIND_SESSION_IO, s, s->handle);
}

enum class Op { kLock, kGate };

void Worker(StartLine *line, int index, ViUInt16 resource, Op op) {
  kxvisaSessionIO *s = nullptr;
  if (!(s = OpenSession(resource))) {
    line->failed.store(1);
    line->ready.fetch_add(1);
    _exit(1);
  }
  line->ready.fetch_add(1);
  while (!line->go.load()) std::this_thread::yield();
  uint64_t n = 0, refused = 0;
  if (op == Op::kLock) {
    while (!line->stop.load(std::memory_order_relaxed)) {
      if (kxvisaLock(s, VI_EXCLUSIVE_LOCK, VI_TMO_INFINITE, nullptr, nullptr) < 0) {
        ++refused;
        continue;
      }
      kxvisaUnlock(s);
      ++n;
    }
  } else {
    while (!line->stop.load(std::memory_order_relaxed)) {
      ViUInt16 entered = 0;
      kxvisaSessionIO *session = nullptr;
      if (kxvisaEnterLockOperImpl(s->handle, &entered, &session) < 0) {
        ++refused;
        continue;
      }
      kxvisaExitLockOperImpl(session, entered);
      ++n;
    }
  }
  line->count[index].store(n);
  line->refused[index].store(refused);
  CloseSession(s);
  _exit(0);
}

void Run(benchmark::State &state, Op op) {
  const int procs = int(state.range(0));
  const bool separate = state.range(1) != 0;
  auto *line = static_cast<StartLine *>(
      mmap(nullptr, sizeof(StartLine), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (line == MAP_FAILED) {
    state.SkipWithError("no shared page");
    return;
  }
  double total = 0, fairness = 1, refused = 0;
  for (auto _ : state) {
    new (line) StartLine{};
    pid_t pids[kMaxProcs];
    for (int i = 0; i < procs; ++i) {
      pids[i] = fork();
      if (pids[i] == 0) Worker(line, i, ViUInt16(separate ? 1 + i : 1), op);
    }
    while (line->ready.load() < procs) usleep(100);
    auto t0 = std::chrono::steady_clock::now();
    line->go.store(1);
    usleep(useconds_t(kWindowSeconds * 1e6));
    line->stop.store(1);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (int i = 0; i < procs; ++i) waitpid(pids[i], nullptr, 0);
    if (line->failed.load()) {
      state.SkipWithError("a worker could not attach or open its session");
      break;
    }
    uint64_t sum = 0, lo = UINT64_MAX, hi = 0;
    refused = 0;
    for (int i = 0; i < procs; ++i) {
      refused += double(line->refused[i].load());
      uint64_t c = line->count[i].load();
      sum += c;
      lo = std::min(lo, c);
      hi = std::max(hi, c);
    }
    state.SetIterationTime(elapsed);
    total = double(sum) / elapsed;
    fairness = hi ? double(lo) / double(hi) : 0;
  }
  state.counters["ops_per_s"] = total;
  state.counters["ns_per_op"] = total > 0 ? 1e9 / total : 0;
  state.counters["fairness"] = fairness;
  state.counters["refused"] = refused;
  munmap(line, sizeof(StartLine));
}

void BM_ScalingLock(benchmark::State &state) { Run(state, Op::kLock); }
void BM_ScalingGate(benchmark::State &state) { Run(state, Op::kGate); }

void Sweep(benchmark::internal::Benchmark *b) {
  b->ArgNames({"procs", "separate"});
  for (int separate : {0, 1})
    for (int procs : {1, 2, 4, 8}) b->Args({procs, separate});
  b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_ScalingLock)->Apply(Sweep);
BENCHMARK(BM_ScalingGate)->Apply(Sweep);

}  // namespace

int main(int argc, char **argv) {
  if (!bench::Attached()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
