// SPDX-License-Identifier: MIT
// Named recursive mutexes: sharing by name, recursion, time-outs, refusal
// of a non-owner's unlock, and abandonment by a dead thread or process.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/mutex.h"
#include "support/library.h"

namespace {

using kxvisa::os::NamedMutex;
using R = NamedMutex::Result;
using Clock = std::chrono::steady_clock;

R LockFromOtherThread(NamedMutex *m, uint32_t ms) {
  R r = R::kFailed;
  std::thread([&] {
    r = m->Lock(ms);
    if (r == R::kAcquired || r == R::kAbandoned) m->Unlock();
  }).join();
  return r;
}

TEST(KernelMutex, OneMutexPerNameRecursiveForItsOwner) {
  NamedMutex *a = NamedMutex::Open("m1"), *b = NamedMutex::Open("m1"), *c = NamedMutex::Open("m2");
  ASSERT_TRUE(a && b && c);
  ASSERT_EQ(a->Lock(0), R::kAcquired);
  EXPECT_EQ(a->Lock(0xFFFFFFFFu), R::kAcquired);  // recursive
  EXPECT_EQ(LockFromOtherThread(b, 0), R::kTimeout);
  EXPECT_EQ(LockFromOtherThread(c, 0), R::kAcquired);  // another name, another mutex
  EXPECT_TRUE(a->Unlock());
  EXPECT_EQ(LockFromOtherThread(b, 0), R::kTimeout);
  EXPECT_TRUE(b->Unlock());  // the same mutex through the other handle
  EXPECT_EQ(LockFromOtherThread(b, 0), R::kAcquired);
  EXPECT_FALSE(a->Unlock());  // not owned any more
  for (NamedMutex *m : {a, b, c}) NamedMutex::Close(m);
}

TEST(KernelMutex, TimeOutsAndNonOwners) {
  NamedMutex *m = NamedMutex::Open("timed");
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->Lock(0), R::kAcquired);
  auto start = Clock::now();
  EXPECT_EQ(LockFromOtherThread(m, 80), R::kTimeout);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(80));
  bool refused = false;
  std::thread([&] { refused = !m->Unlock(); }).join();
  EXPECT_TRUE(refused);
  std::thread waiter([&] { EXPECT_EQ(m->Lock(0xFFFFFFFFu), R::kAcquired); m->Unlock(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(m->Unlock());
  waiter.join();
  NamedMutex::Close(m);

  EXPECT_EQ(NamedMutex::Open(std::string(NamedMutex::kMaxName + 1, 'x').c_str()), nullptr);
  NamedMutex *longest = NamedMutex::Open(std::string(NamedMutex::kMaxName, 'x').c_str());
  EXPECT_NE(longest, nullptr);
  NamedMutex::Close(longest);
}

TEST(KernelMutex, AbandonedByADeadThread) {
  KXVISA_SKIP_UNDER_TSAN();
  if (!kxvisa::os::RobustMutexesSupported()) GTEST_SKIP() << "the system does not report dead owners";
  NamedMutex *m = NamedMutex::Open("thread death");
  std::thread([&] { ASSERT_EQ(m->Lock(0), R::kAcquired); ASSERT_EQ(m->Lock(0), R::kAcquired); }).join();
  EXPECT_EQ(m->Lock(1000), R::kAbandoned);
  EXPECT_TRUE(m->Unlock());  // owned once, whatever the dead owner's count
  EXPECT_EQ(LockFromOtherThread(m, 0), R::kAcquired);
  NamedMutex::Close(m);
}

// An owner that can never unlock (its library unloading) gives the mutex
// up as if it had ended, also by closing its handle; the next owner is told
// once. Works without the system's report of dead owners.
TEST(KernelMutex, GivenUpByItsOwner) {
  NamedMutex *m = NamedMutex::Open("given up"), *other = NamedMutex::Open("given up");
  ASSERT_TRUE(m && other);
  EXPECT_FALSE(m->Abandon());  // not owned: nothing to give up
  ASSERT_EQ(m->Lock(0), R::kAcquired);
  ASSERT_EQ(m->Lock(0), R::kAcquired);
  bool byOther = true;
  std::thread([&] { byOther = m->Abandon(); }).join();
  EXPECT_FALSE(byOther);
  EXPECT_EQ(LockFromOtherThread(other, 0), R::kTimeout);
  EXPECT_TRUE(m->Abandon());  // both locks
  EXPECT_FALSE(m->Unlock());
  EXPECT_EQ(LockFromOtherThread(other, 0), R::kAbandoned);
  EXPECT_EQ(LockFromOtherThread(other, 0), R::kAcquired);

  ASSERT_EQ(m->Lock(0), R::kAcquired);
  NamedMutex::Close(m);
  EXPECT_EQ(LockFromOtherThread(other, 0), R::kAbandoned);
  EXPECT_EQ(other->Lock(0), R::kAcquired);
  EXPECT_TRUE(other->Unlock());
  NamedMutex::Close(other);
}

TEST(KernelMutex, AbandonedByAKilledProcess) {
  KXVISA_SKIP_UNDER_TSAN();
  if (!kxvisa::os::RobustMutexesSupported()) GTEST_SKIP() << "the system does not report dead owners";
  NamedMutex *m = NamedMutex::Open("process death");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    NamedMutex *mine = NamedMutex::Open("process death");
    if (!mine || mine->Lock(0) != R::kAcquired) _exit(1);
    char c = 'l';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(m->Lock(0), R::kTimeout);
  std::thread waiter([&] { EXPECT_EQ(m->Lock(5000), R::kAbandoned); m->Unlock(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  waiter.join();
  EXPECT_EQ(m->Lock(0), R::kAcquired);
  m->Unlock();
  NamedMutex::Close(m);
}

}  // namespace
