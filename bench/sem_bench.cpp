// SPDX-License-Identifier: MIT
// Semaphore and shared-block costs against their baselines:
//   process semaphore acquire+release, uncontended   vs std::mutex
//   system semaphore acquire+release, uncontended    vs a bare robust,
//                                                       process-shared
//                                                       pthread mutex in
//                                                       shared memory
//   two threads handing semaphores back and forth    vs std::mutex +
//                                                       std::condition_variable
//   visaAllocShared finding a block behind 20 others vs a robust mutex
//                                                       around a linear name
//                                                       scan of 21 names
// The library is attached in this process with a namespace of its own.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include "kxvisa/sem.h"
#include "kxvisa/shared.h"
#include "support.h"

namespace {

struct Attached {
  Attached() {
    if (!bench::Attached()) abort();
  }
};

Attached &Library() {
  static Attached attached;
  return attached;
}

kxvisaSemHandle Sem(const char *name, ViUInt16 system, ViUInt16 type) {
  Library();
  kxvisaSemHandle h = nullptr;
  if (visaSemAlloc(name, system, type, &h) != VI_SUCCESS) abort();
  return h;
}

// ---- uncontended ------------------------------------------------------------

void BM_ProcessSemAcquireRelease(benchmark::State &state) {
  kxvisaSemHandle s = Sem("bench process", 0, 1);
  for (auto _ : state) {
    visaSemAcquire(s, VI_TMO_INFINITE, nullptr);
    visaSemRelease(s, nullptr);
  }
}
BENCHMARK(BM_ProcessSemAcquireRelease);

void BM_Baseline_StdMutex(benchmark::State &state) {
  std::mutex m;
  for (auto _ : state) {
    m.lock();
    m.unlock();
  }
}
BENCHMARK(BM_Baseline_StdMutex);

void BM_SystemSemAcquireRelease(benchmark::State &state) {
  kxvisaSemHandle s = Sem("bench system", 1, 1);
  for (auto _ : state) {
    visaSemAcquire(s, VI_TMO_INFINITE, nullptr);
    visaSemRelease(s, nullptr);
  }
}
BENCHMARK(BM_SystemSemAcquireRelease);

pthread_mutex_t *SharedRobustMutex() {
  static pthread_mutex_t *m = [] {
    void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    auto *mx = static_cast<pthread_mutex_t *>(p);
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mx, &a);
    pthread_mutexattr_destroy(&a);
    return mx;
  }();
  return m;
}

void BM_Baseline_RobustSharedMutex(benchmark::State &state) {
  pthread_mutex_t *m = SharedRobustMutex();
  for (auto _ : state) {
    pthread_mutex_lock(m);
    pthread_mutex_unlock(m);
  }
}
BENCHMARK(BM_Baseline_RobustSharedMutex);

// ---- hand-off ---------------------------------------------------------------

// Two non-recursive process semaphores used as signals, as a worker's
// wake-up semaphore is: each is held, and the other thread's release lets
// its waiter through. One iteration is a round trip.
void BM_ProcessSemHandoff(benchmark::State &state) {
  kxvisaSemHandle ping = Sem("bench ping", 0, 0), pong = Sem("bench pong", 0, 0);
  visaSemAcquire(ping, VI_TMO_INFINITE, nullptr);
  visaSemAcquire(pong, VI_TMO_INFINITE, nullptr);
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (;;) {
      visaSemAcquire(ping, VI_TMO_INFINITE, nullptr);
      if (stop.load()) break;
      visaSemRelease(pong, nullptr);
    }
  });
  for (auto _ : state) {
    visaSemRelease(ping, nullptr);
    visaSemAcquire(pong, VI_TMO_INFINITE, nullptr);
  }
  stop = true;
  visaSemRelease(ping, nullptr);
  partner.join();
  visaSemRelease(ping, nullptr);
  visaSemRelease(pong, nullptr);
}
BENCHMARK(BM_ProcessSemHandoff)->UseRealTime();

void BM_Baseline_MutexCondvarHandoff(benchmark::State &state) {
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;  // 0: main's, 1: partner's, 2: stop
  std::thread partner([&] {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      cv.wait(lock, [&] { return turn != 0; });
      if (turn == 2) break;
      turn = 0;
      cv.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(m);
    turn = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return turn == 0; });
  }
  {
    std::lock_guard<std::mutex> lock(m);
    turn = 2;
  }
  cv.notify_all();
  partner.join();
}
BENCHMARK(BM_Baseline_MutexCondvarHandoff)->UseRealTime();

// ---- shared blocks ----------------------------------------------------------

void BM_AllocSharedFindBehind20(benchmark::State &state) {
  Library();
  void *addr;
  ViBoolean created;
  char name[32];
  for (int i = 0; i < 20; ++i) {
    snprintf(name, sizeof name, "bench block %d", i);
    visaAllocShared(name, 64, &addr, &created);
  }
  visaAllocShared("bench target", 64, &addr, &created);
  for (auto _ : state) {
    visaAllocShared("bench target", 64, &addr, &created);
    benchmark::DoNotOptimize(addr);
  }
}
BENCHMARK(BM_AllocSharedFindBehind20);

void BM_Baseline_RobustMutexAndNameScan(benchmark::State &state) {
  pthread_mutex_t *m = SharedRobustMutex();
  static char names[23][80];
  // The services and semaphore blocks come first in the section, then the
  // 20 others, then the target.
  snprintf(names[0], 80, "KX-VISA Services Shared Data");
  snprintf(names[1], 80, "KX-VISA Win32 Mutex Shared Memory Section");
  for (int i = 0; i < 20; ++i) snprintf(names[i + 2], 80, "bench block %d", i);
  snprintf(names[22], 80, "bench target");
  // Through a variable, so that the compiler cannot fold the comparisons.
  const char *want = "bench target";
  benchmark::DoNotOptimize(want);
  size_t len = strlen(want);
  for (auto _ : state) {
    pthread_mutex_lock(m);
    int found = -1;
    for (int i = 0; i < 23; ++i)
      if (memcmp(names[i], want, len + 1) == 0) {
        found = i;
        break;
      }
    pthread_mutex_unlock(m);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_Baseline_RobustMutexAndNameScan);

}  // namespace

BENCHMARK_MAIN();
