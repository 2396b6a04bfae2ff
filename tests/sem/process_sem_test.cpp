// SPDX-License-Identifier: MIT
// Process semaphores: allocation rules, recursion, time-outs, release
// rules, and the counter-and-event construction under time-out races.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kxvisa/sem.h"
#include "section/state.h"
#include "support/library.h"
#include "sem/tables.h"

namespace {

using kxvisa::test::LibraryTest;
using ProcessSem = LibraryTest;

// Takes the type before the system flag, while visaSemAlloc takes them the other way round, so
// Alloc("recursive", 1) makes a process semaphore of type 1. A failed allocation is recorded but
// does not stop the test, and the caller then gets null.
kxvisaSemHandle Alloc(const char *name, ViUInt16 type = 0, ViUInt16 system = 0) {
  kxvisaSemHandle h = nullptr;
  EXPECT_EQ(visaSemAlloc(name, system, type, &h), VI_SUCCESS) << name;
  return h;
}

// Whether another thread can take s at once (and gives it back).
bool FreeForOthers(kxvisaSemHandle s) {
  ViStatus st = VI_ERROR_SYSTEM_ERROR;
  // The attempt needs a thread of its own, because a recursive semaphore would let its holder in
  // again. The join comes before st is read, so st needs no lock.
  std::thread([&] {
    ViBoolean got = 0;
    st = visaSemAcquire(s, 0, &got);
    // Passing the flag matters: after a failed attempt it is 0 and the release does nothing. With
    // a null flag this would give up a plain semaphore that somebody else holds, since any thread
    // may release one.
    visaSemRelease(s, &got);
  }).join();
  return st == VI_SUCCESS;
}

TEST_F(ProcessSem, ArgumentsAreCheckedBeforeAnythingChanges) {
  // A made-up handle that is never used as one; it only shows that the refused calls below leave
  // the output alone.
  kxvisaSemHandle h = reinterpret_cast<kxvisaSemHandle>(0x1234);
  EXPECT_EQ(visaSemAlloc(nullptr, 0, 0, &h), VI_ERROR_USER_BUF);
  EXPECT_EQ(visaSemAlloc("x", 0, 0, nullptr), VI_ERROR_USER_BUF);
  // The longest name accepted has 79 characters. One of 80 is refused for both process and system
  // semaphores.
  std::string n79(79, 'n'), n80(80, 'n');
  EXPECT_EQ(visaSemAlloc(n80.c_str(), 0, 0, &h), VI_ERROR_INV_PARAMETER);
  EXPECT_EQ(visaSemAlloc(n80.c_str(), 1, 0, &h), VI_ERROR_INV_PARAMETER);
  EXPECT_EQ(h, reinterpret_cast<kxvisaSemHandle>(0x1234));
  EXPECT_EQ(visaSemAlloc(n79.c_str(), 0, 0, &h), VI_SUCCESS);

  // 7 is a value no acquisition reports, so finding it again proves that the flag was not written
  // for a null handle.
  ViBoolean flag = 7;
  EXPECT_EQ(visaSemAcquire(nullptr, 0, &flag), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(flag, 7);
  EXPECT_EQ(visaSemRelease(nullptr, &flag), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(visaSemFree(nullptr), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(kxvisaSemCloseMutex(nullptr), VI_FALSE);
}

TEST_F(ProcessSem, SameNameGivesTheSameHandle) {
  kxvisaSemHandle a = Alloc("same"), b = Alloc("same"), c = Alloc("other");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

TEST_F(ProcessSem, RecursiveNeedsOneReleasePerAcquisition) {
  kxvisaSemHandle s = Alloc("recursive", 1);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(visaSemAcquire(s, 0, nullptr), VI_SUCCESS);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(visaSemRelease(s, nullptr), VI_SUCCESS);
    // Three acquisitions leave a count of 2 after the first release and 1 after the second, so
    // other threads stay shut out.
    EXPECT_FALSE(FreeForOthers(s)) << "after release " << i + 1;
  }
  ASSERT_EQ(visaSemRelease(s, nullptr), VI_SUCCESS);
  EXPECT_TRUE(FreeForOthers(s));
  // The count is already 0: a fourth release is an error and does not push the count below zero.
  EXPECT_EQ(visaSemRelease(s, nullptr), VI_ERROR_SESN_NLOCKED);
}

TEST_F(ProcessSem, NonRecursiveHolderWaitsLikeAnyone) {
  kxvisaSemHandle s = Alloc("plain", 0);
  ASSERT_EQ(visaSemAcquire(s, 0, nullptr), VI_SUCCESS);
  ViBoolean again = 9;
  // The holder itself runs into the 30 ms limit, and the time-out overwrites the 9 with 0.
  EXPECT_EQ(visaSemAcquire(s, 30, &again), VI_ERROR_TMO);
  EXPECT_EQ(again, 0);
  // Any thread may release it: the waiter is let in.
  std::thread waiter([&] { EXPECT_EQ(visaSemAcquire(s, 5000, nullptr), VI_SUCCESS); });
  // This thread never acquired the semaphore. It does not matter whether the waiter is already
  // blocked: if it comes later, it finds the semaphore free.
  std::thread([&] { EXPECT_EQ(visaSemRelease(s, nullptr), VI_SUCCESS); }).join();
  waiter.join();
  // Gives back what the waiter thread took; that thread has already ended.
  EXPECT_EQ(visaSemRelease(s, nullptr), VI_SUCCESS);
  EXPECT_TRUE(FreeForOthers(s));
}

TEST_F(ProcessSem, FailedAcquisitionFlagReleasesNothing) {
  kxvisaSemHandle s = Alloc("flagged", 1);
  ASSERT_EQ(visaSemAcquire(s, 0, nullptr), VI_SUCCESS);
  std::thread([&] {
    ViBoolean got = 5;
    EXPECT_EQ(visaSemAcquire(s, 0, &got), VI_ERROR_TMO);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(visaSemRelease(s, &got), VI_SUCCESS);  // does nothing
  }).join();
  EXPECT_FALSE(FreeForOthers(s));
  // A non-zero flag lets the release go ahead and is cleared by it, so a second call with the same
  // flag cannot release twice.
  ViBoolean mine = 1;
  EXPECT_EQ(visaSemRelease(s, &mine), VI_SUCCESS);
  EXPECT_EQ(mine, 0);
  EXPECT_EQ(visaSemRelease(s, &mine), VI_SUCCESS);  // flag 0 now: nothing
  // Without a flag the release is always attempted, which shows that the semaphore really is free.
  EXPECT_EQ(visaSemRelease(s, nullptr), VI_ERROR_SESN_NLOCKED);
}

TEST_F(ProcessSem, FreedEntryIsReusedAndStopsTheScan) {
  kxvisaSemHandle a = Alloc("A"), b = Alloc("B"), c = Alloc("C");
  ASSERT_EQ(visaSemFree(b), VI_SUCCESS);
  // "C" lies behind the freed entry: the scan stops there and makes a
  // second, separate semaphore of that name.
  kxvisaSemHandle c2 = Alloc("C");
  EXPECT_NE(c2, c);
  // Holding one "C" while the other can still be taken proves that the two handles do not share
  // any state.
  ASSERT_EQ(visaSemAcquire(c, 0, nullptr), VI_SUCCESS);
  EXPECT_TRUE(FreeForOthers(c2));
  EXPECT_EQ(visaSemRelease(c, nullptr), VI_SUCCESS);
  // "A" lies before the reused entry, so the scan still reaches it.
  EXPECT_EQ(Alloc("A"), a);
  EXPECT_EQ(kxvisaSemCloseMutex(c2), VI_TRUE);
}

TEST_F(ProcessSem, FullTableRefusesNewNamesButFindsOldOnes) {
  uint32_t count = kxvisa::sem::ProcessTableCount();
  ASSERT_GE(count, 4u);
  // The object-list locks use the first four entries.
  std::vector<kxvisaSemHandle> all;
  // Entry i gets the name "s" plus i, so all[0] is "s4" and all[3] is "s7".
  for (uint32_t i = 4; i < count; ++i) all.push_back(Alloc((std::to_string(i).insert(0, 1, 's')).c_str()));
  kxvisaSemHandle h = reinterpret_cast<kxvisaSemHandle>(0x99);
  EXPECT_EQ(visaSemAlloc("one too many", 0, 0, &h), VI_ERROR_ALLOC);
  EXPECT_EQ(h, reinterpret_cast<kxvisaSemHandle>(0x99));
  // A full table is still searched by name first; only a new name needs a free entry.
  EXPECT_EQ(Alloc("s4"), all[0]);
  ASSERT_EQ(visaSemFree(all[3]), VI_SUCCESS);
  EXPECT_NE(Alloc("now it fits"), nullptr);
}

TEST_F(ProcessSem, NothingWorksBeforeAttachOrAfterDetach) {
  kxvisaSemHandle s = Alloc("before detach");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(kxvisa::test::DetachLibrary());
  kxvisaSemHandle h = nullptr;
  // Both tables refuse while the library is detached, and h stays null.
  EXPECT_EQ(visaSemAlloc("after", 0, 0, &h), VI_ERROR_ALLOC);
  EXPECT_EQ(visaSemAlloc("after", 1, 0, &h), VI_ERROR_ALLOC);
  EXPECT_EQ(h, nullptr);
  // Attaches again so that the test does not leave the library detached behind it.
  ASSERT_TRUE(kxvisa::test::AttachLibrary());
}

// Many threads with short time-outs: a wake-up nobody takes must never let
// a second thread in. Each thread checks, inside, that it is alone.
TEST_F(ProcessSem, TimeOutsRacingReleasesNeverAdmitTwo) {
  for (ViUInt16 type : {0, 1}) {
    kxvisaSemHandle s = Alloc(type ? "race recursive" : "race", type);
    std::atomic<int> inside{0};
    std::atomic<int> violations{0};
    std::atomic<int> entered{0}, timedOut{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          ViBoolean got = 0;
          // The sum spreads the time-outs over the threads: in round 3, thread 2 waits (3 + 2) % 3
          // = 2 ms while thread 0 only tries.
          ViUInt32 timeout = (i + t) % 3;  // 0, 1 and 2 ms
          if (visaSemAcquire(s, timeout, &got) == VI_SUCCESS) {
            // fetch_add returns the count before the addition, so anything but 0 means another
            // thread is inside as well.
            if (inside.fetch_add(1) != 0) violations.fetch_add(1);
            // Giving up the processor while holding the semaphore makes the others time out more
            // often.
            if (i % 7 == 0) std::this_thread::yield();
            // Must come before the release, or the next thread could enter while this one is still
            // counted and report a false violation.
            inside.fetch_sub(1);
            entered.fetch_add(1);
          } else {
            timedOut.fetch_add(1);
          }
          // Runs after time-outs too, where got is 0 and the call must succeed without releasing
          // anything.
          EXPECT_EQ(visaSemRelease(s, &got), VI_SUCCESS);
        }
      });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_GT(entered.load(), 0);
    // Settled: free, no stray wake-up left behind.
    EXPECT_TRUE(FreeForOthers(s));
    ASSERT_EQ(visaSemAcquire(s, 0, nullptr), VI_SUCCESS);
    std::atomic<bool> admitted{false};
    // A wake-up left over from the race would let this thread in although the semaphore is held;
    // 20 ms gives it time to show.
    std::thread([&] { admitted = visaSemAcquire(s, 20, nullptr) == VI_SUCCESS; }).join();
    EXPECT_FALSE(admitted.load());
    EXPECT_EQ(visaSemRelease(s, nullptr), VI_SUCCESS);
  }
}

TEST_F(ProcessSem, WaitersAreHandedTheSemaphoreInTurn) {
  kxvisaSemHandle s = Alloc("handoff");
  constexpr int kThreads = 4, kRounds = 2000;
  std::atomic<int> inside{0}, violations{0};
  // Deliberately not atomic: only the semaphore protects it, so two threads inside at once could
  // lose an increment and miss the total of 4 * 2000 = 8000.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // With no time limit each round has to succeed, and a lost wake-up would show as a test
        // that hangs.
        ASSERT_EQ(visaSemAcquire(s, VI_TMO_INFINITE, nullptr), VI_SUCCESS);
        if (inside.fetch_add(1) != 0) violations.fetch_add(1);
        ++counter;
        inside.fetch_sub(1);
        ASSERT_EQ(visaSemRelease(s, nullptr), VI_SUCCESS);
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(counter, long(kThreads) * kRounds);
}

}  // namespace
