// Costs of the lock paths against one system semaphore acquire+release pair
// (the mutex every lock operation takes at least once):
//   BM_SystemSemaphorePair     baseline
//   BM_GateEnterExit           an uncontended operation through the gate
//   BM_ValidateReleasePair     the part of the gate that is the object
//                              list's: validation with a use and its release
//   BM_ExclusiveLockUnlock     an uncontended exclusive lock and unlock
//   BM_ContendedHandover       time from one process's unlock to another
//                              process's grant of the same exclusive lock
//                              (its waits are 1 ms polls)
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

#include "kxvisa/lock.h"
#include "kxvisa/objects.h"
#include "kxvisa/platform.h"
#include "kxvisa/resource.h"
#include "kxvisa/sem.h"
#include "lifetime/attach.h"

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

void BM_GateEnterExit(benchmark::State &state) {
  kxvisaSessionIO *s = OpenSession();
  if (!s) {
    state.SkipWithError("no session");
    return;
  }
  for (auto _ : state) {
    ViUInt16 entered = 0;
    kxvisaSessionIO *session = nullptr;
    kxvisaEnterLockOperImpl(s->handle, &entered, &session);
    kxvisaExitLockOperImpl(session, entered);
  }
  CloseSession(s);
}
BENCHMARK(BM_GateEnterExit);

void BM_ValidateReleasePair(benchmark::State &state) {
  kxvisaSessionIO *s = OpenSession();
  if (!s) {
    state.SkipWithError("no session");
    return;
  }
  for (auto _ : state) {
    kxvisaSessionIO *v = kxvisaValidateIoSession(s->handle, KXVISA_VALIDATE_USE | KXVISA_VALIDATE_NCLOSING);
    kxvisaReleaseIoSession(v);
  }
  CloseSession(s);
}
BENCHMARK(BM_ValidateReleasePair);

void BM_ExclusiveLockUnlock(benchmark::State &state) {
  kxvisaSessionIO *s = OpenSession();
  if (!s) {
    state.SkipWithError("no session");
    return;
  }
  for (auto _ : state) {
    kxvisaLock(s, VI_EXCLUSIVE_LOCK, VI_TMO_INFINITE, nullptr, nullptr);
    kxvisaUnlock(s);
  }
  CloseSession(s);
}
BENCHMARK(BM_ExclusiveLockUnlock);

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
      // The other side is now inside its 1 ms polls. A hold of random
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
  char ns[64];
  snprintf(ns, sizeof ns, "kxb%ld.", long(getpid()));
  setenv("KXVISA_NAMESPACE", ns, 1);
  setenv("KXVISA_REGISTRY", KXVISA_BENCH_REGISTRY, 0);
  if (!kxvisa::lib::Attach()) {
    fprintf(stderr, "attach failed\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kxvisa::lib::Detach();
  return 0;
}
