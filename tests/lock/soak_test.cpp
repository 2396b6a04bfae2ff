// SPDX-License-Identifier: MIT
// Soak: four peer processes of four threads each lock, unlock and pass the
// gate at random on three resources, checking every status and, through a
// page they share, that no two sessions hold an exclusive lock at once and
// no operation is admitted beside another's exclusive lock. Afterwards the
// records must be back at rest. KXVISA_SOAK_SECONDS sets the run time
// (default 3 s).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "lock/lock_fixture.h"
#include "support/emulation.h"
#include "support/library.h"

namespace kxvisa::test {
namespace {

constexpr int kPeers = 4, kThreads = 4, kResources = 3;

int SoakSeconds() {
  const char *v = getenv("KXVISA_SOAK_SECONDS");
  int s = v ? atoi(v) : 0;
  return s > 0 ? s : 3;
}

class Soak : public LockTest {
 protected:
  void SetUp() override {
    LockTest::SetUp();
    char path[] = "/tmp/kxvisa-soak-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    close(fd);
    page_ = path;
    // Sessions of this process keep the records alive for the checks.
    for (int r = 0; r < kResources; ++r) mine_.push_back(std::make_unique<TestSession>(ViUInt16(100 + r)));
  }
  void TearDown() override {
    mine_.clear();
    unlink(page_.c_str());
    LockTest::TearDown();
  }

  std::vector<std::string> Script(const char *mode) const {
    return {"soak," + std::to_string(SoakSeconds()) + "," + std::to_string(kThreads) + "," +
            std::to_string(kResources) + "," + mode + "," + page_};
  }
  // Returns the peer's count of operations.
  static unsigned long long ExpectFinished(Peer &p, int seconds) {
    std::string last = p.ReadLine((seconds + 60) * 1000);
    unsigned long long ops = 0;
    EXPECT_EQ(sscanf(last.c_str(), "soak ok %llu", &ops), 1) << "peer " << p.pid() << ": " << last;
    EXPECT_EQ(p.Wait(), 0);
    return ops;
  }

  std::string page_;
  std::vector<std::unique_ptr<TestSession>> mine_;
};

TEST_F(Soak, RandomLockingLeavesEveryRecordAtRest) {
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kPeers; ++i) peers.push_back(std::make_unique<Peer>(Script("all")));
  for (auto &p : peers) ASSERT_EQ(p->ReadLine(30000), "soak started");
  unsigned long long ops = 0;
  for (auto &p : peers) ops += ExpectFinished(*p, SoakSeconds());
  printf("[ lock soak ] %d s, %d processes x %d threads x %d resources: %llu operations, no violation\n",
         SoakSeconds(), kPeers, kThreads, kResources, ops);
  for (auto &s : mine_) {
    kxvisaRsrcRecord *r = s->record();
    SCOPED_TRACE(testing::Message() << "record " << r->index);
    EXPECT_EQ(r->lockState, 0u);
    EXPECT_EQ(r->sharedHolders, 0u);
    EXPECT_EQ(r->exclusiveCount, 0u);
    EXPECT_EQ(r->exclusiveProcess, 0u);
    EXPECT_EQ(r->opsInProgress, 0u);
    EXPECT_EQ(r->lockWaiters, 0u);
    EXPECT_EQ(kxvisaRsrcGetSessionCount(r), 1u);
    EXPECT_EQ(s->Enter(), VI_SUCCESS);
    EXPECT_EQ(s->Exit(), VI_SUCCESS);
  }
}

TEST_F(Soak, WhatAKilledProcessHeldIsRecoveredAndTheOthersFinish) {
  // Killed at random, the victim may hold a resource mutex: only where the
  // death of a mutex's owner is reported do the others go on.
  if (RobustMutexAbandonmentUnsupported()) GTEST_SKIP() << kRobustMutexAbandonmentSkipReason;
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kPeers - 1; ++i) peers.push_back(std::make_unique<Peer>(Script("all")));
  Peer victim(Script("all"));
  for (auto &p : peers) ASSERT_EQ(p->ReadLine(30000), "soak started");
  ASSERT_EQ(victim.ReadLine(30000), "soak started");
  visaSleep(uint32_t(SoakSeconds()) * 400 + uint32_t(getpid() % 200));
  victim.Kill(SIGKILL);
  victim.Wait();
  unsigned long long ops = 0;
  for (auto &p : peers) ops += ExpectFinished(*p, SoakSeconds());
  printf("[ lock soak ] %d s, %d processes x %d threads x %d resources, one killed: %llu operations by the others, "
         "no violation\n",
         SoakSeconds(), kPeers, kThreads, kResources, ops);

  for (auto &s : mine_) {
    kxvisaRsrcRecord *r = s->record();
    SCOPED_TRACE(testing::Message() << "record " << r->index);
    // Whatever the victim held is gone at the next request.
    ViStatus st = 0;
    long ms = ElapsedMs([&] { st = s->Lock(VI_EXCLUSIVE_LOCK, 5000); });
    EXPECT_EQ(st, VI_SUCCESS);
    EXPECT_LT(ms, 500);
    EXPECT_EQ(s->Unlock(), VI_SUCCESS);
    // A request of the victim cut off by the kill holds the gate shut no
    // longer than its first refusal.
    ViStatus entered = s->Enter();
    if (entered != VI_SUCCESS) entered = s->Enter();
    EXPECT_EQ(entered, VI_SUCCESS);
    EXPECT_EQ(s->Exit(), VI_SUCCESS);
    EXPECT_EQ(r->lockState, 0u);
    EXPECT_EQ(r->sharedHolders, 0u);
    EXPECT_EQ(r->opsInProgress, 0u);
    EXPECT_EQ(r->lockWaiters, 0u);
  }
  // The victim's sessions go at the next attach (or a close beside them).
  EXPECT_EQ(RunPeer({"status"}), "status 0x00000000 \n");
  for (auto &s : mine_) EXPECT_EQ(kxvisaRsrcGetSessionCount(s->record()), 1u);
}

}  // namespace
}  // namespace kxvisa::test
