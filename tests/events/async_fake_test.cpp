// SPDX-License-Identifier: MIT
// The emulated asynchronous transfers: the threshold and the priority-0
// rule, the completion attributes, refusals that leave nothing behind.
#include <functional>

#include "async_fixture.h"
#include <cstring>
#include "section/state.h"
#include "platform/thread.h"

namespace kxvisa::test {
namespace {

// Every test starts with a session whose completion queue is enabled. Read, Write and Move start
// an emulated transfer, and Next takes its completion event from that queue, whether the caller or
// the session's worker ran it.
class Emulation : public AsyncTest {
 protected:
  void SetUp() override {
    AsyncTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // here before the session is used.
    if (HasFatalFailure()) return;
    ASSERT_EQ(sim.Enable(session, VI_QUEUE), VI_SUCCESS);
  }
};

// Which thread ran the passport's transfer of the latest call.
uint32_t LastCallThread(sim::Device *d) {
  // The worker may be recording a call at the same time, hence the lock. 0 means that no transfer
  // has reached the passport yet.
  std::lock_guard<std::mutex> lock(d->mu);
  return d->callThreads.empty() ? 0 : d->callThreads.back();
}

// The threshold is 512 bytes, not elements. With width 4, a move of 127 elements is 508 bytes and
// runs in the caller; 128 elements make 512 bytes and go to the worker.
TEST_F(Emulation, ThresholdDecidesBetweenWorkerAndCaller) {
  struct Case {
    const char *what;
    int op;  // 0 read, 1 write, 2 move (width 4), 3 move ex (width 4)
    ViUInt32 count;
    bool async;
  } cases[] = {
      {"read 511", 0, 511, false},   {"read 512", 0, 512, true},   {"write 511", 1, 511, false},
      {"write 512", 1, 512, true},   {"move 127 x 4", 2, 127, false}, {"move 128 x 4", 2, 128, true},
      {"move ex 127 x 4", 3, 127, false}, {"move ex 128 x 4", 3, 128, true},
  };
  std::vector<ViByte> buf(4096, 0x5A), out(4096, 0x5A);
  const uint32_t me = visaThreadGetID();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lock(device->mu);
      device->response.assign(c.count, 0x11);
    }
    ViJobId id = 0;
    ViStatus status;
    if (c.op == 0) status = Read(buf.data(), c.count, &id);
    else if (c.op == 1) status = Write(out.data(), c.count, &id);
    else status = Move(c.op == 3, 1, 0, 4, 2, 0, 4, c.count, &id);
    if (c.async) {
      EXPECT_EQ(status, VI_SUCCESS);
    } else {
      EXPECT_EQ(status, VI_SUCCESS_SYNC);
      // This can be checked for the synchronous path alone: the worker's event may come before or
      // after the call returns.
      EXPECT_EQ(Queued(), 1) << "raised before the return";
    }
    Completion done = Next();
    EXPECT_EQ(done.status, VI_SUCCESS);
    // Moves report elements, so 128 x 4 gives 128 here and not 512.
    EXPECT_EQ(done.count, c.count);
    EXPECT_EQ(done.jobId, id);
    // These moves run between two device spaces and have no local buffer, so their event carries
    // 0.
    EXPECT_EQ(done.buffer, c.op == 0   ? ViAttrState(reinterpret_cast<uintptr_t>(buf.data()))
                          : c.op == 1 ? ViAttrState(reinterpret_cast<uintptr_t>(out.data()))
                                      : 0u);
    if (c.async)
      EXPECT_EQ(LastCallThread(device), session->asyncThreadId);
    else
      EXPECT_EQ(LastCallThread(device), me);
    EXPECT_EQ(session->opsInProgress, 0u) << "the completion ends the gate admission";
    EXPECT_EQ(session->asyncJobId, 0u);
  }
  std::lock_guard<std::mutex> lock(device->mu);
  // The two writes of 511 and 512 bytes are all that reaches the written data; the moves add
  // nothing to it.
  EXPECT_EQ(std::vector<ViByte>(device->written.begin(), device->written.end()), std::vector<ViByte>(511 + 512, 0x5A));
}

TEST_F(Emulation, ThresholdComesFromTheServicesBlock) {
  EXPECT_EQ(async::MinAsyncCount(), 512u);
  // The block's creator wrote its "MinAsyncCount" at offset 4; every
  // process uses that value (this process's namespace is its own).
  uint8_t *block = lib::ServicesBlock();
  ASSERT_NE(block, nullptr);
  // The value is stored low byte first: 64, and 0x0200 = 512 for the usual one.
  const uint8_t small[4] = {64, 0, 0, 0}, usual[4] = {0x00, 0x02, 0, 0};
  std::memcpy(block + 4, small, 4);
  std::vector<ViByte> buf(64);
  // With the threshold at 64, 63 bytes stay in the caller and 64 go to the worker.
  EXPECT_EQ(Read(buf.data(), 63), VI_SUCCESS_SYNC);
  EXPECT_EQ(Next().status, VI_SUCCESS);
  EXPECT_EQ(Read(buf.data(), 64), VI_SUCCESS);
  EXPECT_EQ(Next().status, VI_SUCCESS);
  // The block outlives this test, so the usual value must go back. The checks in between are
  // EXPECTs so that a failure still reaches this line.
  std::memcpy(block + 4, usual, 4);
}

TEST_F(Emulation, TimeCriticalCallerNeverWaitsForTheWorker) {
  std::vector<ViByte> buf(512);
  // The priority belongs to the test's own thread and would stay raised for later tests. The
  // transfers below therefore use EXPECT, which lets the reset run even if they fail.
  ASSERT_TRUE(os::SetCurrentThreadPriority(os::kPriorityTimeCritical));
  EXPECT_EQ(Read(buf.data(), 512), VI_SUCCESS_SYNC);
  EXPECT_EQ(Move(false, 1, 0, 4, 2, 0, 4, 128), VI_SUCCESS_SYNC);
  ASSERT_TRUE(os::SetCurrentThreadPriority(os::kPriorityNormal));
  EXPECT_EQ(session->asyncThread, nullptr) << "no worker was started";
  // The two synchronous completions were queued in call order: the read first, then the move with
  // its 128 elements.
  EXPECT_EQ(Next().status, VI_SUCCESS);
  EXPECT_EQ(Next().count, 128u);
  // The same 512-byte read goes to the worker once the priority is normal, so it was the priority
  // that kept it in the caller.
  EXPECT_EQ(Read(buf.data(), 512), VI_SUCCESS);
  EXPECT_EQ(Next().status, VI_SUCCESS);
}

// Space 0 is local memory. The event's buffer is whichever side of the move is local, source or
// destination, and 0 if neither is.
TEST_F(Emulation, MoveReportsItsLocalBuffer) {
  std::vector<ViUInt32> local(128);
  for (ViUInt32 i = 0; i < local.size(); ++i) local[i] = 0xC0DE0000u + i;
  const ViUInt64 address = reinterpret_cast<uintptr_t>(local.data());
  struct Case {
    const char *what;
    ViUInt16 srcSpace, destSpace;
    ViUInt32 length;
    ViAttrState buffer;
  } cases[] = {
      {"local to device, sync", 0, 1, 64, ViAttrState(address)},
      {"local to device, async", 0, 1, 128, ViAttrState(address)},
      {"device to local, async", 1, 0, 128, ViAttrState(address)},
      {"device to device", 1, 2, 128, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ViUInt64 src = c.srcSpace == 0 ? address : 0, dest = c.destSpace == 0 ? address : 0;
    // Both VI_SUCCESS and VI_SUCCESS_SYNC pass here, as the rows mix the two paths; errors are
    // negative.
    EXPECT_GE(Move(true, c.srcSpace, src, 4, c.destSpace, dest, 4, c.length), VI_SUCCESS);
    Completion done = Next();
    EXPECT_EQ(done.status, VI_SUCCESS);
    EXPECT_EQ(done.buffer, c.buffer);
    EXPECT_EQ(done.count, c.length);
  }
  // The round trip through device space 1 left the data as it was.
  for (ViUInt32 i = 0; i < local.size(); ++i) ASSERT_EQ(local[i], 0xC0DE0000u + i) << i;
}

// A start that ran in the caller returns VI_SUCCESS_SYNC even if the transfer failed. The error is
// found in the completion's status, so a caller has to look there.
TEST_F(Emulation, SynchronousFailuresAreReportedInTheEvent) {
  std::vector<ViByte> buf(16);
  {
    std::lock_guard<std::mutex> lock(device->mu);
    device->failAtCall = 1;
    device->failStatus = VI_ERROR_TMO;
  }
  EXPECT_EQ(Move(false, 1, 0, 4, 2, 0, 4, 16), VI_SUCCESS_SYNC);
  Completion move = Next();
  EXPECT_EQ(move.status, VI_ERROR_TMO);
  EXPECT_EQ(move.count, 0u) << "a failed synchronous move reports nothing moved";
  {
    std::lock_guard<std::mutex> lock(device->mu);
    // Calls are counted over the device's life, so the read is call 2. It fails with the status
    // set above although a full response is waiting.
    device->failAtCall = 2;
    device->response.assign(16, 1);
  }
  EXPECT_EQ(Read(buf.data(), 16), VI_SUCCESS_SYNC);
  Completion read = Next();
  EXPECT_EQ(read.status, VI_ERROR_TMO);
  EXPECT_EQ(read.count, 0u);
}

TEST_F(Emulation, SecondStartWhileTheWorkerIsBusy) {
  std::vector<ViByte> buf(512);
  // The worker is stopped inside its first transfer, which keeps the session's job in place for as
  // long as the test needs it.
  device->Hold(1);
  ViJobId first = 0;
  ASSERT_EQ(Read(buf.data(), 512, &first), VI_SUCCESS);
  ASSERT_TRUE(device->WaitUntilHeld());
  // Taken while the first read is pending, so the node provided for its completion is already
  // counted.
  const ViUInt16 used = Table(true)->usedCount;
  ViJobId id = 0;
  // The emulation is called directly here, so the test does the admission itself. That makes two
  // operations in progress: the held read and this one.
  ASSERT_EQ(sim::SimPassport::Begin(session, kxvisaOperReadAsync, &id), VI_SUCCESS);
  EXPECT_EQ(visaReadAsyncFake(session->handle, buf.data(), 512, &id), VI_ERROR_IN_PROGRESS);
  EXPECT_EQ(Table(true)->usedCount, used) << "nothing provided";
  EXPECT_EQ(session->opsInProgress, 2u) << "the refused start's admission is the caller's";
  // Gives back the one admission of the refused start; the held read keeps its own until it
  // completes.
  visaExitLockOper(session, 1);
  // A short transfer in between gets an event of its own.
  EXPECT_EQ(Write(buf.data(), 8), VI_SUCCESS_SYNC);
  // The short write ran in the caller, so its completion arrives ahead of the held read's.
  EXPECT_EQ(Next().count, 8u);
  device->Release();
  Completion done = Next();
  EXPECT_EQ(done.jobId, first);
  EXPECT_EQ(done.status, VI_SUCCESS);
  EXPECT_EQ(session->opsInProgress, 0u);
}

// Bad arguments are refused before an event node is taken, a job is set or the passport is called,
// on either side of the threshold.
TEST_F(Emulation, RefusalsLeaveNothingBehind) {
  std::vector<ViByte> buf(1024);
  ViJobId id = 0x04020001;
  struct Case {
    const char *what;
    std::function<ViStatus()> call;
    ViStatus want;
  } cases[] = {
      {"null job id", [&] { return visaReadAsyncFake(session->handle, buf.data(), 512, nullptr); },
       VI_ERROR_USER_BUF},
      {"not a session", [&] { return visaReadAsyncFake(ViSession(buf.data()), buf.data(), 512, &id); },
       VI_ERROR_INV_OBJECT},
      {"source width 0, async size",
       [&] { return visaMoveAsyncFake(session->handle, 1, 0, 0, 2, 0, 4, 100000, &id); }, VI_ERROR_INV_PARAMETER},
      {"source width 0, sync size", [&] { return visaMoveAsyncExFake(session->handle, 1, 0, 0, 2, 0, 4, 1, &id); },
       VI_ERROR_INV_PARAMETER},
      {"source width 3", [&] { return visaMoveAsyncFake(session->handle, 1, 0, 3, 2, 0, 4, 1000, &id); },
       VI_ERROR_INV_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.want);
    EXPECT_EQ(Table(true)->usedCount, 0);
    EXPECT_EQ(session->asyncJob, nullptr);
  }
  std::lock_guard<std::mutex> lock(device->mu);
  EXPECT_EQ(device->calls, 0u);
}

// Works without the fixture, because that enables the queue. Each round attaches the library and
// opens a session of its own.
TEST(EmulationWithoutEvents, EveryEmulationRefusesWithQueueError) {
  // Not enabled, and not even supported: both give no node.
  for (bool supported : {true, false}) {
    SCOPED_TRACE(supported ? "supported, not enabled" : "not supported");
    ASSERT_TRUE(AttachLibrary());
    sim::SimPassport sim;
    kxvisaSessionIO *s = sim.Open();
    ASSERT_NE(s, nullptr);
    if (!supported) s->eventTypeCount = 0;
    std::vector<ViByte> buf(1024);
    ViJobId id = 0x04020001;
    // At width 1 the count is also the size in bytes, so 16 and 1024 lie on either side of the
    // 512-byte threshold for all four calls.
    for (ViUInt32 n : {16u, 1024u}) {
      EXPECT_EQ(visaReadAsyncFake(s->handle, buf.data(), n, &id), VI_ERROR_QUEUE_ERROR);
      EXPECT_EQ(visaWriteAsyncFake(s->handle, buf.data(), n, &id), VI_ERROR_QUEUE_ERROR);
      EXPECT_EQ(visaMoveAsyncFake(s->handle, 1, 0, 1, 2, 0, 1, n, &id), VI_ERROR_QUEUE_ERROR);
      EXPECT_EQ(visaMoveAsyncExFake(s->handle, 1, 0, 1, 2, 0, 1, n, &id), VI_ERROR_QUEUE_ERROR);
    }
    EXPECT_EQ(s->asyncThread, nullptr);
    EXPECT_EQ(s->asyncJob, nullptr);
    EXPECT_EQ(sim::SimPassport::DeviceOf(s->handle)->calls, 0u);
    // The count is put back before the session is closed.
    if (!supported) s->eventTypeCount = 1;
    sim.Close(s);
    DetachLibrary();
  }
}

// visaCreateEvent can provide the queue node and then find the handler
// table full; the queue node must not stay taken.
TEST_F(Emulation, PartlyProvidedEventIsGivenBack) {
  // The fixture's session already has its queue enabled, so it is replaced by one with nothing
  // enabled and room for a single event in a table. TearDown then works on the new session.
  sim.Close(session);
  session = sim.Open(1);
  ASSERT_NE(session, nullptr);
  // One completion kept back in the suspended handler table fills it.
  ASSERT_EQ(sim.Enable(session, VI_SUSPEND_HNDLR), VI_SUCCESS);
  std::vector<ViByte> buf(1024);
  // The queue is not enabled yet, so this completion goes to the handler table and stays there.
  ASSERT_EQ(Read(buf.data(), 4), VI_SUCCESS_SYNC);
  ASSERT_EQ(Table(false)->usedCount, 1);
  ASSERT_EQ(sim.Enable(session, VI_QUEUE), VI_SUCCESS);
  // 4 bytes would run in the caller and 1024 on the worker. Both need the event first, so both are
  // refused, and the queue node must be free again after each.
  for (ViUInt32 n : {4u, 1024u}) {
    ViJobId id = 0;
    ASSERT_EQ(sim::SimPassport::Begin(session, kxvisaOperReadAsync, &id), VI_SUCCESS);
    EXPECT_EQ(visaReadAsyncFake(session->handle, buf.data(), n, &id), VI_ERROR_QUEUE_ERROR);
    visaExitLockOper(session, 1);
    EXPECT_EQ(Table(true)->usedCount, 0) << n;
  }
  // Even the 1024-byte read was refused before a worker was started for it.
  EXPECT_EQ(session->asyncThread, nullptr);
}

}  // namespace
}  // namespace kxvisa::test
