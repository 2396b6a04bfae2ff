// SPDX-License-Identifier: MIT
// Auto-reset events: one Set lets one wait through, time-outs are kept,
// and the undo step of a timed-out wait is atomic with SetIf.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/event.h"

namespace {

using kxvisa::os::Event;
using Clock = std::chrono::steady_clock;

struct EventPtr {
  Event *e = Event::Create();
  ~EventPtr() { Event::Destroy(e); }
};

TEST(KernelEvent, SetLetsOneWaitThroughAndResets) {
  EventPtr ev;
  ASSERT_NE(ev.e, nullptr);
  EXPECT_FALSE(ev.e->Wait(0));
  ev.e->Set();
  ev.e->Set();  // setting a set event changes nothing
  EXPECT_TRUE(ev.e->IsSet());
  EXPECT_TRUE(ev.e->Wait(0));
  EXPECT_FALSE(ev.e->Wait(0));
}

TEST(KernelEvent, TimedWaitLastsItsTimeAndRunsTheUndoOnlyOnTimeOut) {
  EventPtr ev;
  int undone = 0;
  auto undo = [](void *c) { ++*static_cast<int *>(c); };
  auto start = Clock::now();
  EXPECT_FALSE(ev.e->Wait(60, undo, &undone));
  auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(60));
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  EXPECT_EQ(undone, 1);
  ev.e->Set();
  EXPECT_TRUE(ev.e->Wait(60, undo, &undone));
  EXPECT_EQ(undone, 1);

  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ev.e->Set();
  });
  EXPECT_TRUE(ev.e->Wait(kxvisa::os::kInfinite));
  setter.join();
}

// A counter guarded by the event's mutex on both sides: every "release"
// that finds someone counted sets the event, every timed-out waiter either
// takes a set or uncounts itself. At the end no set may be left over.
TEST(KernelEvent, SetIfAndUndoNeverLeaveAStraySet) {
  EventPtr ev;
  std::atomic<int> counted{0};
  std::atomic<bool> stop{false};
  std::thread releaser([&] {
    while (!stop) {
      ev.e->SetIf([](void *c) { return static_cast<std::atomic<int> *>(c)->load() > 0 &&
                                       (static_cast<std::atomic<int> *>(c)->fetch_sub(1), true); },
                  &counted);
    }
  });
  for (int i = 0; i < 20000; ++i) {
    counted.fetch_add(1);
    if (!ev.e->Wait(i % 2, [](void *c) { static_cast<std::atomic<int> *>(c)->fetch_sub(1); }, &counted)) continue;
  }
  stop = true;
  releaser.join();
  EXPECT_EQ(counted.load(), 0);
  EXPECT_FALSE(ev.e->IsSet());
}

}  // namespace
