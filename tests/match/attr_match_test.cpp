// SPDX-License-Identifier: MIT
// visaMatchAttrExpr end to end: argument checks, the callbacks it calls
// (counted), and the ViFindList list lock, held around the callbacks and
// released on every path.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <atomic>
#include <thread>

#include "kxvisa/attrexpr.h"
#include "kxvisa/objects.h"
#include "kxvisa/sem.h"
#include "section/state.h"
#include "support/library.h"

namespace {

// Drives visaMatchAttrExpr with stub callbacks that count their calls in one global, so a test can
// check the returned status together with which callbacks ran and how often. The fixture resets
// the counters and registers the stubs before each test, then unregisters them afterwards. Each
// stub also probes the list lock from a second thread, which shows whether the matcher held it
// during that call. After a match, the tests run the same probe to see that the lock was given
// back.
kxvisaSemHandle ListLock() { return kxvisaGetObjectListMutex(KXVISA_KIND_FIND_LIST); }

// Whether another thread could take the list lock now, without waiting.
bool LockFreeForOthers() {
  bool free = false;
  std::thread([&] {
    ViBoolean acquired = VI_FALSE;
    free = visaSemAcquire(ListLock(), 0, &acquired) >= 0 && acquired;
    visaSemRelease(ListLock(), &acquired);
  }).join();
  return free;
}

// Global because the callbacks are plain functions with no context argument. The first group is
// results, while openStatus, intfNum and retakeLock are inputs that a test sets after the reset
// and before calling Match.
struct Counts {
  int opens = 0, gets = 0, closes = 0, lookups = 0;
  int unlockedCalls = 0;  // callbacks that ran without the list lock held
  ViStatus openStatus = VI_SUCCESS;
  ViUInt16 intfNum = 0;
  bool retakeLock = false;  // open takes the list lock again
};
Counts g_counts;

void NoteLock() {
  if (LockFreeForOthers()) ++g_counts.unlockedCalls;
}

ViStatus Open(ViSession, ViConstString, ViUInt32, ViUInt32, ViSession *handle) {
  ++g_counts.opens;
  NoteLock();
  // Runs on the thread that called the matcher, which already owns the lock, so a zero timeout is
  // enough. The acquire is paired with a release to leave the matcher's own hold in place.
  if (g_counts.retakeLock) {
    ViBoolean acquired = VI_FALSE;
    EXPECT_GE(visaSemAcquire(ListLock(), 0, &acquired), 0);  // recursive
    EXPECT_EQ(visaSemRelease(ListLock(), &acquired), VI_SUCCESS);
  }
  // The handle is written only on success, as a failed open has no session to close.
  if (g_counts.openStatus >= 0) *handle = 0x42;
  return g_counts.openStatus;
}

ViStatus GetAttribute(ViSession, ViAttr attr, void *value) {
  ++g_counts.gets;
  NoteLock();
  // The one attribute that has a value here; reading VI_ATTR_INTF_NUM in an expression arrives
  // with this id and gets the two bytes of intfNum.
  if (attr != 0x3FFF0176u) return VI_ERROR_NSUP_OPER;
  std::memcpy(value, &g_counts.intfNum, sizeof g_counts.intfNum);
  return VI_SUCCESS;
}

ViStatus Close(ViSession) {
  ++g_counts.closes;
  NoteLock();
  return VI_SUCCESS;
}

// Reports every name as unknown, so a comparison on it is false: in VI_ATTR_INTF_NUM==0 ||
// VI_ATTR_X==1 the left side alone decides.
ViStatus Lookup(ViSession, ViConstString, ViBoolean *known, ViUInt16 *, ViAttr *, ViAddr) {
  ++g_counts.lookups;
  NoteLock();
  *known = VI_FALSE;
  return VI_SUCCESS;
}

class AttrMatch : public kxvisa::test::LibraryTest {
 protected:
  void SetUp() override {
    kxvisa::test::LibraryTest::SetUp();
    g_counts = Counts{};
    kxvisaSetLibraryCallbacks(Open, GetAttribute, nullptr, Close);
  }
  void TearDown() override {
    kxvisaSetLibraryCallbacks(nullptr, nullptr, nullptr, nullptr);
    kxvisa::test::LibraryTest::TearDown();
  }
  static ViStatus Match(const char *expr) {
    return visaMatchAttrExpr(0x1234, expr, "GPIB0::1::INSTR", Lookup, nullptr);
  }
};

TEST_F(AttrMatch, OpensOnlyForAnAttributePartAndReleasesTheLock) {
  struct Case {
    const char *expr;
    ViUInt16 intfNum;
    ViStatus openStatus;
    ViStatus status;
    int opens, gets, closes, lookups;
  };
  // A trailing space fails before anything is opened, but ==} fails only after one read, since
  // values are gathered before the expression is evaluated. With intfNum 1, ==0 is false and gives
  // VI_ERROR_RSRC_NFOUND after 1 open, 1 get and 1 close. The lower-case name causes neither a get
  // nor a lookup. A failed open is not followed by a close.
  const Case cases[] = {
      {"?*INSTR", 0, VI_SUCCESS, VI_SUCCESS, 0, 0, 0, 0},
      {"?*INSTR{VI_ATTR_INTF_NUM==0} ", 0, VI_SUCCESS, VI_ERROR_INV_EXPR, 0, 0, 0, 0},
      {"?*INSTR{VI_ATTR_INTF_NUM==0}", 0, VI_SUCCESS, VI_SUCCESS, 1, 1, 1, 0},
      {"?*INSTR{VI_ATTR_INTF_NUM==0}", 1, VI_SUCCESS, VI_ERROR_RSRC_NFOUND, 1, 1, 1, 0},
      {"?*INSTR{vi_attr_intf_num==0}", 0, VI_SUCCESS, VI_ERROR_RSRC_NFOUND, 1, 0, 1, 0},
      {"?*INSTR{VI_ATTR_INTF_NUM==0 || VI_ATTR_X==1}", 0, VI_SUCCESS, VI_SUCCESS, 1, 1, 1, 1},
      {"?*INSTR{VI_ATTR_INTF_NUM==\"0\"}", 0, VI_SUCCESS, VI_ERROR_INV_EXPR, 1, 1, 1, 0},
      {"?*INSTR{VI_ATTR_INTF_NUM==}", 0, VI_SUCCESS, VI_ERROR_INV_EXPR, 1, 1, 1, 0},
      {"?*INSTR{}", 0, VI_SUCCESS, VI_ERROR_RSRC_NFOUND, 1, 0, 1, 0},
      {"?*INSTR{VI_ATTR_INTF_NUM==0}", 0, VI_ERROR_RSRC_NFOUND, VI_ERROR_RSRC_NFOUND, 1, 0, 0, 0},
  };
  for (const Case &c : cases) {
    // Starts each row from zero, so the expected counts are per call and not running totals.
    g_counts = Counts{};
    g_counts.intfNum = c.intfNum;
    g_counts.openStatus = c.openStatus;
    EXPECT_EQ(Match(c.expr), c.status) << c.expr;
    EXPECT_EQ(g_counts.opens, c.opens) << c.expr;
    EXPECT_EQ(g_counts.gets, c.gets) << c.expr;
    EXPECT_EQ(g_counts.closes, c.closes) << c.expr;
    EXPECT_EQ(g_counts.lookups, c.lookups) << c.expr;
    EXPECT_EQ(g_counts.unlockedCalls, 0) << c.expr;
    EXPECT_TRUE(LockFreeForOthers()) << c.expr;
  }
}

TEST_F(AttrMatch, LetsACallbackRetakeTheLock) {
  g_counts.retakeLock = true;
  EXPECT_EQ(Match("{VI_ATTR_INTF_NUM==0}"), VI_SUCCESS);
  EXPECT_EQ(g_counts.opens, 1);
  EXPECT_TRUE(LockFreeForOthers());
}

TEST_F(AttrMatch, RefusesMissingArguments) {
  EXPECT_EQ(visaMatchAttrExpr(0x1234, nullptr, "GPIB0::1::INSTR", Lookup, nullptr), VI_ERROR_USER_BUF);
  EXPECT_EQ(visaMatchAttrExpr(0x1234, "{VI_ATTR_INTF_NUM==0}", nullptr, Lookup, nullptr), VI_ERROR_USER_BUF);
  // The resource name is needed only when there is an attribute part, so null is accepted here.
  EXPECT_EQ(visaMatchAttrExpr(0x1234, "?*INSTR", nullptr, Lookup, nullptr), VI_SUCCESS);
  EXPECT_EQ(g_counts.opens, 0);
}

TEST_F(AttrMatch, RefusesAnAttributePartBeforeTheCallbacksAreRegistered) {
  kxvisaSetLibraryCallbacks(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(Match("?*INSTR{VI_ATTR_INTF_NUM==0}"), VI_ERROR_INV_SETUP);
  EXPECT_EQ(Match("?*INSTR"), VI_SUCCESS);
  // The missing brace is reported even with no callbacks registered, so the form of the expression
  // is checked before the setup.
  EXPECT_EQ(Match("?*INSTR{VI_ATTR_INTF_NUM==0"), VI_ERROR_INV_EXPR);
  kxvisaSetLibraryCallbacks(Open, nullptr, nullptr, Close);
  EXPECT_EQ(Match("?*INSTR{VI_ATTR_INTF_NUM==0}"), VI_ERROR_INV_SETUP);
  kxvisaSetLibraryCallbacks(Open, GetAttribute, nullptr, nullptr);
  EXPECT_EQ(Match("?*INSTR{VI_ATTR_INTF_NUM==0}"), VI_ERROR_INV_SETUP);
  EXPECT_EQ(g_counts.opens, 0);
  // The third callback is never called, so it may stay empty.
  kxvisaSetLibraryCallbacks(Open, GetAttribute, nullptr, Close);
  EXPECT_EQ(Match("?*INSTR{VI_ATTR_INTF_NUM==0}"), VI_SUCCESS);
  EXPECT_TRUE(LockFreeForOthers());
}

TEST_F(AttrMatch, ReportsALockThatCannotBeTaken) {
  // Another thread holds the lock; with the library unloading, waits end
  // at once.
  std::atomic<bool> taken{false}, done{false};
  // The lock is taken and released on this same thread, which keeps it until done is set.
  std::thread holder([&] {
    ViBoolean acquired = VI_FALSE;
    visaSemAcquire(ListLock(), VI_TMO_INFINITE, &acquired);
    taken = acquired != 0;
    while (!done) std::this_thread::yield();
    visaSemRelease(ListLock(), &acquired);
  });
  while (!taken) std::this_thread::yield();
  // Set only once the holder has the lock, because the holder's own infinite wait would otherwise
  // be cut short too.
  kxvisa::lib::SetUnloading(true);
  EXPECT_EQ(Match("?*INSTR{VI_ATTR_INTF_NUM==0}"), VI_ERROR_SYSTEM_ERROR);
  // Cleared before the last probe and the teardown, which need the library in its normal state.
  kxvisa::lib::SetUnloading(false);
  done = true;
  holder.join();
  EXPECT_EQ(g_counts.opens, 0);
  EXPECT_TRUE(LockFreeForOthers());
}

}  // namespace
