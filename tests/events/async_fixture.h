// SPDX-License-Identifier: MIT
// Fixture of the asynchronous I/O tests: the library attached, one session
// on the simulated instrument with I/O completion events, and helpers that
// start operations as the VISA core does and collect their completions.
#ifndef KXVISA_TESTS_EVENTS_ASYNC_FIXTURE_H
#define KXVISA_TESTS_EVENTS_ASYNC_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "events/async_internal.h"
#include "kxvisa/async.h"
#include "kxvisa/lock.h"
#include "kxvisa/platform.h"
#include "platform/thread.h"
#include "simpassport.h"
#include "support/library.h"

namespace kxvisa::test {

// One completion event as the application sees it.
struct Completion {
  ViStatus status = 0;
  uint64_t count = 0;
  ViAttrState buffer = 0;
  ViJobId jobId = 0;
  uint32_t thread = 0;  // the thread that delivered it (handlers)

  static Completion Of(ViEvent context, uint32_t thread = 0) {
    auto *n = reinterpret_cast<const kxvisaEventNode *>(context);
    return Completion{n->status, uint64_t(n->retCountHigh) << 32 | n->retCountLow, n->buffer, n->jobId, thread};
  }
};

// Collects completions delivered to a handler.
struct HandlerLog {
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<Completion> got;
  int priority = -1;  // the delivering thread's priority value

  static ViStatus Handler(ViSession, ViEventType, ViEvent context, ViAddr user) {
    auto *log = static_cast<HandlerLog *>(user);
    std::lock_guard<std::mutex> lock(log->mu);
    log->got.push_back(Completion::Of(context, visaThreadGetID()));
    log->priority = os::CurrentThreadPriority();
    log->arrived.notify_all();
    return VI_SUCCESS;
  }
  bool WaitFor(size_t n, int ms = 5000) {
    std::unique_lock<std::mutex> lock(mu);
    return arrived.wait_for(lock, std::chrono::milliseconds(ms), [&] { return got.size() >= n; });
  }
};

class AsyncTest : public LibraryTest {
 public:
  void SetUp() override {
    LibraryTest::SetUp();
    if (HasFatalFailure()) return;
    session = sim.Open(queueLength);
    ASSERT_NE(session, nullptr);
    device = sim::SimPassport::DeviceOf(session->handle);
    ASSERT_NE(device, nullptr);
  }
  void TearDown() override {
    if (session && kxvisaValidateIoSession(session->handle, 0)) sim.Close(session);
    EXPECT_TRUE(NoWorkers());
    LibraryTest::TearDown();
  }

  // Waits until every worker of the process has ended.
  static bool NoWorkers(int ms = 5000) {
    for (int waited = 0; async::LiveWorkers() != 0; waited += 2) {
      if (waited >= ms) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // The core's side of viReadAsync and the others: gate, job identity, the
  // emulation.
  ViStatus Read(ViByte *buf, ViUInt32 count, ViJobId *id = nullptr) {
    ViJobId job = 0;
    EXPECT_EQ(sim::SimPassport::Begin(session, kxvisaOperReadAsync, &job), VI_SUCCESS);
    if (id) *id = job;
    return visaReadAsyncFake(session->handle, buf, count, &job);
  }
  ViStatus Write(const ViByte *buf, ViUInt32 count, ViJobId *id = nullptr) {
    ViJobId job = 0;
    EXPECT_EQ(sim::SimPassport::Begin(session, kxvisaOperWriteAsync, &job), VI_SUCCESS);
    if (id) *id = job;
    return visaWriteAsyncFake(session->handle, buf, count, &job);
  }
  ViStatus Move(bool extended, ViUInt16 srcSpace, ViUInt64 srcOffset, ViUInt16 srcWidth, ViUInt16 destSpace,
                ViUInt64 destOffset, ViUInt16 destWidth, ViUInt32 length, ViJobId *id = nullptr) {
    ViJobId job = 0;
    EXPECT_EQ(sim::SimPassport::Begin(session, extended ? kxvisaOperMoveAsyncEx : kxvisaOperMoveAsync, &job),
              VI_SUCCESS);
    if (id) *id = job;
    if (extended)
      return visaMoveAsyncExFake(session->handle, srcSpace, srcOffset, srcWidth, destSpace, destOffset, destWidth,
                                 length, &job);
    return visaMoveAsyncFake(session->handle, srcSpace, ViBusAddress(srcOffset), srcWidth, destSpace,
                             ViBusAddress(destOffset), destWidth, length, &job);
  }

  // The next queued completion, taken as viWaitOnEvent takes it and closed
  // again; status VI_ERROR_TMO when none came within ms.
  Completion Next(int ms = 5000) {
    for (int waited = 0;; waited += 1) {
      ViEvent context = 0;
      if (sim.Wait(session, &context) == VI_SUCCESS) {
        Completion c = Completion::Of(context);
        EXPECT_EQ(sim.CloseEvent(session, context), VI_SUCCESS);
        return c;
      }
      if (waited >= ms) return Completion{VI_ERROR_TMO};
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Whether a completion is queued right now (without taking it).
  ViUInt16 Queued() {
    int i = -1;
    for (unsigned k = 0; k < session->eventTypeCount; ++k)
      if (session->eventTypes[k] == VI_EVENT_IO_COMPLETION) i = int(k);
    kxvisaEventTable *t = i < 0 ? nullptr : session->eventQueue[i];
    return t ? t->usedCount : 0;
  }
  kxvisaEventTable *Table(bool queue) {
    for (unsigned k = 0; k < session->eventTypeCount; ++k)
      if (session->eventTypes[k] == VI_EVENT_IO_COMPLETION)
        return queue ? session->eventQueue[k] : session->handlerQueue[k];
    return nullptr;
  }

  ViUInt16 queueLength = 8;
  sim::SimPassport sim;
  kxvisaSessionIO *session = nullptr;
  sim::Device *device = nullptr;
};

}  // namespace kxvisa::test

#endif  // KXVISA_TESTS_EVENTS_ASYNC_FIXTURE_H
