// SPDX-License-Identifier: MIT
// Waiting for queued events: a raise into a queue table wakes a sleeping
// waiter at once, a raise into a handler table does not, a raise between
// the look and the sleep is not lost, and the time-out ends a wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "dispatch_fixture.h"

namespace kxvisa::test {
namespace {

using Clock = std::chrono::steady_clock;

class QueueWait : public DispatchTest {};

TEST_F(QueueWait, RaiseIntoQueueMovesTheSequenceAndWakes) {
  ASSERT_EQ(passport.Enable(session, kServiceRequest, VI_QUEUE), VI_SUCCESS);
  ASSERT_EQ(passport.Enable(session, kTrigger, VI_SUSPEND_HNDLR), VI_SUCCESS);
  ViUInt32 seen = kxvisaQueueSequence(session);
  // Raised before the sleep: the wait returns at once.
  ASSERT_EQ(RaiseWord(1), VI_SUCCESS);
  EXPECT_NE(kxvisaQueueSequence(session), seen);
  EXPECT_EQ(kxvisaWaitQueueChange(session, seen, VI_TMO_INFINITE), VI_SUCCESS);

  // A handler-table raise leaves the queue waiters asleep.
  seen = kxvisaQueueSequence(session);
  ASSERT_EQ(RaiseWord(2, kTrigger), VI_SUCCESS);
  EXPECT_EQ(kxvisaQueueSequence(session), seen);
  auto start = Clock::now();
  EXPECT_EQ(kxvisaWaitQueueChange(session, seen, 50), VI_ERROR_TMO);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));

  // A waiter asleep without limit is woken by a raise from another thread.
  std::atomic<ViStatus> result{1};
  std::thread waiter([&] { result = kxvisaWaitQueueChange(session, seen, VI_TMO_INFINITE); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(result.load(), 1);
  ASSERT_EQ(RaiseWord(3), VI_SUCCESS);
  waiter.join();
  EXPECT_EQ(result.load(), VI_SUCCESS);

  // A closer wakes waiters without raising anything.
  seen = kxvisaQueueSequence(session);
  std::thread woken([&] { result = kxvisaWaitQueueChange(session, seen, VI_TMO_INFINITE); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  kxvisaWakeQueueWaiters(session);
  woken.join();
  EXPECT_EQ(result.load(), VI_SUCCESS);

  EXPECT_EQ(kxvisaWaitQueueChange(nullptr, 0, 0), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(kxvisaQueueSequence(nullptr), 0u);
}

}  // namespace
}  // namespace kxvisa::test
