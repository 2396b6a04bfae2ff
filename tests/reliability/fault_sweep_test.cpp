// SPDX-License-Identifier: MIT
// Fault sweeps: for each kind of system call or allocation, an operation is
// run once to count its calls of that kind, then once per call with that
// call failing. Every run must end in success (the failure was tolerated)
// or in a status the operation documents, leave no file in /dev/shm for the
// namespace once the library is detached, leak nothing (the ASan build's
// leak checker runs at the end of each test process) and leave the next,
// unfailed run working.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "faults.h"
#include "kxvisa/lifetime.h"
#include "kxvisa/lock.h"
#include "kxvisa/platform.h"
#include "kxvisa/async.h"
#include "kxvisa/sem.h"
#include "platform/thread.h"
#include "support/library.h"
#include "support/test_passport.h"

namespace kxvisa::test {
namespace {

constexpr ViEventType kServiceRequest = 0x3FFF200Bu;

const Fault kAllFaults[] = {Fault::kShmOpen,  Fault::kFtruncate, Fault::kMmap,         Fault::kFcntl,
                            Fault::kFstat,    Fault::kMutexInit, Fault::kCondInit,     Fault::kThreadCreate,
                            Fault::kDlopen,   Fault::kHeap};

struct Sweep {
  const char *name;
  // One run of the operation: its status (VI_SUCCESS when it worked).
  std::function<ViStatus()> run;
  // Undoes a successful run.
  std::function<void()> undo;
  // Statuses a failed run may report.
  std::set<ViStatus> allowed;
  // Whether /dev/shm must be clean of the namespace after a run is undone
  // (operations inside an attached library keep the section).
  bool shmClean = false;
};

std::string Hex(ViStatus s) {
  char b[16];
  snprintf(b, sizeof b, "0x%08X", unsigned(s));
  return b;
}

// Runs the sweep for every kind; prints one line of figures per kind.
void RunSweep(const Sweep &sweep) {
  for (Fault f : kAllFaults) {
    SCOPED_TRACE(std::string(sweep.name) + " / " + FaultName(f));
    Arm(f, 0);
    ViStatus first = sweep.run();
    long calls = Calls(f);
    Disarm();
    ASSERT_EQ(first, VI_SUCCESS) << "the operation fails without any injected fault";
    sweep.undo();
    std::map<ViStatus, int> seen;
    for (long n = 1; n <= calls; ++n) {
      SCOPED_TRACE("failing call " + std::to_string(n) + " of " + std::to_string(calls));
      Arm(f, n);
      ViStatus st = sweep.run();
      bool fired = Fired();
      Disarm();
      ++seen[st];
      if (st == VI_SUCCESS || st == VI_SUCCESS_NESTED_EXCLUSIVE)
        sweep.undo();
      else
        EXPECT_TRUE(sweep.allowed.count(st)) << "unexpected status " << Hex(st);
      // A run may need fewer calls than the counting run did (a detach that
      // found other threads running keeps some objects for the next attach,
      // as under an emulator with threads of its own); then nothing failed.
      EXPECT_TRUE(fired || st == VI_SUCCESS) << "status " << Hex(st) << " without the fault";
      if (sweep.shmClean) {
        EXPECT_TRUE(NamespaceFiles().empty()) << "left behind:\n" << NamespaceListing();
      }
      // The next call works again.
      ASSERT_EQ(sweep.run(), VI_SUCCESS) << "the operation does not recover after the failure";
      sweep.undo();
      if (sweep.shmClean) {
        EXPECT_TRUE(NamespaceFiles().empty()) << "left behind:\n" << NamespaceListing();
      }
    }
    // The same with the failure persisting from call n on: the operation
    // may then be unable to clean up after itself (a file it cannot
    // unlock stays), but the first unfailed run afterwards works and, once
    // undone, leaves nothing behind.
    std::map<ViStatus, int> persisting;
    for (long n = 1; n <= calls; ++n) {
      SCOPED_TRACE("failing calls " + std::to_string(n) + " on, of " + std::to_string(calls));
      ArmPersistent(f, n);
      ViStatus st = sweep.run();
      Disarm();
      ++persisting[st];
      if (st == VI_SUCCESS || st == VI_SUCCESS_NESTED_EXCLUSIVE)
        sweep.undo();
      else
        EXPECT_TRUE(sweep.allowed.count(st)) << "unexpected status " << Hex(st);
      ASSERT_EQ(sweep.run(), VI_SUCCESS) << "the operation does not recover after the failures";
      sweep.undo();
      if (sweep.shmClean) {
        EXPECT_TRUE(NamespaceFiles().empty()) << "left behind:\n" << NamespaceListing();
      }
    }
    std::string figures, persisted;
    for (auto &[st, count] : seen) figures += " " + Hex(st) + "x" + std::to_string(count);
    for (auto &[st, count] : persisting) persisted += " " + Hex(st) + "x" + std::to_string(count);
    printf("[ sweep    ] %-10s %-18s %3ld calls; one failing:%s; failing from there on:%s\n", sweep.name,
           FaultName(f), calls, figures.c_str(), persisted.c_str());
  }
}

ViStatus AttachStatus() {
  char reason[KXVISA_ATTACH_REASON_SIZE];
  ViStatus st = kxvisaGetAttachStatus(reason);
  EXPECT_NE(reason[0], 0) << "a failed attach gives its reason";
  return st;
}

TEST(FaultSweep, AttachFailsCleanlyAtEveryCall) {
  ASSERT_TRUE(NamespaceFiles().empty());
  Sweep s{"attach",
          [] { return AttachLibrary() ? VI_SUCCESS : (AttachStatus() == VI_SUCCESS ? VI_ERROR_SYSTEM_ERROR : AttachStatus()); },
          [] { DetachLibrary(); },
          {VI_ERROR_SYSTEM_ERROR, VI_ERROR_ALLOC, VI_ERROR_INV_SETUP},
          true};
  RunSweep(s);
}

// Semaphore allocation with small tables, so that an entry left in use by a
// failed allocation shows as one entry fewer afterwards.
class SmallTables : public ::testing::Test {
 protected:
  void SetUp() override {
    install_.Use();
    char reason[KXVISA_ATTACH_REASON_SIZE];
    ASSERT_TRUE(AttachLibrary()) << (kxvisaGetAttachStatus(reason), reason);
  }
  void TearDown() override {
    DetachLibrary();
    EXPECT_TRUE(NamespaceFiles().empty()) << NamespaceListing();
  }
  // How many more semaphores of that kind can be allocated now. System
  // entries stay in use after their handles close (and are found again by
  // name), so the same names measure the same room every time.
  static int Room(ViUInt16 system) {
    std::vector<kxvisaSemHandle> got;
    for (int i = 0; i < 64; ++i) {
      kxvisaSemHandle h = nullptr;
      std::string name = "room " + std::to_string(i);
      if (visaSemAlloc(name.c_str(), system, 1, &h) != VI_SUCCESS) break;
      got.push_back(h);
    }
    for (kxvisaSemHandle h : got) Close(h, system);
    return int(got.size());
  }
  static void Close(kxvisaSemHandle h, ViUInt16 system) {
    if (system) {
      EXPECT_TRUE(kxvisaSemCloseMutex(h));
    } else {
      EXPECT_EQ(visaSemFree(h), VI_SUCCESS);
    }
  }
  TempInstall install_{{"NumSystemSems=12", "NumProcessSems=24"}};
};

TEST_F(SmallTables, SemaphoreAllocationFailsCleanly) {
  for (ViUInt16 system : {ViUInt16(1), ViUInt16(0)}) {
    kxvisaSemHandle h = nullptr;
    ASSERT_EQ(visaSemAlloc("swept semaphore", system, 1, &h), VI_SUCCESS);
    Close(h, system);
    int before = Room(system);
    ASSERT_GT(before, 0);
    Sweep s{system ? "sysSem" : "procSem",
            [&] {
              h = nullptr;
              return visaSemAlloc("swept semaphore", system, 1, &h);
            },
            [&] {
              EXPECT_EQ(visaSemAcquire(h, 0, nullptr), VI_SUCCESS);
              EXPECT_EQ(visaSemRelease(h, nullptr), VI_SUCCESS);
              Close(h, system);
            },
            {VI_ERROR_ALLOC, VI_ERROR_SYSTEM_ERROR}};
    RunSweep(s);
    EXPECT_EQ(Room(system), before) << "failed allocations left table entries in use";
  }
}

// Two sessions on one resource, opened for each run: the resource record
// and its resource mutex are made with the first session.
TEST_F(SmallTables, LockRequestsFailCleanly) {
  TestPassport passport;
  kxvisaSessionIO *a = nullptr, *b = nullptr;
  char key[256];
  for (ViUInt32 type : {ViUInt32(VI_EXCLUSIVE_LOCK), ViUInt32(VI_SHARED_LOCK)}) {
    auto closeBoth = [&] {
      if (a) { EXPECT_EQ(passport.Close(a), VI_SUCCESS); }
      if (b) { EXPECT_EQ(passport.Close(b), VI_SUCCESS); }
      a = b = nullptr;
    };
    Sweep s{type == VI_EXCLUSIVE_LOCK ? "lockExcl" : "lockShared",
            [&]() -> ViStatus {
              a = passport.Open(8, 7);
              b = a ? passport.Open(8, 7) : nullptr;
              if (!b) {
                closeBoth();
                return VI_ERROR_ALLOC;
              }
              ViStatus st = kxvisaLock(a, type, 0, type == VI_SHARED_LOCK ? "swept key" : nullptr, key);
              if (st < 0) closeBoth();
              return st;
            },
            [&] {
              // Held as requested: the other session is refused, then the
              // unlock frees the resource for it.
              EXPECT_EQ(kxvisaLock(b, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_ERROR_RSRC_LOCKED);
              if (type == VI_SHARED_LOCK) { EXPECT_EQ(kxvisaLock(b, VI_SHARED_LOCK, 0, "swept key", nullptr), VI_SUCCESS); }
              EXPECT_EQ(kxvisaUnlock(a), VI_SUCCESS);
              if (type == VI_SHARED_LOCK) { EXPECT_EQ(kxvisaUnlock(b), VI_SUCCESS); }
              EXPECT_EQ(kxvisaLock(b, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS);
              EXPECT_EQ(kxvisaUnlock(b), VI_SUCCESS);
              closeBoth();
            },
            {VI_ERROR_SYSTEM_ERROR, VI_ERROR_ALLOC, VI_ERROR_TMO}};
    RunSweep(s);
  }
}

TEST_F(SmallTables, SessionsAndEventsFailCleanly) {
  TestPassport passport;
  kxvisaSessionIO *s = nullptr;
  Sweep sweep{"events",
              [&]() -> ViStatus {
                s = passport.Open(2, 9);
                if (!s) return VI_ERROR_ALLOC;
                ViStatus st = passport.Support(s, {kServiceRequest});
                if (st == VI_SUCCESS) st = passport.Enable(s, kServiceRequest, VI_QUEUE);
                if (st == VI_SUCCESS) st = passport.Raise(s, kServiceRequest);
                if (st != VI_SUCCESS) {
                  passport.Close(s);
                  s = nullptr;
                }
                return st;
              },
              [&] {
                ViEvent ctx = 0;
                EXPECT_EQ(passport.Wait(s, kServiceRequest, &ctx), VI_SUCCESS);
                EXPECT_EQ(passport.CloseEvent(s, ctx), VI_SUCCESS);
                EXPECT_EQ(passport.Close(s), VI_SUCCESS);
              },
              {VI_ERROR_ALLOC, VI_ERROR_SYSTEM_ERROR}};
  RunSweep(sweep);
}

// The threads of the asynchronous workers: a thread that cannot be
// created leaves nothing behind, and the next one starts.
TEST(FaultSweep, ThreadCreationFailsCleanly) {
  os::Thread *t = nullptr;
  Sweep sweep{"thread",
              [&]() -> ViStatus {
                uint32_t id = 0;
                t = os::ThreadCreateSuspended([](void *) -> uint32_t { return 7; }, nullptr, &id);
                return t ? VI_SUCCESS : VI_ERROR_QUEUE_ERROR;
              },
              [&] {
                EXPECT_TRUE(os::ThreadResume(t));
                for (int i = 0; i < 5000 && os::ThreadExitCode(t) == os::kStillActive; ++i) visaSleep(1);
                EXPECT_EQ(os::ThreadExitCode(t), 7u);
                os::ThreadClose(t);
              },
              {VI_ERROR_QUEUE_ERROR}};
  RunSweep(sweep);
}

// An asynchronous read whose worker thread cannot be created completes at
// once through its event with VI_ERROR_QUEUE_ERROR and ends its gate
// admission; the session then closes cleanly.
class AsyncWithoutThreads : public LibraryTest {};

TEST_F(AsyncWithoutThreads, ReadCompletesWithQueueError) {
  TestPassport passport;
  kxvisaSessionIO *s = passport.Open(4, 11);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(passport.Support(s, {VI_EVENT_IO_COMPLETION}), VI_SUCCESS);
  ASSERT_EQ(passport.Enable(s, VI_EVENT_IO_COMPLETION, VI_QUEUE), VI_SUCCESS);
  ViUInt16 entered = 0;
  ASSERT_EQ(visaEnterLockOper(s->handle, &entered), VI_SUCCESS);
  ViJobId job = ViJobId(kxvisaOperReadAsync) << 16 | 1;
  s->asyncJobId = job;
  static ViByte buffer[4096];
  Arm(Fault::kThreadCreate, 1);
  ViStatus st = visaReadAsyncFake(s->handle, buffer, sizeof buffer, &job);
  bool fired = Fired();
  Disarm();
  ASSERT_TRUE(fired) << "the read did not need a worker thread";
  EXPECT_EQ(st, VI_SUCCESS);
  ViEvent context = 0;
  for (int i = 0; i < 2000 && passport.Wait(s, VI_EVENT_IO_COMPLETION, &context) != VI_SUCCESS; ++i) visaSleep(1);
  ASSERT_NE(context, ViEvent(0));
  auto *node = reinterpret_cast<const kxvisaEventNode *>(context);
  EXPECT_EQ(node->status, VI_ERROR_QUEUE_ERROR);
  EXPECT_EQ(node->jobId, job);
  EXPECT_EQ(passport.CloseEvent(s, context), VI_SUCCESS);
  EXPECT_EQ(s->rsrcRecord->opsInProgress, 0u) << "the gate admission was not ended";
  EXPECT_EQ(kxvisaAsyncThreadCleanup(s, 1000), VI_SUCCESS);
  EXPECT_EQ(passport.Close(s), VI_SUCCESS);
}

TEST(FaultSweep, LibraryLoadFailsWithItsStatus) {
  kxvisaLibHandle lib = nullptr;
  Arm(Fault::kDlopen, 1);
  EXPECT_EQ(visaLibLoad(KXVISA_TEST_LIBRARY, &lib), VI_ERROR_LIBRARY_NFOUND);
  Disarm();
  EXPECT_EQ(lib, nullptr);
  ASSERT_EQ(visaLibLoad(KXVISA_TEST_LIBRARY, &lib), VI_SUCCESS);
  EXPECT_EQ(visaLibFree(lib), VI_SUCCESS);
}

TEST(FaultSweep, HeapExportsReportExhaustion) {
  Arm(Fault::kHeap, 1);
  EXPECT_EQ(visaCalloc(4, 4), nullptr);
  Disarm();
  void *p = visaCalloc(4, 4);
  ASSERT_NE(p, nullptr);
  Arm(Fault::kHeap, 1);
  // A failed growth leaves the block as it was.
  EXPECT_EQ(visaRealloc(p, 1 << 20), nullptr);
  Disarm();
  static_cast<char *>(p)[15] = 1;
  visaFree(p);
}

}  // namespace
}  // namespace kxvisa::test
