// SPDX-License-Identifier: MIT
// The operation gate in one process: admission by lock state, the counts it
// keeps, and the drain of running operations by lock requests.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <atomic>
#include <vector>
#include <thread>
#include <unistd.h>

#include "lock/lock_fixture.h"
#include "lock/lock_internal.h"

namespace kxvisa::test {
namespace {

using Gate = LockTest;

TEST_F(Gate, UnlockedResourceAdmitsAndCountsUntilTheExit) {
  TestSession a(1);
  kxvisaRsrcRecord *r = a.record();
  ASSERT_EQ(a.Enter(), VI_SUCCESS);
  EXPECT_EQ(a.entered(), 1);
  EXPECT_EQ(a->opsInProgress, 1u);
  EXPECT_EQ(r->opsInProgress, 1u);
  EXPECT_EQ(a->useCount, 1u);
  ViUInt16 second = 0;
  EXPECT_EQ(visaEnterLockOper(a.vi(), &second), VI_SUCCESS);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(r->opsInProgress, 2u);
  EXPECT_EQ(a->useCount, 2u);
  EXPECT_EQ(kxvisaExitLockOperImpl(a.get(), second), VI_SUCCESS);
  EXPECT_EQ(a.Exit(), VI_SUCCESS);
  EXPECT_EQ(a->opsInProgress, 0u);
  EXPECT_EQ(r->opsInProgress, 0u);
  EXPECT_EQ(a->useCount, 0u);

  // An exit without an admission changes nothing; only the low 16 bits of
  // the flag count.
  EXPECT_EQ(visaExitLockOper(a.get(), 0), VI_SUCCESS);
  EXPECT_EQ(visaExitLockOper(a.get(), 0x10000), VI_SUCCESS);
  EXPECT_EQ(kxvisaExitLockOperImpl(a.get(), 0), VI_SUCCESS);
  EXPECT_EQ(a->useCount, 0u);
  // Nor does a surplus exit take a count below 0.
  r->opsInProgress = 0;
  a->useCount = 1;
  EXPECT_EQ(visaExitLockOper(a.get(), 1), VI_SUCCESS);
  EXPECT_EQ(r->opsInProgress, 0u);
  EXPECT_EQ(a->opsInProgress, 0u);
}

TEST_F(Gate, AdmissionFollowsTheLockState) {
  TestSession a(1), b(1), c(1);
  std::string key;
  auto admitted = [](TestSession &s) {
    ViStatus st = s.Enter();
    EXPECT_TRUE(st == VI_SUCCESS || st == VI_ERROR_RSRC_LOCKED) << std::hex << st;
    bool in = st == VI_SUCCESS;
    EXPECT_EQ(s.entered(), in ? 1 : 0);
    if (in) {
      EXPECT_EQ(s.Exit(), VI_SUCCESS);
    }
    EXPECT_EQ(s->useCount, 0u);
    EXPECT_EQ(s->opsInProgress, 0u);
    return in;
  };

  ASSERT_EQ(a.Lock(VI_EXCLUSIVE_LOCK), VI_SUCCESS);
  EXPECT_TRUE(admitted(a));
  EXPECT_FALSE(admitted(b));
  ASSERT_EQ(a.Unlock(), VI_SUCCESS);

  ASSERT_EQ(a.Lock(VI_SHARED_LOCK, 0, nullptr, &key), VI_SUCCESS);
  ASSERT_EQ(b.Lock(VI_SHARED_LOCK, 0, key.c_str()), VI_SUCCESS);
  EXPECT_TRUE(admitted(a));
  EXPECT_TRUE(admitted(b));
  EXPECT_FALSE(admitted(c));
  ASSERT_EQ(b.Lock(VI_EXCLUSIVE_LOCK), VI_SUCCESS);
  EXPECT_FALSE(admitted(a)) << "a shared holder is refused beside another's exclusive lock";
  EXPECT_TRUE(admitted(b));
  EXPECT_FALSE(admitted(c));
  EXPECT_EQ(a.record()->opsInProgress, 0u);
}

TEST_F(Gate, RefusesWhatIsNotAnOpenSessionOfThisProcess) {
  TestSession a(1);
  ViUInt16 entered = 7;
  kxvisaSessionIO *out = nullptr;
  kxvisaSessionIO stranger = *a.get();  // a copy is not in the list
  for (ViSession vi : {ViSession(0), ViSession(&stranger), ViSession(&entered)}) {
    entered = 7;
    EXPECT_EQ(kxvisaEnterLockOperImpl(vi, &entered, &out), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(entered, 0);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(visaEnterLockOper(a.vi(), nullptr), VI_ERROR_USER_BUF);
  EXPECT_EQ(a->useCount, 0u);

  a->closing = 1;
  entered = 7;
  EXPECT_EQ(visaEnterLockOper(a.vi(), &entered), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(entered, 0);
  EXPECT_EQ(a->useCount, 0u);
  EXPECT_EQ(a.record()->opsInProgress, 0u);
  a->closing = 0;
}

TEST_F(Gate, SessionWithoutTheResourceMutexIsRefused) {
  TestSession a(1);
  ViObject handle = 0;
  auto *s = static_cast<kxvisaSessionIO *>(kxvisaCreateObject(KXVISA_KIND_SESSION_IO, sizeof(kxvisaSessionIO), &handle));
  ASSERT_NE(s, nullptr);
  s->handle = handle;
  s->ownerProcess = visaProcGetID();
  ViUInt16 entered = 7;
  EXPECT_EQ(visaEnterLockOper(handle, &entered), VI_ERROR_RSRC_LOCKED) << "no record";
  s->rsrcIdA = 77;
  kxvisaRsrcRecord *r = kxvisaRsrcCreateResource(s);  // no session counted: no mutex
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(visaEnterLockOper(handle, &entered), VI_ERROR_RSRC_LOCKED) << "no mutex";
  EXPECT_EQ(entered, 0);
  EXPECT_EQ(s->useCount, 0u);
  EXPECT_EQ(r->opsInProgress, 0u);
  kxvisaRsrcFreeResource(r);
  kxvisaFreeObject(KXVISA_KIND_SESSION_IO, s, handle);
}

TEST_F(Gate, ExclusiveLockOfADeadProcessGivesWayToTheGate) {
  TestSession b(1);
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  {
    TestSession ghost(1, ViUInt32(pid));
    ASSERT_EQ(ghost.Lock(VI_EXCLUSIVE_LOCK), VI_SUCCESS);
    ASSERT_EQ(b.Enter(), VI_SUCCESS);
    EXPECT_EQ(b.record()->lockState, 0u) << "the dead holder's lock is gone";
    EXPECT_EQ(b.Exit(), VI_SUCCESS);
  }
}

TEST_F(Gate, LockRequestDrainsRunningOperationsAndHoldsNewOnesBack) {
  TestSession a(1), b(1), c(1);
  kxvisaRsrcRecord *r = a.record();
  ASSERT_EQ(a.Enter(), VI_SUCCESS);

  // Time-out 0 with others' operations running fails at once; a longer one
  // runs out waiting for them. The resource is unlocked: VI_ERROR_TMO.
  ViStatus st = 0;
  long ms = ElapsedMs([&] { st = b.Lock(VI_EXCLUSIVE_LOCK, 0); });
  EXPECT_EQ(st, VI_ERROR_TMO);
  EXPECT_LT(ms, 50);
  ms = ElapsedMs([&] { st = b.Lock(VI_EXCLUSIVE_LOCK, 80); });
  EXPECT_EQ(st, VI_ERROR_TMO);
  EXPECT_GE(ms, 75);
  EXPECT_EQ(r->lockWaiters, 0u);
  // The session's own operations are not waited for.
  ms = ElapsedMs([&] { st = a.Lock(VI_EXCLUSIVE_LOCK, 1000); });
  EXPECT_EQ(st, VI_SUCCESS);
  EXPECT_LT(ms, 50);
  ASSERT_EQ(a.Unlock(), VI_SUCCESS);

  std::thread locker([&] {
    EXPECT_EQ(b.Lock(VI_EXCLUSIVE_LOCK, 5000), VI_SUCCESS);
  });
  while (rsrc::Load(r->lockWaiters) == 0) visaSleep(1);
  // While b waits, nobody else gets in, not even a, whose operation runs.
  EXPECT_EQ(c.Enter(), VI_ERROR_RSRC_LOCKED);
  ViUInt16 more = 0;
  EXPECT_EQ(visaEnterLockOper(a.vi(), &more), VI_ERROR_RSRC_LOCKED);
  EXPECT_EQ(r->lockState, 0u);
  visaSleep(30);
  EXPECT_EQ(r->lockState, 0u) << "granted while an operation ran";
  EXPECT_EQ(a.Exit(), VI_SUCCESS);
  locker.join();
  EXPECT_EQ(r->lockState, 1u);
  EXPECT_EQ(r->lockWaiters, 0u);
  EXPECT_EQ(b.Enter(), VI_SUCCESS);
  EXPECT_EQ(b.Exit(), VI_SUCCESS);
  EXPECT_EQ(b.Unlock(), VI_SUCCESS);
}

// Gate entries of one session on several threads race with another
// session's exclusive lock requests: an uncontended entry takes no lock,
// so this checks that a grant and an admission still exclude each other.
// The operation marks itself while admitted; the holder looks for marks
// while it holds the lock.
TEST_F(Gate, EntriesWithoutTheMutexNeverRunBesideAnotherSessionsLock) {
  TestSession a(1), b(1);
  std::atomic<int> inside{0};
  std::atomic<bool> stop{false};
  std::atomic<long> admitted{0}, grants{0}, overlaps{0};
  std::vector<std::thread> operators;
  for (int t = 0; t < 3; ++t) {
    operators.emplace_back([&] {
      while (!stop.load()) {
        ViUInt16 entered = 0;
        kxvisaSessionIO *session = nullptr;
        if (kxvisaEnterLockOperImpl(a.vi(), &entered, &session) != VI_SUCCESS) continue;
        inside.fetch_add(1);
        ++admitted;
        for (int spin = 0; spin < 50; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
        inside.fetch_sub(1);
        kxvisaExitLockOperImpl(session, entered);
      }
    });
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
  while (std::chrono::steady_clock::now() < until) {
    if (b.Lock(VI_EXCLUSIVE_LOCK, 5) != VI_SUCCESS) continue;
    ++grants;
    for (int look = 0; look < 20; ++look)
      if (inside.load() != 0) ++overlaps;
    ASSERT_EQ(b.Unlock(), VI_SUCCESS);
  }
  stop = true;
  for (auto &t : operators) t.join();
  EXPECT_EQ(overlaps.load(), 0) << "operations of another session ran beside the exclusive lock";
  EXPECT_GT(grants.load(), 0);
  EXPECT_GT(admitted.load(), 0);
  EXPECT_EQ(a->opsInProgress, 0u);
  EXPECT_EQ(a.record()->opsInProgress, 0u);
  EXPECT_EQ(a->useCount, 0u);
}

// Recoveries (here the look for left-over counts that every reconciliation
// makes) run under the resource mutex while gate entries without it raise
// their ledger count and then the record's. A recovery that summed the
// ledger before such an entry's raise but read the record's count after it
// took the raise away as a left-over; the entry, finding the mutex held,
// then took its count back as well, and the record counted an operation
// fewer than were running, so that a lock request could pass one. With
// every count here belonging to a living operation of this process, a
// reconciliation never has anything to take back.
TEST_F(Gate, RecoveriesBesideEntriesWithoutTheMutexTakeNothingFromRunningOperations) {
  TestSession a(1);
  kxvisaRsrcRecord *r = a.record();
  kxvisaSemHandle mutex = nullptr;
  ASSERT_TRUE(rsrc::Resolve(r, &mutex));
  std::atomic<bool> stop{false};
  std::atomic<long> admitted{0}, recoveries{0}, takenBack{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        ViUInt16 entered = 0;
        kxvisaSessionIO *session = nullptr;
        if (kxvisaEnterLockOperImpl(a.vi(), &entered, &session) != VI_SUCCESS) continue;
        ++admitted;
        kxvisaExitLockOperImpl(session, entered);
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      rsrc::MutexHold hold(mutex);
      if (!hold.Take(VI_TMO_INFINITE)) continue;
      if (lock::Reconcile(r, false, false, false)) ++takenBack;
      ++recoveries;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop = true;
  for (auto &t : threads) t.join();
  EXPECT_EQ(takenBack.load(), 0) << "a reconciliation took back counts of running operations";
  EXPECT_GT(admitted.load(), 0);
  EXPECT_GT(recoveries.load(), 0);
  EXPECT_EQ(r->opsInProgress, 0u);
  EXPECT_EQ(a->opsInProgress, 0u);
  EXPECT_EQ(a->useCount, 0u);
}

}  // namespace
}  // namespace kxvisa::test
