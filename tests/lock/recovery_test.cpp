// SPDX-License-Identifier: MIT
// A peer process killed at each point where it has something counted on a
// record (waiting in a lock request, inside an admitted operation, holding
// a shared or the exclusive lock, with sessions open, while attaching),
// then what a survivor can do: nothing the dead process counted may keep
// the survivor out, and the survivor's own counts stay as they are.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>

#include "lock/lock_fixture.h"
#include "support/emulation.h"
#include "support/library.h"

namespace kxvisa::test {
namespace {

using Recovery = LockTest;

// Polls cond for up to ms milliseconds.
bool Within(long ms, const std::function<bool()> &cond) {
  for (long waited = 0; waited < ms; waited += 2) {
    if (cond()) return true;
    visaSleep(2);
  }
  return cond();
}

void ExpectAtRest(const kxvisaRsrcRecord *r, ViUInt32 sessions) {
  EXPECT_EQ(r->lockState, 0u);
  EXPECT_EQ(r->sharedHolders, 0u);
  EXPECT_EQ(r->exclusiveProcess, 0u);
  EXPECT_EQ(r->lockWaiters, 0u);
  EXPECT_EQ(r->opsInProgress, 0u);
  EXPECT_EQ(r->sessionCount, ViInt32(sessions));
}

TEST_F(Recovery, NothingAKilledProcessCountedKeepsASurvivorOut) {
  KXVISA_SKIP_UNDER_TSAN();
  struct Case {
    const char *point;
    std::vector<std::string> victim;  // on resource R; run until killed
    // Before the kill, with the survivor's sessions a and b: what shows
    // that the victim reached its point.
    std::function<bool(TestSession &a, TestSession &b)> reached;
    // After the kill: what the survivor must be able to do.
    std::function<void(TestSession &a, TestSession &b)> survivor;
  } cases[] = {
      {"waiting in a lock request",
       {"lock,R,1,600000"},
       [](TestSession &a, TestSession &) { return rsrc::Load(a.record()->lockWaiters) == 1; },
       [](TestSession &a, TestSession &b) {
         EXPECT_EQ(a.Unlock(), VI_SUCCESS);
         // The dead request no longer holds the gate shut.
         EXPECT_TRUE(Within(200, [&] {
           if (b.Enter() != VI_SUCCESS) return false;
           return b.Exit() == VI_SUCCESS;
         }));
       }},
      {"inside an admitted operation",
       {"enter,R", "say,reached"},
       nullptr,
       [](TestSession &a, TestSession &) {
         ViStatus st = 0;
         long ms = ElapsedMs([&] { st = a.Lock(VI_EXCLUSIVE_LOCK, 5000); });
         EXPECT_EQ(st, VI_SUCCESS);
         EXPECT_LT(ms, 1000) << "waited for the dead operation";
         EXPECT_EQ(a.Unlock(), VI_SUCCESS);
       }},
      {"holding a shared lock",
       {"lock,R,2,0,victim", "say,reached"},
       nullptr,
       [](TestSession &a, TestSession &b) {
         EXPECT_TRUE(Within(200, [&] {
           if (b.Enter() != VI_SUCCESS) return false;
           return b.Exit() == VI_SUCCESS;
         })) << "the gate kept refusing beside a dead shared holder";
         ViStatus st = 0;
         long ms = ElapsedMs([&] { st = a.Lock(VI_EXCLUSIVE_LOCK, 5000); });
         EXPECT_EQ(st, VI_SUCCESS);
         EXPECT_LT(ms, 1000);
         EXPECT_EQ(a.Unlock(), VI_SUCCESS);
       }},
      {"holding the exclusive lock inside an operation",
       {"lock,R,1,0", "enter,R", "say,reached"},
       nullptr,
       [](TestSession &a, TestSession &b) {
         EXPECT_EQ(b.Enter(), VI_SUCCESS);
         EXPECT_EQ(b.Exit(), VI_SUCCESS);
         EXPECT_EQ(a.Lock(VI_EXCLUSIVE_LOCK, 0), VI_SUCCESS);
         EXPECT_EQ(a.Unlock(), VI_SUCCESS);
       }},
      {"with sessions open", {"state,R", "state,R/1", "say,reached"}, nullptr, [](TestSession &a, TestSession &) {
         EXPECT_EQ(a.Lock(VI_EXCLUSIVE_LOCK, 0), VI_SUCCESS);
         EXPECT_EQ(a.Unlock(), VI_SUCCESS);
       }},
  };
  ViUInt16 resource = 40;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.point);
    ++resource;
    auto a = std::make_unique<TestSession>(resource);
    auto b = std::make_unique<TestSession>(resource);
    kxvisaRsrcRecord *r = a->record();
    if (c.reached) {
      ASSERT_EQ(a->Lock(VI_EXCLUSIVE_LOCK, 0), VI_SUCCESS);  // what the victim waits for
    }
    std::vector<std::string> script;
    for (std::string step : c.victim) {
      size_t at = step.find(",R");
      if (at != std::string::npos) step.replace(at + 1, 1, std::to_string(resource));
      script.push_back(step);
    }
    script.push_back("hang");
    Peer victim(script);
    if (c.reached) {
      ASSERT_TRUE(Within(5000, [&] { return c.reached(*a, *b); }));
      visaSleep(20);  // past the release of the mutex, into the polls
    } else
      ASSERT_TRUE(victim.WaitFor("reached"));
    victim.Kill(SIGKILL);
    victim.Wait();
    c.survivor(*a, *b);
    // Closing one of its sessions leaves the survivor's other one alone on
    // the record: the dead process's sessions are not counted any more.
    b.reset();
    ExpectAtRest(r, 1);
  }
}

// Survivors' counts are never touched: a living peer's shared lock and
// operation stay counted while a dead one's go.
TEST_F(Recovery, ALivingProcesssCountsStayWhileADeadOnesGo) {
  KXVISA_SKIP_UNDER_TSAN();
  TestSession a(60);
  kxvisaRsrcRecord *r = a.record();
  // Both hold the shared lock and have an operation inside the gate (the
  // second joins before the first enters: a join waits for others'
  // operations).
  Peer living({"lock,60,2,0,k", "say,locked", "wait", "enter,60", "say,reached", "wait", "leave,60", "unlock,60"});
  ASSERT_TRUE(living.WaitFor("locked"));
  Peer dead({"lock,60,2,0,k", "enter,60", "say,reached", "hang"});
  ASSERT_TRUE(dead.WaitFor("reached"));
  living.Send("");
  ASSERT_TRUE(living.WaitFor("reached"));
  EXPECT_EQ(r->sharedHolders, 2u);
  EXPECT_EQ(r->opsInProgress, 2u);
  dead.Kill(SIGKILL);
  dead.Wait();
  // The gate refuses this session (not a shared holder); its refusal looks
  // for gone processes and takes back only the dead one's share.
  EXPECT_TRUE(Within(200, [&] {
    if (a.Enter() == VI_SUCCESS) a.Exit();
    return rsrc::Load(r->sharedHolders) == 1;
  }));
  EXPECT_EQ(a.entered(), 0);
  EXPECT_EQ(r->lockState, 2u);
  EXPECT_EQ(r->sharedHolders, 1u);
  EXPECT_EQ(r->opsInProgress, 1u);
  EXPECT_EQ(r->sessionCount, 2);
  EXPECT_EQ(a.Lock(VI_EXCLUSIVE_LOCK, 50), VI_ERROR_RSRC_LOCKED) << "the living shared holder keeps its lock";
  living.Send("");
  EXPECT_EQ(living.ReadLine(), "leave 60 00000000");
  EXPECT_EQ(living.ReadLine(), "unlock 60 00000000");
  EXPECT_EQ(living.Wait(), 0);
  EXPECT_EQ(a.Lock(VI_EXCLUSIVE_LOCK, 1000), VI_SUCCESS);
  EXPECT_EQ(a.Unlock(), VI_SUCCESS);
  ExpectAtRest(r, 1);
}

// A record freed while this process still had a shared lock counted on it
// (its session closed without unlocking) takes the ledger's account with
// it: the next resource at that index starts with nothing counted, and a
// dead peer's shared lock on that one is taken back to 0, not to the old
// resource's count.
TEST_F(Recovery, AFreedRecordTakesItsAccountWithIt) {
  KXVISA_SKIP_UNDER_TSAN();
  kxvisaRsrcRecord *old = nullptr;
  {
    TestSession gone(62);
    old = gone.record();
    ASSERT_EQ(gone.Lock(VI_SHARED_LOCK, 0, "old"), VI_SUCCESS);
    gone->sharedLockCount = 0;  // as if closed without unlocking
  }
  TestSession a(63);
  ASSERT_EQ(a.record(), old) << "the new resource takes the freed record";
  Peer victim({"lock,63,2,0,k", "say,reached", "hang"});
  ASSERT_TRUE(victim.WaitFor("reached"));
  victim.Kill(SIGKILL);
  victim.Wait();
  ViStatus st = 0;
  long ms = ElapsedMs([&] { st = a.Lock(VI_EXCLUSIVE_LOCK, 3000); });
  EXPECT_EQ(st, VI_SUCCESS);
  EXPECT_LT(ms, 1000);
  EXPECT_EQ(a.Unlock(), VI_SUCCESS);
  ExpectAtRest(a.record(), 1);
}

// Processes killed while they attach, and right after, many times: the
// survivor's record ends at rest once a process has attached since.
TEST_F(Recovery, ProcessesKilledAsTheyAttachLeaveNothingCounted) {
  KXVISA_SKIP_UNDER_TSAN();
  // Killed at random, a victim may hold the global mutex or a resource
  // mutex: only where the death of a mutex's owner is reported.
  if (RobustMutexAbandonmentUnsupported()) GTEST_SKIP() << kRobustMutexAbandonmentSkipReason;
  TestSession a(61);
  kxvisaRsrcRecord *r = a.record();
  for (int i = 0; i < 40; ++i) {
    Peer victim({"lock,61,2,0,k", "enter,61", "hang"});
    visaSleep(uint32_t(i % 8));
    victim.Kill(SIGKILL);
    victim.Wait();
  }
  EXPECT_EQ(RunPeer({"status"}), "status 0x00000000 \n");
  EXPECT_EQ(a.Lock(VI_EXCLUSIVE_LOCK, 0), VI_SUCCESS);
  EXPECT_EQ(a.Unlock(), VI_SUCCESS);
  ExpectAtRest(r, 1);
}

}  // namespace
}  // namespace kxvisa::test
