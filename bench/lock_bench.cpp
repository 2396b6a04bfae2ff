// SPDX-License-Identifier: MIT
// Costs of the lock paths against one system semaphore acquire+release pair
// (the mutex every lock operation takes at least once):
//   BM_SystemSemaphorePair            baseline
//   BM_GateEnterExit/others           an uncontended operation through the
//                                     gate (the gate takes no time-out)
//   BM_GateEnterExitLocked/timeout    the same by the session that holds the
//                                     exclusive lock, taken with a finite or
//                                     an infinite time-out
//   BM_ValidateReleasePair/others     the part of the gate that is the object
//                                     list's: validation with a use and its
//                                     release
//   BM_ExclusiveLockUnlock/timeout/others
//                                     an uncontended exclusive lock and unlock
// `others` is the number of other I/O sessions in the process's list (1 or
// 64), created after the measured one, so that they stand before it in the
// list; `timeout` is 1 for a finite time-out (2 s), 0 for VI_TMO_INFINITE.
//   BM_ContendedHandover       time from one process's unlock to another
//                              process's grant of the same exclusive lock
//                              (a waiter sleeps on the record's lock
//                              state, which the unlock wakes, and
//                              still polls every 1 ms)
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "kxvisa/lock.h"
#include "kxvisa/objects.h"
#include "kxvisa/platform.h"
#include "kxvisa/resource.h"
#include "kxvisa/sem.h"
#include "support.h"

namespace {

uint64_t NowNs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// A session of this process on resource 1, counted on its record.
kxvisaSessionIO *OpenSession() {
  ViObject handle = 0;
  auto *s = static_cast<kxvisaSessionIO *>(kxvisaCreateObject(KXVISA_KIND_SESSION_IO, sizeof(kxvisaSessionIO), &handle));
  if (!s) return nullptr;
  s->handle = handle;
  s->ownerProcess = visaProcGetID();
  s->rsrcIdA = 1;
  if (!kxvisaRsrcCreateResource(s) || kxvisaRsrcCreateSession(s->rsrcRecord) != 1) return nullptr;
  return s;
}

void CloseSession(kxvisaSessionIO *s) {
  if (!s) return;
  kxvisaUnlockAllSessionLocks(s);
  kxvisaRsrcFreeSession(s->rsrcRecord);
  kxvisaFreeObject(KXVISA_KIND_SESSION_IO, s, s->handle);
}

// Other I/O session objects in the process's list for the life of one
// benchmark.
class OtherSessions {
 public:
  explicit OtherSessions(int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      ViObject handle = 0;
      if (void *o = kxvisaCreateObject(KXVISA_KIND_SESSION_IO, sizeof(kxvisaSessionIO), &handle))
        objects_.push_back({o, handle});
    }
  }
  ~OtherSessions() {
    for (auto &[o, handle] : objects_) kxvisaFreeObject(KXVISA_KIND_SESSION_IO, o, handle);
  }

 private:
  std::vector<std::pair<void *, ViObject>> objects_;
};

constexpr ViUInt32 kFiniteTimeout = 2000;

ViUInt32 Timeout(const benchmark::State &state) { return state.range(0) ? kFiniteTimeout : VI_TMO_INFINITE; }

void OthersArgs(benchmark::internal::Benchmark *b) { b->ArgName("others")->Arg(1)->Arg(64); }

void BM_SystemSemaphorePair(benchmark::State &state) {
  kxvisaSemHandle sem = nullptr;
  if (visaSemAlloc("KX-VISA Bench Semaphore", 1, 1, &sem) < 0) {
    state.SkipWithError("no system semaphore");
    return;
  }
  for (auto _ : state) {
    ViBoolean acquired = 0;
    visaSemAcquire(sem, VI_TMO_INFINITE, &acquired);
    visaSemRelease(sem, &acquired);
  }
  visaSemFree(sem);
}
BENCHMARK(BM_SystemSemaphorePair);

void GateLoop(benchmark::State &state, kxvisaSessionIO *s) {
  for (auto _ : state) {
    ViUInt16 entered = 0;
    kxvisaSessionIO *session = nullptr;
    if (kxvisaEnterLockOperImpl(s->handle, &entered, &session) != VI_SUCCESS) {
      state.SkipWithError("gate refused");
      break;
    }
    kxvisaExitLockOperImpl(session, entered);
  }
}

void BM_GateEnterExit(benchmark::State &state) {
  kxvisaSessionIO *s = OpenSession();
  if (!s) {
    state.SkipWithError("no session");
    return;
  }
  {
    OtherSessions others(state.range(0));
    GateLoop(state, s);
  }
  CloseSession(s);
}
BENCHMARK(BM_GateEnterExit)->Apply(OthersArgs);

void BM_GateEnterExitLocked(benchmark::State &state) {
  kxvisaSessionIO *s = OpenSession();
  if (!s || kxvisaLock(s, VI_EXCLUSIVE_LOCK, Timeout(state), nullptr, nullptr) != VI_SUCCESS) {
    state.SkipWithError("no locked session");
    CloseSession(s);
    return;
  }
  GateLoop(state, s);
  CloseSession(s);
}
BENCHMARK(BM_GateEnterExitLocked)->ArgName("timeout")->Arg(0)->Arg(1);

void BM_ValidateReleasePair(benchmark::State &state) {
  kxvisaSessionIO *s = OpenSession();
  if (!s) {
    state.SkipWithError("no session");
    return;
  }
  {
    OtherSessions others(state.range(0));
    for (auto _ : state) {
      kxvisaSessionIO *v = kxvisaValidateIoSession(s->handle, KXVISA_VALIDATE_USE | KXVISA_VALIDATE_NCLOSING);
      kxvisaReleaseIoSession(v);
    }
  }
  CloseSession(s);
}
BENCHMARK(BM_ValidateReleasePair)->Apply(OthersArgs);

void BM_ExclusiveLockUnlock(benchmark::State &state) {
  kxvisaSessionIO *s = OpenSession();
  if (!s) {
    state.SkipWithError("no session");
    return;
  }
  const ViUInt32 timeout = Timeout(state);
  {
    OtherSessions others(state.range(1));
    for (auto _ : state) {
      if (kxvisaLock(s, VI_EXCLUSIVE_LOCK, timeout, nullptr, nullptr) != VI_SUCCESS) {
        state.SkipWithError("lock refused");
        break;
      }
      kxvisaUnlock(s);
    }
  }
  CloseSession(s);
}
BENCHMARK(BM_ExclusiveLockUnlock)->ArgNames({"timeout", "others"})->ArgsProduct({{0, 1}, {1, 64}});

// Shared between the benchmark process and its forked partner.
struct Handover {
  std::atomic<int> round;      // raised by the measuring side to start a round
  std::atomic<int> held;       // round number the partner holds the lock for
  std::atomic<int> waiting;    // round number the measuring side waits in
  std::atomic<uint64_t> unlockedAt;
  std::atomic<int> stop;
};

void BM_ContendedHandover(benchmark::State &state) {
  auto *h = static_cast<Handover *>(
      mmap(nullptr, sizeof(Handover), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (h == MAP_FAILED) {
    state.SkipWithError("no shared page");
    return;
  }
  new (h) Handover{};
  pid_t partner = fork();
  if (partner == 0) {
    // The partner: for every round, take the lock, wait until the other
    // side is polling for it, and release it.
    kxvisaSessionIO *s = OpenSession();
    int done = 0;
    while (s && !h->stop.load()) {
      int round = h->round.load();
      if (round == done) {
        usleep(50);
        continue;
      }
      kxvisaLock(s, VI_EXCLUSIVE_LOCK, VI_TMO_INFINITE, nullptr, nullptr);
      h->held.store(round);
      while (h->waiting.load() != round && !h->stop.load()) usleep(20);
      // The other side is now waiting (1 ms polls and a wake-up). A hold of random
      // length puts the unlock at a random phase of those polls (a fixed
      // one would line up with them and flatter the result).
      usleep(3000 + useconds_t(random() % 1000));
      h->unlockedAt.store(NowNs());
      kxvisaUnlock(s);
      done = round;
    }
    _exit(0);
  }
  kxvisaSessionIO *s = OpenSession();
  int round = 0;
  double worst = 0;
  for (auto _ : state) {
    h->round.store(++round);
    while (h->held.load() != round) usleep(20);
    h->waiting.store(round);
    kxvisaLock(s, VI_EXCLUSIVE_LOCK, VI_TMO_INFINITE, nullptr, nullptr);
    uint64_t latency = NowNs() - h->unlockedAt.load();
    kxvisaUnlock(s);
    state.SetIterationTime(double(latency) * 1e-9);
    if (double(latency) * 1e-6 > worst) worst = double(latency) * 1e-6;
  }
  state.counters["worst_ms"] = worst;
  h->stop.store(1);
  waitpid(partner, nullptr, 0);
  CloseSession(s);
  munmap(h, sizeof(Handover));
}
BENCHMARK(BM_ContendedHandover)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  if (!bench::Attached()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
