// SPDX-License-Identifier: MIT
// Lock requests in one process: nesting, the join rules and keys, time-outs,
// bad input, release on close and recovery of a holder whose process died.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "lock/lock_fixture.h"
#include "lock/lock_internal.h"

namespace kxvisa::test {
namespace {

using Lock = LockTest;

// A process identity that names no living process: a child that has
// exited and been reaped.
ViUInt32 DeadProcessId() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  // Reaping is needed: an exited child that nobody has waited for still occupies its process id
  // and would look alive to an existence check.
  waitpid(pid, nullptr, 0);
  return ViUInt32(pid);
}

// A child that lives until Kill().
struct LiveProcess {
  // The fork happens in the member initializer, so parent and child both run the constructor body.
  // The child sees 0 there and the parent sees the child's id, or -1 if the fork failed.
  pid_t pid = fork();
  LiveProcess() {
    // The child must not return from the constructor, or a second copy of the test would run.
    // _exit also skips the exit handlers inherited from the test program.
    if (pid == 0) {
      pause();
      _exit(0);
    }
  }
  void Kill() {
    // The check matters for -1 as well: kill(-1, ...) would signal every process this user may
    // signal. It also makes the destructor's call harmless after an explicit Kill().
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~LiveProcess() { Kill(); }
};

// Follows one session's exclusive count through 1, 2, 1 and 0, checking the record after the first
// request and after the last release. Releasing must clear the owner words and the process too,
// not just the state.
TEST_F(Lock, ExclusiveNestsAndUnwinds) {
  TestSession a(1);
  kxvisaRsrcRecord *r = a.record();
  EXPECT_EQ(a.Lock(VI_EXCLUSIVE_LOCK), VI_SUCCESS);
  EXPECT_EQ(r->lockState, 1u);
  EXPECT_EQ(r->exclusiveProcess, visaProcGetID());
  // The 64-bit handle is stored as two 32-bit words. A handle of 0x00007F0012345678 gives
  // 0x12345678 here and 0x00007F00 in the high word.
  EXPECT_EQ(r->exclusiveOwner, ViUInt32(uint64_t(a.vi())));
  EXPECT_EQ(r->exclusiveOwnerHigh, ViUInt32(uint64_t(a.vi()) >> 32));
  EXPECT_EQ(a.Lock(VI_EXCLUSIVE_LOCK), VI_SUCCESS_NESTED_EXCLUSIVE);
  EXPECT_EQ(r->exclusiveCount, 2u);
  EXPECT_EQ(kxvisaRsrcGetLockState(r), 1u);

  // An unlock reports what is left: going from 2 to 1 the lock is still held, so the status is the
  // nested one. Going from 1 to 0 gives plain success, and a further unlock finds nothing to
  // release.
  EXPECT_EQ(a.Unlock(), VI_SUCCESS_NESTED_EXCLUSIVE);
  EXPECT_EQ(a.Unlock(), VI_SUCCESS);
  EXPECT_EQ(a.Unlock(), VI_ERROR_SESN_NLOCKED);
  EXPECT_EQ(r->lockState, 0u);
  EXPECT_EQ(r->exclusiveOwner, 0u);
  EXPECT_EQ(r->exclusiveOwnerHigh, 0u);
  EXPECT_EQ(r->exclusiveProcess, 0u);
  EXPECT_EQ(r->lockWaiters, 0u);
}

TEST_F(Lock, HolderIsTheHandleAndTheProcessTogether) {
  TestSession a(1);
  ASSERT_EQ(a.Lock(VI_EXCLUSIVE_LOCK), VI_SUCCESS);
  kxvisaRsrcRecord *r = a.record();
  // Same handle, other process; same process, handle differing only in the
  // upper word (LP64) or the lower one: none of them is the holder.
  kxvisaSessionIO fake = *a.get();
  // The fake is a copy that points at the same record, so an unlock through it would change the
  // real lock if the holder check let it pass. The session itself stays unchanged.
  fake.ownerProcess = visaProcGetID() + 1;
  EXPECT_EQ(kxvisaUnlock(&fake), VI_ERROR_SESN_NLOCKED);
  fake = *a.get();
  // Flips only the top bit. With an 8-byte ViSession the shift is 8 * 8 - 1 = 63, so the low word
  // still equals exclusiveOwner and only a comparison of the high word can tell the two apart.
  fake.handle ^= ViSession(1) << (sizeof(ViSession) * 8 - 1);
  EXPECT_EQ(kxvisaUnlock(&fake), VI_ERROR_SESN_NLOCKED);
  fake = *a.get();
  fake.handle ^= 0x10;
  EXPECT_EQ(kxvisaUnlock(&fake), VI_ERROR_SESN_NLOCKED);
  EXPECT_EQ(r->exclusiveCount, 1u);
  EXPECT_EQ(a.Unlock(), VI_SUCCESS);
}

// Both sessions belong to this process, so the refusals come from the handle alone. A refused
// request must leave no trace: no waiter counted, no share taken, and the holder's count still 1.
TEST_F(Lock, ExclusiveAgainstAnotherExclusiveTimesOut) {
  TestSession a(1), b(1);
  ASSERT_EQ(a.record(), b.record());
  ASSERT_EQ(a.Lock(VI_EXCLUSIVE_LOCK), VI_SUCCESS);
  struct Case {
    ViUInt32 type, timeout;
    // The time limits show whether the request waited. A time-out of 100 must use nearly all of
    // it, with 5 ms allowed for clock rounding, while the upper limit leaves room for a busy
    // machine.
    long minMs, maxMs;
  } cases[] = {
      {VI_EXCLUSIVE_LOCK, 0, 0, 50},
      {VI_EXCLUSIVE_LOCK, 100, 95, 400},
      {VI_SHARED_LOCK, 0, 0, 50},  // no shared holder to join
      {VI_SHARED_LOCK, 100, 95, 400},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " timeout " << c.timeout);
    ViStatus st = 0;
    long ms = ElapsedMs([&] { st = b.Lock(c.type, c.timeout, "k"); });
    EXPECT_EQ(st, VI_ERROR_RSRC_LOCKED);
    EXPECT_GE(ms, c.minMs);
    EXPECT_LE(ms, c.maxMs);
    EXPECT_EQ(a.record()->lockWaiters, 0u);
    EXPECT_EQ(a.record()->exclusiveCount, 1u);
    EXPECT_EQ(b->sharedLockCount, 0u);
  }
}

// The lock is taken before the thread starts, so b's request must wait for the 50 ms sleep to end.
// The unlock comes from another thread and still succeeds, because a holder is a handle and a
// process, not a thread.
TEST_F(Lock, InfiniteWaitEndsWhenTheHolderUnlocks) {
  TestSession a(1), b(1);
  ASSERT_EQ(a.Lock(VI_EXCLUSIVE_LOCK), VI_SUCCESS);
  std::thread releaser([&] {
    visaSleep(50);
    EXPECT_EQ(a.Unlock(), VI_SUCCESS);
  });
  ViStatus st = 0;
  long ms = ElapsedMs([&] { st = b.Lock(VI_EXCLUSIVE_LOCK, VI_TMO_INFINITE); });
  releaser.join();
  EXPECT_EQ(st, VI_SUCCESS);
  EXPECT_GE(ms, 45);
  EXPECT_LE(ms, 1000);
  EXPECT_EQ(b.record()->lockWaiters, 0u);
  EXPECT_EQ(b.Unlock(), VI_SUCCESS);
}

TEST_F(Lock, GeneratedKeyHasItsFormAndLetsOthersJoin) {
  TestSession a(1), b(1), c(1);
  std::string key, joined, third;
  // A null key and an empty key must behave alike, so the whole sequence runs once for each. The
  // second round also starts with the first round's key still in the record and must replace it.
  for (const char *none : {static_cast<const char *>(nullptr), ""}) {
    SCOPED_TRACE(none ? "empty requested key" : "null requested key");
    ASSERT_EQ(a.Lock(VI_SHARED_LOCK, 0, none, &key), VI_SUCCESS);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(key, m, std::regex(R"((\d+)_(\d+):(\d+):(\d+) (\d+) (\d+) (\d{4}))"))) << key;
    // Group 0 is the whole match and group 1 the leading number, so the check starts at 2. Those
    // fields carry no padding: "9:5:7" passes and "09:05:07" fails.
    for (size_t i = 2; i < m.size(); ++i) EXPECT_TRUE(m[i].str() == "0" || m[i].str()[0] != '0') << key;
    EXPECT_LT(std::stoi(m[2]), 24);
    EXPECT_GE(std::stoi(m[7]), 2024);
    EXPECT_STREQ(a.record()->accessKey, key.c_str());

    EXPECT_EQ(b.Lock(VI_SHARED_LOCK, 0, key.c_str(), &joined), VI_SUCCESS);
    EXPECT_EQ(joined, key);
    EXPECT_EQ(a.record()->sharedHolders, 2u);

    // A wrong key and a missing key end in the same status but take different times. The wrong key
    // uses up its 60 ms, as the shared lock might end meanwhile; the missing key is refused at
    // once, despite a limit of 5000.
    ViStatus st = 0;
    long ms = ElapsedMs([&] { st = c.Lock(VI_SHARED_LOCK, 60, "wrong", &third); });
    EXPECT_EQ(st, VI_ERROR_INV_ACCESS_KEY);
    EXPECT_GE(ms, 55);
    ms = ElapsedMs([&] { st = c.Lock(VI_SHARED_LOCK, 5000, none); });
    EXPECT_EQ(st, VI_ERROR_INV_ACCESS_KEY) << "a join needs a key";
    EXPECT_LT(ms, 100) << "refused at once";
    EXPECT_EQ(c->sharedLockCount, 0u);
    EXPECT_EQ(a.record()->sharedHolders, 2u);
    EXPECT_EQ(a.record()->lockWaiters, 0u);

    // With two holders, the first unlock leaves one share and state 2. The second one ends the
    // shared lock.
    EXPECT_EQ(a.Unlock(), VI_SUCCESS);
    EXPECT_EQ(a.record()->lockState, 2u);
    EXPECT_EQ(b.Unlock(), VI_SUCCESS);
    EXPECT_EQ(a.record()->lockState, 0u);
    EXPECT_STREQ(a.record()->accessKey, key.c_str()) << "the old key stays until the next shared lock";
  }
}

// The wrong key is not final while time remains. After about 40 ms the first shared lock ends, the
// record is free, and b starts a new shared lock under "second" well within its 2000 ms.
TEST_F(Lock, WrongKeyWaitsUntilTheSharedLockEndsAndThenTakesItsOwn) {
  TestSession a(1), b(1);
  ASSERT_EQ(a.Lock(VI_SHARED_LOCK, 0, "first"), VI_SUCCESS);
  std::thread releaser([&] {
    visaSleep(40);
    EXPECT_EQ(a.Unlock(), VI_SUCCESS);
  });
  std::string key;
  EXPECT_EQ(b.Lock(VI_SHARED_LOCK, 2000, "second", &key), VI_SUCCESS);
  releaser.join();
  EXPECT_EQ(key, "second");
  EXPECT_STREQ(b.record()->accessKey, "second");
}

// A session that already shares may repeat the request without a key or with the exact key. A
// different key is refused immediately, even with 3000 ms to spend, and does not disturb the
// nesting.
TEST_F(Lock, SharedHolderNestsWithEmptyOrSameKeyOnly) {
  TestSession a(1);
  std::string key, again;
  ASSERT_EQ(a.Lock(VI_SHARED_LOCK, 0, "mine", &key), VI_SUCCESS);
  EXPECT_EQ(key, "mine");
  struct Case {
    const char *key;
    ViStatus expected;
  } cases[] = {
      {nullptr, VI_SUCCESS_NESTED_SHARED}, {"", VI_SUCCESS_NESTED_SHARED},
      {"mine", VI_SUCCESS_NESTED_SHARED},  {"MINE", VI_ERROR_INV_ACCESS_KEY},
      {"min", VI_ERROR_INV_ACCESS_KEY},
  };
  // Follows the expected nesting. It starts at 1, the three accepted keys raise it to 4 and the
  // two refused ones leave it there, so three nested unlocks and one final unlock must follow.
  ViUInt32 depth = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key ? c.key : "(null)");
    again.clear();
    ViStatus st = 0;
    long ms = ElapsedMs([&] { st = a.Lock(VI_SHARED_LOCK, 3000, c.key, &again); });
    EXPECT_EQ(st, c.expected);
    EXPECT_LT(ms, 100);
    if (st == VI_SUCCESS_NESTED_SHARED) {
      ++depth;
      EXPECT_EQ(again, "mine");
    }
    EXPECT_EQ(a->sharedLockCount, depth);
  }
  // Nesting is counted in the session and sharedHolders counts sessions, so four nested locks are
  // still one holder.
  EXPECT_EQ(a.record()->sharedHolders, 1u);
  while (depth-- > 1) EXPECT_EQ(a.Unlock(), VI_SUCCESS_NESTED_SHARED);
  EXPECT_EQ(a.Unlock(), VI_SUCCESS);
  EXPECT_EQ(a.record()->lockState, 0u);
}

// Shared and exclusive locks can exist together on one record. The state then reads 1 for as long
// as the exclusive lock lasts, whatever happens to the shares, and falls back to 2 while a share
// remains.
TEST_F(Lock, SharedHolderTakesExclusiveOnTopAndOthersMayStillJoin) {
  TestSession a(1), b(1), c(1);
  std::string key;
  ASSERT_EQ(a.Lock(VI_SHARED_LOCK, 0, nullptr, &key), VI_SUCCESS);
  ASSERT_EQ(b.Lock(VI_SHARED_LOCK, 0, key.c_str()), VI_SUCCESS);
  kxvisaRsrcRecord *r = a.record();

  EXPECT_EQ(a.Lock(VI_EXCLUSIVE_LOCK), VI_SUCCESS);
  EXPECT_EQ(r->lockState, 1u);
  EXPECT_EQ(a.Lock(VI_SHARED_LOCK, 0, key.c_str()), VI_ERROR_INV_SETUP) << "holder asks for shared beside holders";
  EXPECT_EQ(b.Lock(VI_EXCLUSIVE_LOCK, 0), VI_ERROR_RSRC_LOCKED);
  EXPECT_EQ(c.Lock(VI_SHARED_LOCK, 0, key.c_str()), VI_SUCCESS) << "join beside the exclusive lock";
  // The holders are a, b and c. The unlocks of c and b bring the count from 3 to 1 without
  // touching the exclusive lock, which belongs to a.
  EXPECT_EQ(r->sharedHolders, 3u);
  EXPECT_EQ(c.Unlock(), VI_SUCCESS);
  EXPECT_EQ(r->lockState, 1u);
  EXPECT_EQ(b.Unlock(), VI_SUCCESS);
  EXPECT_EQ(r->lockState, 1u);

  // The session holds both kinds, so the first unlock takes off the exclusive lock and its status
  // reports the share still held. The second unlock releases that share.
  EXPECT_EQ(a.Unlock(), VI_SUCCESS_NESTED_SHARED) << "the exclusive lock goes first";
  EXPECT_EQ(r->lockState, 2u);
  EXPECT_EQ(a.Unlock(), VI_SUCCESS);
  EXPECT_EQ(r->lockState, 0u);
  EXPECT_EQ(r->sharedHolders, 0u);
}

TEST_F(Lock, KeyLengthLimit) {
  TestSession a(1), b(1);
  // The two keys sit on either side of the limit: 255 characters are stored and returned whole,
  // 256 are refused.
  std::string longest(255, 'k'), tooLong(256, 'k');
  std::string key;
  // A key too long to store changes nothing, in every lock state.
  EXPECT_EQ(a.Lock(VI_SHARED_LOCK, 100, tooLong.c_str()), VI_ERROR_INV_ACCESS_KEY);
  EXPECT_EQ(a.record()->lockState, 0u);
  ASSERT_EQ(a.Lock(VI_SHARED_LOCK, 0, longest.c_str(), &key), VI_SUCCESS);
  EXPECT_EQ(key, longest);
  EXPECT_EQ(b.Lock(VI_SHARED_LOCK, 0, longest.c_str(), &key), VI_SUCCESS);
  // b already shares the lock here, so the request counts as nesting with another key. Its
  // existing share must survive the refusal.
  EXPECT_EQ(b.Lock(VI_SHARED_LOCK, 100, tooLong.c_str()), VI_ERROR_INV_ACCESS_KEY);
  EXPECT_EQ(b->sharedLockCount, 1u);
  EXPECT_EQ(a.record()->sharedHolders, 2u);
  EXPECT_EQ(a.record()->lockWaiters, 0u);
  // An exclusive request does not look at the key.
  EXPECT_EQ(a.Lock(VI_EXCLUSIVE_LOCK, 0, tooLong.c_str()), VI_SUCCESS);
}

// A key too long to store is judged where the decision reaches the key: a
// request decided before that gets the decision's own status, and a joiner
// waits for its key like any joiner with a wrong one.
TEST_F(Lock, TooLongKeyMeetsTheDecisionWhereItLooksAtTheKey) {
  // The record ends up with two shares and holder's exclusive lock on top. Each session then meets
  // the same bad key from a different position.
  TestSession holder(1), sharer(1), joiner(1);
  std::string tooLong(300, 'k');
  ASSERT_EQ(sharer.Lock(VI_SHARED_LOCK, 0, "shared"), VI_SUCCESS);
  ASSERT_EQ(holder.Lock(VI_SHARED_LOCK, 0, "shared"), VI_SUCCESS);
  ASSERT_EQ(holder.Lock(VI_EXCLUSIVE_LOCK, 0), VI_SUCCESS);  // on top, beside the sharer
  struct Case {
    const char *what;
    TestSession *session;
    ViStatus expected;
    // Only the joiner waits out its 100 ms, hence the lower limit of 95. The other two are decided
    // without waiting.
    long minMs, maxMs;
    ViUInt32 sharedLockCount;
  } cases[] = {
      {"the exclusive holder while others share", &holder, VI_ERROR_INV_SETUP, 0, 50, 1},
      {"a joiner waits in vain for its key", &joiner, VI_ERROR_INV_ACCESS_KEY, 95, 1000, 0},
      {"a shared holder nesting with another key", &sharer, VI_ERROR_INV_ACCESS_KEY, 0, 50, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ViStatus st = 0;
    long ms = ElapsedMs([&] { st = c.session->Lock(VI_SHARED_LOCK, 100, tooLong.c_str()); });
    EXPECT_EQ(st, c.expected);
    EXPECT_GE(ms, c.minMs);
    EXPECT_LE(ms, c.maxMs);
    // c.session is a pointer, so it is dereferenced first. The fixture's own operator-> then leads
    // to the session object.
    EXPECT_EQ((*c.session)->sharedLockCount, c.sharedLockCount);
    EXPECT_EQ(holder.record()->sharedHolders, 2u);
    EXPECT_EQ(holder.record()->lockWaiters, 0u);
    EXPECT_EQ(holder.record()->lockState, 1u);
  }
}

TEST_F(Lock, BadLockTypeAndCorruptStateAreRefused) {
  TestSession a(1);
  kxvisaRsrcRecord *r = a.record();
  // 0 and 3 lie just outside the two valid types. 0x80000001 has the low bit pattern of an
  // exclusive request, so it would pass if the type were masked instead of compared whole.
  for (ViUInt32 type : {0u, 3u, 0x80000001u}) EXPECT_EQ(a.Lock(type, 0), VI_ERROR_INV_LOCK_TYPE);
  // 7 is none of the states 0, 1 and 2. Each call must report it and leave the record as found,
  // with no waiter or use counted.
  r->lockState = 7;
  EXPECT_EQ(a.Lock(VI_EXCLUSIVE_LOCK, 100), VI_ERROR_INV_LOCK_TYPE);
  EXPECT_EQ(a.Lock(VI_SHARED_LOCK, 100, "k"), VI_ERROR_INV_LOCK_TYPE);
  EXPECT_EQ(a.Unlock(), VI_ERROR_SYSTEM_ERROR);
  EXPECT_EQ(a.Enter(), VI_ERROR_SYSTEM_ERROR);
  EXPECT_EQ(a.entered(), 0);
  EXPECT_EQ(a->useCount, 0u);
  EXPECT_EQ(r->lockWaiters, 0u);
  EXPECT_EQ(r->lockState, 7u);
  // Restores a valid state before the session's destructor releases its locks and closes the
  // record.
  r->lockState = 0;
}

TEST_F(Lock, SessionsWithoutARecordOrMutexAreRefused) {
  TestSession a(1);
  // A zeroed session on the stack, outside the object list and with no record. Releasing all its
  // locks succeeds because there are none, while a null session is an error.
  kxvisaSessionIO bare;
  memset(&bare, 0, sizeof bare);
  bare.handle = ViSession(&bare);
  EXPECT_EQ(kxvisaLock(nullptr, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(kxvisaLock(&bare, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(kxvisaUnlock(&bare), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(kxvisaUnlockAllSessionLocks(&bare), VI_SUCCESS);
  EXPECT_EQ(kxvisaUnlockAllSessionLocks(nullptr), VI_ERROR_INV_OBJECT);

  // A record whose mutex this process never allocated: claim a second
  // record without counting a session on it.
  bare.rsrcIdA = 99;
  // Identity 99 differs from a's 1, so this is a separate record. The calls now get past the
  // missing-record check and fail on the mutex, which turns VI_ERROR_INV_OBJECT into VI_ERROR_TMO.
  kxvisaRsrcRecord *r = kxvisaRsrcCreateResource(&bare);
  ASSERT_NE(r, nullptr);
  ASSERT_NE(r, a.record());
  EXPECT_EQ(kxvisaLock(&bare, VI_EXCLUSIVE_LOCK, 50, nullptr, nullptr), VI_ERROR_TMO);
  EXPECT_EQ(kxvisaUnlock(&bare), VI_ERROR_TMO);
  EXPECT_EQ(kxvisaUnlockAllSessionLocks(&bare), VI_SUCCESS);
  EXPECT_EQ(kxvisaRsrcGetLockState(r), KXVISA_RSRC_INVALID);
  EXPECT_EQ(r->lockWaiters, 0u);
  // No session is counted on this record, so no close would give it back. The test frees it by
  // hand.
  kxvisaRsrcFreeResource(r);
}

// Checks the refusal for both kinds of lock. In the shared case b has no share of its own, so its
// unlock must not count off the one that a holds.
TEST_F(Lock, UnlockingAnotherSessionsLockIsRefused) {
  TestSession a(1), b(1);
  ASSERT_EQ(a.Lock(VI_EXCLUSIVE_LOCK), VI_SUCCESS);
  EXPECT_EQ(b.Unlock(), VI_ERROR_SESN_NLOCKED);
  EXPECT_EQ(a.record()->exclusiveCount, 1u);
  ASSERT_EQ(a.Unlock(), VI_SUCCESS);
  ASSERT_EQ(a.Lock(VI_SHARED_LOCK, 0, "k"), VI_SUCCESS);
  EXPECT_EQ(b.Unlock(), VI_ERROR_SESN_NLOCKED);
  EXPECT_EQ(a.record()->sharedHolders, 1u);
}

TEST_F(Lock, UnlockAllReleasesTheSessionsShareOnce) {
  TestSession a(1), b(1), c(1);
  kxvisaRsrcRecord *r = a.record();
  std::string key;
  ASSERT_EQ(a.Lock(VI_SHARED_LOCK, 0, nullptr, &key), VI_SUCCESS);
  ASSERT_EQ(a.Lock(VI_SHARED_LOCK, 0, nullptr), VI_SUCCESS_NESTED_SHARED);
  ASSERT_EQ(b.Lock(VI_SHARED_LOCK, 0, key.c_str()), VI_SUCCESS);
  ASSERT_EQ(a.Lock(VI_EXCLUSIVE_LOCK), VI_SUCCESS);
  ASSERT_EQ(a.Lock(VI_EXCLUSIVE_LOCK), VI_SUCCESS_NESTED_EXCLUSIVE);

  // Before this call a has two nested shares and two nested exclusive locks, and sharedHolders is
  // 2. One call clears both nestings but takes only one holder off, which leaves b's share and
  // state 2.
  EXPECT_EQ(kxvisaUnlockAllSessionLocks(a.get()), VI_SUCCESS);
  EXPECT_EQ(r->lockState, 2u);
  EXPECT_EQ(r->exclusiveCount, 0u);
  EXPECT_EQ(r->exclusiveProcess, 0u);
  EXPECT_EQ(r->sharedHolders, 1u);
  // A retried close must not count a's share off a second time.
  EXPECT_EQ(kxvisaUnlockAllSessionLocks(a.get()), VI_SUCCESS);
  EXPECT_EQ(r->sharedHolders, 1u);
  EXPECT_EQ(r->lockState, 2u);

  // The last shared holder's release ends the shared lock, but never an
  // exclusive lock of another session.
  EXPECT_EQ(kxvisaUnlockAllSessionLocks(b.get()), VI_SUCCESS);
  EXPECT_EQ(r->lockState, 0u);
  // Neither a nor b holds anything now, so releasing their locks must leave c's exclusive lock
  // alone.
  ASSERT_EQ(c.Lock(VI_EXCLUSIVE_LOCK), VI_SUCCESS);
  EXPECT_EQ(kxvisaUnlockAllSessionLocks(a.get()), VI_SUCCESS);
  EXPECT_EQ(kxvisaUnlockAllSessionLocks(b.get()), VI_SUCCESS);
  EXPECT_EQ(r->lockState, 1u);
  EXPECT_EQ(c.Unlock(), VI_SUCCESS);
}

TEST_F(Lock, DeadHoldersExclusiveLockIsRecovered) {
  TestSession a(1), b(1), c(1);
  // One dead id serves all four cases. The ghost sessions live in this process and have its mutex;
  // only their ownerProcess names the dead one.
  ViUInt32 dead = DeadProcessId();
  kxvisaRsrcRecord *r = a.record();
  std::string key;

  // Each case leaves an exclusive lock owned by the dead process and then lets b ask. With c
  // sharing, a new exclusive request still fails, since c is alive. With no sharer, a shared
  // request finds the record free again and starts its own lock under "k".
  struct Case {
    const char *name;
    bool withSharedHolder;
    ViUInt32 request;
    ViUInt32 timeout;
    ViStatus expected;
    ViUInt32 stateAfter;
  } cases[] = {
      {"exclusive request", false, VI_EXCLUSIVE_LOCK, 5000, VI_SUCCESS, 1},
      // The dead holder's exclusive lock goes; the live shared lock stays.
      {"exclusive request beside shared holders", true, VI_EXCLUSIVE_LOCK, 50, VI_ERROR_RSRC_LOCKED, 2},
      {"join beside the dead holder", true, VI_SHARED_LOCK, 5000, VI_SUCCESS, 2},
      {"shared request with nobody to join", false, VI_SHARED_LOCK, 5000, VI_SUCCESS, 2},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    if (k.withSharedHolder) {
      ASSERT_EQ(c.Lock(VI_SHARED_LOCK, 0, nullptr, &key), VI_SUCCESS);
    }
    // The holder is a session of a process that is gone.
    TestSession ghost(1, dead);
    if (k.withSharedHolder) {
      ASSERT_EQ(ghost.Lock(VI_SHARED_LOCK, 0, key.c_str()), VI_SUCCESS);
    }
    ASSERT_EQ(ghost.Lock(VI_EXCLUSIVE_LOCK), VI_SUCCESS);
    // With the count at zero, the ghost's destructor finds no share of its own to take off the
    // record.
    ghost->sharedLockCount = 0;  // its shared lock stays counted in sharedHolders

    ViStatus st = 0;
    long ms = ElapsedMs([&] { st = b.Lock(k.request, k.timeout, k.withSharedHolder ? key.c_str() : "k"); });
    EXPECT_EQ(st, k.expected);
    // Far below the 5000 ms limits, so a success came from recovery and not from the end of the
    // wait.
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(r->lockState, k.stateAfter);
    EXPECT_NE(r->exclusiveProcess, dead);
    EXPECT_EQ(r->lockWaiters, 0u);
    // The live sessions release first, while the counts still include them. The direct resets come
    // after that, because nothing else would remove the dead process's share, and the next case
    // needs a free record.
    kxvisaUnlockAllSessionLocks(b.get());
    kxvisaUnlockAllSessionLocks(c.get());
    b->sharedLockCount = 0;
    c->sharedLockCount = 0;
    r->sharedHolders = 0;  // drop the dead process's shared lock
    r->lockState = 0;
  }
}

// The holder is alive when b starts to wait, so a check made once at the start of the request
// would not be enough. The wait has no time limit, so it must keep looking at the holder's process
// to end at all.
TEST_F(Lock, WaiterNoticesAHolderThatDiesDuringTheWait) {
  TestSession a(1), b(1);
  LiveProcess holder;
  // A failed fork would give -1, which is no usable owner for the ghost session.
  ASSERT_GT(holder.pid, 0);
  TestSession ghost(1, ViUInt32(holder.pid));
  ASSERT_EQ(ghost.Lock(VI_EXCLUSIVE_LOCK), VI_SUCCESS);
  std::thread killer([&] {
    visaSleep(50);
    holder.Kill();
  });
  ViStatus st = 0;
  long ms = ElapsedMs([&] { st = b.Lock(VI_EXCLUSIVE_LOCK, VI_TMO_INFINITE); });
  killer.join();
  EXPECT_EQ(st, VI_SUCCESS);
  EXPECT_GE(ms, 45);
  EXPECT_LT(ms, 1000);
  EXPECT_EQ(b.Unlock(), VI_SUCCESS);
}

TEST_F(Lock, ThreadsRacingForTheExclusiveLockGetItOneAtATime) {
  constexpr int kThreads = 8, kRounds = 200;
  std::vector<std::unique_ptr<TestSession>> sessions;
  // Each thread needs its own session. With a shared one, a second request would nest instead of
  // waiting, and nothing would be excluded.
  for (int i = 0; i < kThreads; ++i) sessions.push_back(std::make_unique<TestSession>(1));
  std::atomic<int> inside{0}, overlaps{0}, granted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kRounds; ++n) {
        if (sessions[i]->Lock(VI_EXCLUSIVE_LOCK, VI_TMO_INFINITE) != VI_SUCCESS) continue;
        // fetch_add returns the previous value, so anything but 0 means another thread is between
        // its lock and its unlock.
        if (inside.fetch_add(1) != 0) overlaps++;
        granted++;
        // Must come before the unlock. Otherwise the next holder could enter while this thread is
        // still counted and report a false overlap.
        inside.fetch_sub(1);
        EXPECT_EQ(sessions[i]->Unlock(), VI_SUCCESS);
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  // A request that failed was skipped by the continue above, so it shows up here as a missing
  // grant: 8 * 200 = 1600 are expected.
  EXPECT_EQ(granted.load(), kThreads * kRounds);
  kxvisaRsrcRecord *r = sessions[0]->record();
  EXPECT_EQ(r->lockState, 0u);
  EXPECT_EQ(r->lockWaiters, 0u);
}

TEST(AccessKey, KeysOfOneSecondDifferAlsoAcrossFork) {
  char a[KXVISA_ACCESS_KEY_SIZE], b[KXVISA_ACCESS_KEY_SIZE];
  kxvisa::lock::MakeAccessKey(a);
  kxvisa::lock::MakeAccessKey(b);
  EXPECT_STRNE(a, b);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // The child inherits a copy of everything in memory, including whatever the two earlier keys
  // left behind. Both processes make their next key from that same starting point.
  pid_t pid = fork();
  if (pid == 0) {
    char k[KXVISA_ACCESS_KEY_SIZE];
    kxvisa::lock::MakeAccessKey(k);
    // Sends the whole buffer, since the parent reads exactly that many bytes.
    ssize_t unused = write(pipefd[1], k, sizeof k);
    (void)unused;
    _exit(0);
  }
  char parent[KXVISA_ACCESS_KEY_SIZE], child[KXVISA_ACCESS_KEY_SIZE] = {};
  kxvisa::lock::MakeAccessKey(parent);
  // Blocks until the child has written its key, so no other synchronization is needed.
  ASSERT_EQ(read(pipefd[0], child, sizeof child), ssize_t(sizeof child));
  waitpid(pid, nullptr, 0);
  close(pipefd[0]);
  close(pipefd[1]);
  // A forked child shares nothing with its parent that would repeat a key.
  EXPECT_NE(strtol(parent, nullptr, 10), strtol(child, nullptr, 10)) << parent << " / " << child;
}

}  // namespace
}  // namespace kxvisa::test
