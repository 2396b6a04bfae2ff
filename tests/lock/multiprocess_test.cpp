// SPDX-License-Identifier: MIT
// Locks between processes: this test process and peer programs meet on the
// same resource records in the shared section.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "lock/lock_fixture.h"
#include "support/library.h"

namespace kxvisa::test {
namespace {

using MultiProcess = LockTest;

// A peer's result line split into words ("lock 1 00000000 12 key...").
struct Line {
  std::vector<std::string> words;
  std::string rest;  // everything after the fourth word (a key)
  // A generated key contains spaces, so it can't be split into words. After four words the
  // remainder is taken whole, without its leading blanks; a shorter line leaves rest empty.
  explicit Line(const std::string &text) {
    std::istringstream in(text);
    std::string w;
    while (words.size() < 4 && in >> w) words.push_back(w);
    std::getline(in >> std::ws, rest);
  }
  const std::string &word(size_t i) const {
    // Static because the function returns a reference, which must outlive the call when the word
    // is missing.
    static const std::string none;
    return i < words.size() ? words[i] : none;
  }
  // The status is printed as hexadecimal. Error codes have the top bit set, so the value is parsed
  // as unsigned and then cast to the signed type. The line needs a third word: std::stoul throws
  // on an empty string.
  ViStatus status() const { return ViStatus(std::stoul(word(2), nullptr, 16)); }
  long ms() const { return std::stol(word(3)); }
};

// Reads lines until one begins with prefix; fails the test on end of output.
Line Expect(Peer &peer, const std::string &prefix, int timeoutMs = 15000) {
  for (;;) {
    std::string l = peer.ReadLine(timeoutMs);
    if (l.empty()) {
      ADD_FAILURE() << "peer ended before \"" << prefix << "\"";
      return Line("");
    }
    // Lines that don't match are dropped for good, so callers must ask for results in the order in
    // which the script produces them.
    if (l.rfind(prefix, 0) == 0) return Line(l);
  }
}

uint32_t TickOf(Peer &peer) { return uint32_t(std::stoul(Expect(peer, "tick").word(1))); }

std::string Hex(ViStatus st) {
  char buf[16];
  // The cast prints a negative status as its eight-digit code, which makes a failed comparison
  // readable.
  snprintf(buf, sizeof buf, "%08X", unsigned(st));
  return buf;
}

TEST_F(MultiProcess, TwoProcessesRacingForTheExclusiveLockTakeTurns) {
  TestSession mine(1);  // keeps the record alive between the peers
  // A common start 400 ms ahead gives both peers time to get ready, so that their requests really
  // collide.
  uint32_t start = visaGetTickCount() + 400;
  // The two ticks enclose the time the lock is held: one follows the grant, the other comes after
  // the 150 ms sleep and just before the unlock.
  std::vector<std::string> script = {"at," + std::to_string(start), "lock,1,1,4294967295", "tick", "sleep,150",
                                     "tick", "unlock,1"};
  Peer p(script), q(script);
  Line lp = Expect(p, "lock"), lq = Expect(q, "lock");
  uint32_t pGranted = TickOf(p), pReleasing = TickOf(p);
  uint32_t qGranted = TickOf(q), qReleasing = TickOf(q);
  EXPECT_EQ(lp.status(), VI_SUCCESS);
  EXPECT_EQ(lq.status(), VI_SUCCESS);
  EXPECT_EQ(Line(p.ReadLine()).status(), VI_SUCCESS);
  EXPECT_EQ(Line(q.ReadLine()).status(), VI_SUCCESS);
  // Exactly one was granted at once; the other waited for its unlock.
  bool pFirst = lp.ms() < lq.ms();
  Line &first = pFirst ? lp : lq, &second = pFirst ? lq : lp;
  EXPECT_LT(first.ms(), 100);
  // The loser waits for the winner's 150 ms sleep, less 20 ms for a slightly uneven start.
  EXPECT_GE(second.ms(), 130);
  uint32_t firstReleasing = pFirst ? pReleasing : qReleasing;
  uint32_t secondGranted = pFirst ? qGranted : pGranted;
  // The signed difference stays right when the 32-bit tick wraps: granted at 5 after releasing at
  // 0xFFFFFFFB gives 10. Equal ticks are allowed.
  EXPECT_GE(int32_t(secondGranted - firstReleasing), 0) << "both held the lock at once";
  (void)pGranted, (void)qGranted;
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(q.Wait(), 0);
  EXPECT_EQ(mine.record()->lockWaiters, 0u);
  EXPECT_EQ(mine.record()->lockState, 0u);
}

TEST_F(MultiProcess, GeneratedKeyJoinsFromAnotherProcess) {
  TestSession a(1);
  std::string key;
  ASSERT_EQ(a.Lock(VI_SHARED_LOCK, 0, nullptr, &key), VI_SUCCESS);
  // Three requests meet the lock held here: the right key, the key with one character added, and
  // no key at all.
  Peer peer({"lock,1/0,2,0," + key, "lock,1/1,2,150," + key + "x", "lock,1/2,2,10000", "unlock,1/0", "state,1"});
  Line joined = Expect(peer, "lock 1/0");
  EXPECT_EQ(joined.status(), VI_SUCCESS);
  EXPECT_EQ(joined.rest, key);
  Line wrong = Expect(peer, "lock 1/1");
  EXPECT_EQ(wrong.status(), VI_ERROR_INV_ACCESS_KEY);
  // Waiting out the 150 ms shows that the wrong key was treated as a join. A nested request with a
  // wrong key would have been refused at once.
  EXPECT_GE(wrong.ms(), 140);
  EXPECT_LT(wrong.ms(), 2000);
  Line empty = Expect(peer, "lock 1/2");
  EXPECT_EQ(empty.status(), VI_ERROR_INV_ACCESS_KEY);
  EXPECT_LT(empty.ms(), 100);
  EXPECT_EQ(Expect(peer, "unlock 1/0").status(), VI_SUCCESS);
  Line state = Expect(peer, "state 1");
  EXPECT_EQ(state.word(2), "2");   // still shared: this process holds it
  EXPECT_EQ(state.word(3), "0");   // lockWaiters
  EXPECT_EQ(peer.Wait(), 0);
  // The peer's share is gone, and only this session's remains.
  EXPECT_EQ(a.record()->sharedHolders, 1u);
  EXPECT_EQ(a.Unlock(), VI_SUCCESS);
}

TEST_F(MultiProcess, KilledExclusiveHolderIsRecoveredByTheGateAndByLockRequests) {
  TestSession a(1), b(1);
  // The same death is repaired along two paths, first by a gate entry and then by a lock request.
  // Each round must leave the record free for the next.
  for (bool throughGate : {true, false}) {
    SCOPED_TRACE(throughGate ? "gate" : "lock request");
    Peer holder({"lock,1,1,0", "enter,1", "hang"});
    ASSERT_EQ(Expect(holder, "lock 1").status(), VI_SUCCESS);
    ASSERT_EQ(Expect(holder, "enter 1").status(), VI_SUCCESS);
    EXPECT_EQ(b.Enter(), VI_ERROR_RSRC_LOCKED);
    holder.Kill(SIGKILL);
    holder.Wait();
    // The dead holder's operation stays counted: nothing can end it.
    kxvisaRsrcRecord *r = a.record();
    ASSERT_EQ(r->opsInProgress, 1u);
    // Reset by hand, because a lock request waits for other sessions' operations and would wait
    // for one that can't end.
    r->opsInProgress = 0;
    if (throughGate) {
      EXPECT_EQ(b.Enter(), VI_SUCCESS);
      // The gate cleared the dead holder's lock without taking one for b, so a can enter beside
      // it.
      EXPECT_EQ(r->lockState, 0u);
      EXPECT_EQ(a.Enter(), VI_SUCCESS);
      EXPECT_EQ(a.Exit(), VI_SUCCESS);
      EXPECT_EQ(b.Exit(), VI_SUCCESS);
    } else {
      ViStatus st = 0;
      long ms = ElapsedMs([&] { st = a.Lock(VI_EXCLUSIVE_LOCK, 10000); });
      EXPECT_EQ(st, VI_SUCCESS);
      EXPECT_LT(ms, 200) << "waited for the time-out";
      // The recovered lock now belongs to a, so b is refused until a unlocks.
      EXPECT_EQ(b.Enter(), VI_ERROR_RSRC_LOCKED);
      EXPECT_EQ(a.Unlock(), VI_SUCCESS);
      EXPECT_EQ(b.Enter(), VI_SUCCESS);
      EXPECT_EQ(b.Exit(), VI_SUCCESS);
    }
    EXPECT_EQ(r->lockWaiters, 0u);
  }
}

TEST_F(MultiProcess, LockRequestWaitsForAnotherProcesssOperation) {
  TestSession a(1), c(1);
  kxvisaRsrcRecord *r = a.record();
  Peer peer({"enter,1", "sleep,300", "leave,1", "state,1"});
  // The peer must be inside the gate before the request starts, or the lock would be granted
  // without a wait.
  ASSERT_EQ(Expect(peer, "enter 1").status(), VI_SUCCESS);
  ViStatus st = 0;
  long ms = 0;
  std::thread locker([&] { ms = ElapsedMs([&] { st = a.Lock(VI_EXCLUSIVE_LOCK, 5000); }); });
  while (rsrc::Load(r->lockWaiters) == 0) visaSleep(1);
  // No lock is held at this point. The waiting request alone keeps new operations out, so a stream
  // of them can't delay it forever.
  EXPECT_EQ(c.Enter(), VI_ERROR_RSRC_LOCKED) << "admitted while a lock request waits";
  locker.join();
  EXPECT_EQ(st, VI_SUCCESS);
  // The peer's 300 ms sleep may be partly over when the request starts, hence the lower limit of
  // 200.
  EXPECT_GE(ms, 200);
  EXPECT_EQ(Expect(peer, "leave 1").status(), VI_SUCCESS);
  EXPECT_EQ(peer.Wait(), 0);
  EXPECT_EQ(r->lockWaiters, 0u);
  EXPECT_EQ(r->opsInProgress, 0u);
  EXPECT_EQ(a.Unlock(), VI_SUCCESS);
}

TEST_F(MultiProcess, TimeOutsAgainstAnotherProcesssLock) {
  TestSession a(1);
  kxvisaRsrcRecord *r = a.record();
  Peer peer({"lock,1,1,0", "sleep,600", "unlock,1"});
  ASSERT_EQ(Expect(peer, "lock 1").status(), VI_SUCCESS);
  uint32_t locked = visaGetTickCount();
  // The cases share one 600 ms hold and depend on their order. The first two use about 100 ms of
  // it, and the unlimited request waits out the rest.
  struct Case {
    ViUInt32 timeout;
    ViStatus expected;
    long minMs, maxMs;
  } cases[] = {
      {0, VI_ERROR_RSRC_LOCKED, 0, 50},
      {100, VI_ERROR_RSRC_LOCKED, 95, 400},
      {VI_TMO_INFINITE, VI_SUCCESS, 0, 5000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "timeout " << c.timeout);
    ViStatus st = 0;
    long ms = ElapsedMs([&] { st = a.Lock(VI_EXCLUSIVE_LOCK, c.timeout); });
    EXPECT_EQ(Hex(st), Hex(c.expected));
    EXPECT_GE(ms, c.minMs);
    EXPECT_LE(ms, c.maxMs);
    EXPECT_EQ(r->lockWaiters, 0u);
  }
  // The clock was read after the peer's report arrived, when its sleep may already have begun, so
  // 500 is required instead of 600.
  EXPECT_GE(visaGetTickCount() - locked, 500u) << "granted before the holder unlocked";
  EXPECT_EQ(Expect(peer, "unlock 1").status(), VI_SUCCESS);
  EXPECT_EQ(peer.Wait(), 0);
  EXPECT_EQ(a.Unlock(), VI_SUCCESS);
}

}  // namespace
}  // namespace kxvisa::test
