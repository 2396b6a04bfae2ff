// SPDX-License-Identifier: MIT
// The worker thread: jobs queued directly and through the emulations, the
// chunked move, completion through handlers in the worker thread, and the
// clean-up of idle, blocked and unloading workers.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "async_fixture.h"
#include "kxvisa/resource.h"
#include "section/state.h"
#include "platform/thread.h"

namespace kxvisa::test {
namespace {

class Worker : public AsyncTest {
 protected:
  void SetUp() override {
    AsyncTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(sim.Enable(session, VI_QUEUE), VI_SUCCESS);
  }

  // A job as a caller builds one: gate admission, asyncJobId, event nodes.
  kxvisaAsyncJob *MakeJob(ViUInt16 operation) {
    ViJobId id = 0;
    EXPECT_EQ(sim::SimPassport::Begin(session, operation, &id), VI_SUCCESS);
    auto *job = static_cast<kxvisaAsyncJob *>(visaCalloc(1, sizeof(kxvisaAsyncJob)));
    EXPECT_EQ(visaCreateEvent(session->handle, VI_EVENT_IO_COMPLETION, &job->queueNode, &job->handlerNode),
              VI_SUCCESS);
    job->jobId = id;
    return job;
  }
  kxvisaAsyncJob *MakeMove(bool extended, ViUInt32 length, ViUInt16 width = 4) {
    kxvisaAsyncJob *job = MakeJob(extended ? kxvisaOperMoveAsyncEx : kxvisaOperMoveAsync);
    job->srcSpace = 1;
    job->destSpace = 2;
    job->srcWidth = width;
    job->destWidth = width;
    job->count = length;
    job->extended = extended ? 1 : 0;
    return job;
  }
  std::vector<sim::MoveCall> Moves() {
    std::lock_guard<std::mutex> lock(device->mu);
    return device->moves;
  }
};

constexpr ViUInt32 kChunk = 16384;  // elements of width 4 in 65536 bytes
constexpr ViUInt32 kLength = 3 * kChunk + 848;

TEST_F(Worker, OneWorkerServesSuccessiveJobs) {
  std::vector<ViByte> buf(600);
  ASSERT_EQ(Read(buf.data(), 512), VI_SUCCESS);
  EXPECT_EQ(Next().status, VI_SUCCESS);
  const uint32_t worker = session->asyncThreadId;
  ASSERT_NE(worker, 0u);
  ASSERT_EQ(Write(buf.data(), 600), VI_SUCCESS);
  Completion second = Next();
  EXPECT_EQ(second.count, 600u);
  EXPECT_EQ(session->asyncThreadId, worker);
  EXPECT_EQ(async::LiveWorkers(), 1u);
  std::lock_guard<std::mutex> lock(device->mu);
  EXPECT_EQ(device->callThreads, (std::vector<uint32_t>{worker, worker}));
}

TEST_F(Worker, JobWhileAnotherIsPendingCompletesAtOnce) {
  std::vector<ViByte> buf(512);
  device->Hold();
  ViJobId first = 0;
  ASSERT_EQ(Read(buf.data(), 512, &first), VI_SUCCESS);
  ASSERT_TRUE(device->WaitUntilHeld());
  kxvisaAsyncJob *second = MakeJob(kxvisaOperReadAsync);
  second->buffer = 0x1234;
  second->count = 512;
  const ViJobId secondId = second->jobId;
  EXPECT_EQ(kxvisaAsyncThreadQueue(session, second), VI_SUCCESS);
  Completion refused = Next(0);
  EXPECT_EQ(refused.status, VI_ERROR_IN_PROGRESS);
  EXPECT_EQ(refused.jobId, secondId);
  EXPECT_EQ(refused.count, 0u);
  EXPECT_EQ(refused.buffer, 0x1234u);
  device->Release();
  Completion done = Next();
  EXPECT_EQ(done.status, VI_SUCCESS);
  EXPECT_EQ(done.jobId, first);
  EXPECT_EQ(session->opsInProgress, 0u);
}

TEST_F(Worker, MoveRunsInChunksOf65536Bytes) {
  struct Case {
    const char *what;
    bool extended;
    ViUInt32 srcIncrement;
    bool attributeFails;  // then both increments count as 1
  } cases[] = {
      {"move", false, 1, false},
      {"move ex", true, 1, false},
      {"source in place", false, 0, false},
      {"move ex, source in place", true, 0, false},
      {"increments unreadable", false, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lock(device->mu);
      device->moves.clear();
      device->srcIncrement = c.srcIncrement;
      device->attributeStatus = c.attributeFails ? VI_ERROR_NSUP_OPER : VI_SUCCESS;
      for (size_t i = 0; i < device->memory[0].size(); ++i) device->memory[0][i] = ViByte(i * 7 + i / 251);
      std::fill(device->memory[1].begin(), device->memory[1].end(), 0);
    }
    ASSERT_EQ(kxvisaAsyncThreadQueue(session, MakeMove(c.extended, kLength)), VI_SUCCESS);
    Completion done = Next();
    EXPECT_EQ(done.status, VI_SUCCESS);
    EXPECT_EQ(done.count, kLength);

    const bool inPlace = c.srcIncrement == 0 && !c.attributeFails;
    std::vector<sim::MoveCall> moves = Moves();
    ASSERT_EQ(moves.size(), 4u);
    for (unsigned k = 0; k < 4; ++k) {
      EXPECT_EQ(moves[k].length, k < 3 ? kChunk : 848u) << k;
      EXPECT_EQ(moves[k].srcOffset, inPlace ? 0u : k * 65536u) << k;
      EXPECT_EQ(moves[k].destOffset, k * 65536u) << k;
      EXPECT_EQ(moves[k].extended, c.extended) << k;
    }
    std::lock_guard<std::mutex> lock(device->mu);
    const std::vector<ViByte> &src = device->memory[0], &dest = device->memory[1];
    const size_t bytes = size_t(kLength) * 4;
    if (inPlace) {
      for (size_t i = 0; i < bytes; ++i) ASSERT_EQ(dest[i], src[i % 4]) << i;
    } else if (!c.attributeFails) {
      // (With the increments unreadable the device still reads its source
      // in place; only the worker's offsets advance.)
      EXPECT_EQ(std::memcmp(src.data(), dest.data(), bytes), 0);
    }
    EXPECT_EQ(dest[bytes], 0) << "nothing beyond the move";
  }
}

TEST_F(Worker, FailureInTheThirdChunkReportsTwoChunks) {
  {
    std::lock_guard<std::mutex> lock(device->mu);
    device->failAtCall = 3;
    device->failStatus = VI_ERROR_TMO;
  }
  ASSERT_EQ(kxvisaAsyncThreadQueue(session, MakeMove(false, kLength)), VI_SUCCESS);
  Completion done = Next();
  EXPECT_EQ(done.status, VI_ERROR_TMO);
  EXPECT_EQ(done.count, 2 * kChunk);
  EXPECT_EQ(Moves().size(), 3u);
}

TEST_F(Worker, AbortStopsBeforeTheNextChunk) {
  device->Hold();
  ASSERT_EQ(kxvisaAsyncThreadQueue(session, MakeMove(false, kLength)), VI_SUCCESS);
  ASSERT_TRUE(device->WaitUntilHeld());
  std::atomic_ref<ViUInt16>(session->asyncJob->abort).store(1);
  device->Release();
  Completion done = Next();
  EXPECT_EQ(done.status, VI_ERROR_ABORT);
  EXPECT_EQ(done.count, kChunk);
}

TEST_F(Worker, JobsTheWorkerCannotRun) {
  struct Case {
    const char *what;
    ViUInt16 operation;
    ViUInt16 width;
    ViStatus want;
  } cases[] = {
      {"viRead is no asynchronous operation", kxvisaOperRead, 4, VI_ERROR_SYSTEM_ERROR},
      {"operation 0", 0, 4, VI_ERROR_SYSTEM_ERROR},
      {"move of source width 0", kxvisaOperMoveAsync, 0, VI_ERROR_INV_PARAMETER},
      {"move ex of source width 6", kxvisaOperMoveAsyncEx, 6, VI_ERROR_INV_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    kxvisaAsyncJob *job = MakeMove(false, 1000, c.width);
    std::atomic_ref<ViJobId>(session->asyncJobId).store(ViJobId(c.operation) << 16);
    job->jobId = 77;
    ASSERT_EQ(kxvisaAsyncThreadQueue(session, job), VI_SUCCESS);
    Completion done = Next();
    EXPECT_EQ(done.status, c.want);
    EXPECT_EQ(done.count, 0u);
    EXPECT_EQ(done.jobId, 77u);
  }
  EXPECT_TRUE(Moves().empty());
  EXPECT_EQ(session->opsInProgress, 0u);
}

TEST_F(Worker, CompletionThroughAHandlerInTheWorkerThread) {
  ASSERT_EQ(sim.Enable(session, VI_HNDLR), VI_SUCCESS);
  HandlerLog log;
  ASSERT_EQ(sim.Install(session, HandlerLog::Handler, &log), VI_SUCCESS);
  {
    std::lock_guard<std::mutex> lock(device->mu);
    device->response.assign(300, 0x42);
  }
  std::vector<ViByte> buf(1024);
  ViJobId id = 0;
  ASSERT_EQ(Read(buf.data(), 1024, &id), VI_SUCCESS);
  ASSERT_TRUE(log.WaitFor(1));
  Completion queued = Next();  // the queue got it too
  std::lock_guard<std::mutex> lock(log.mu);
  const Completion &c = log.got[0];
  EXPECT_EQ(c.thread, session->asyncThreadId);
  EXPECT_EQ(log.priority, os::kPriorityTimeCritical) << "a worker of a normal caller";
  EXPECT_EQ(c.status, VI_SUCCESS);
  EXPECT_EQ(c.count, 300u);
  EXPECT_EQ(c.jobId, id);
  EXPECT_EQ(c.buffer, ViAttrState(reinterpret_cast<uintptr_t>(buf.data())));
  EXPECT_EQ(queued.jobId, id);
  EXPECT_EQ(buf[299], 0x42);
}

TEST_F(Worker, WorkerOfATimeCriticalCallerRunsJustBelowIt) {
  ASSERT_EQ(sim.Enable(session, VI_HNDLR), VI_SUCCESS);
  HandlerLog log;
  ASSERT_EQ(sim.Install(session, HandlerLog::Handler, &log), VI_SUCCESS);
  ASSERT_TRUE(os::SetCurrentThreadPriority(os::kPriorityTimeCritical));
  kxvisaAsyncJob *job = MakeJob(kxvisaOperWriteAsync);
  ASSERT_EQ(kxvisaAsyncThreadQueue(session, job), VI_SUCCESS);
  ASSERT_TRUE(os::SetCurrentThreadPriority(os::kPriorityNormal));
  ASSERT_TRUE(log.WaitFor(1));
  std::lock_guard<std::mutex> lock(log.mu);
  EXPECT_EQ(log.priority, os::kPriorityHighest);
}

// A handler starts the next transfer: the worker runs at priority 0, so the
// emulation does it at once in the worker thread.
TEST_F(Worker, HandlerStartsTheNextTransfer) {
  ASSERT_EQ(sim.Enable(session, VI_HNDLR), VI_SUCCESS);
  struct Chain {
    Worker *test;
    std::vector<ViByte> buf = std::vector<ViByte>(1024);
    std::atomic<int> calls{0};
    std::atomic<ViStatus> nested{0};
  } chain{this};
  auto handler = [](ViSession, ViEventType, ViEvent, ViAddr user) -> ViStatus {
    auto *c = static_cast<Chain *>(user);
    if (c->calls.fetch_add(1) == 0) c->nested.store(c->test->Write(c->buf.data(), 1024));
    return VI_SUCCESS;
  };
  ASSERT_EQ(sim.Install(session, handler, &chain), VI_SUCCESS);
  ASSERT_EQ(Read(chain.buf.data(), 1024), VI_SUCCESS);
  EXPECT_EQ(Next().status, VI_SUCCESS);
  EXPECT_EQ(Next().count, 1024u);
  // The nested write's completion is raised inside the write, before the
  // handler has stored the write's status.
  for (int i = 0; i < 5000 && chain.nested.load() == 0; ++i) visaSleep(1);
  EXPECT_EQ(chain.nested.load(), VI_SUCCESS_SYNC);
  // The nested completion reaches the handler after the first call returned.
  for (int i = 0; i < 5000 && chain.calls.load() < 2; ++i) visaSleep(1);
  EXPECT_EQ(chain.calls.load(), 2);
  EXPECT_EQ(session->opsInProgress, 0u);
}

// ---- clean-up ---------------------------------------------------------------

TEST_F(Worker, CleanupOfASessionThatNeverHadAWorker) {
  const uint32_t start = visaGetTickCount();
  EXPECT_EQ(kxvisaAsyncThreadCleanup(session, 10000), VI_SUCCESS);
  EXPECT_LT(visaGetTickCount() - start, 100u);
  EXPECT_EQ(kxvisaAsyncThreadCleanup(nullptr, 0), VI_ERROR_INV_OBJECT);
}

TEST_F(Worker, CleanupOfAnIdleWorkerWaitsForItsEnd) {
  std::vector<ViByte> buf(512);
  ASSERT_EQ(Read(buf.data(), 512), VI_SUCCESS);
  ASSERT_EQ(Next().status, VI_SUCCESS);
  const uint32_t start = visaGetTickCount();
  ASSERT_EQ(sim.Close(session, 5000), VI_SUCCESS);
  session = nullptr;
  EXPECT_LT(visaGetTickCount() - start, 1000u);
  EXPECT_EQ(sim.lastCleanupStatus(), VI_SUCCESS);
  EXPECT_EQ(async::LiveWorkers(), 0u) << "ended before the clean-up returned";
}

// A second session on the same resource keeps the record, so that the gate
// counts can be read after the first is gone.
class BlockedWorker : public Worker {
 protected:
  void SetUp() override {
    Worker::SetUp();
    if (HasFatalFailure()) return;
    other = sim.Open();
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(other->rsrcRecord, session->rsrcRecord);
    record = session->rsrcRecord;
    ASSERT_NE(record, nullptr);
  }
  void TearDown() override {
    if (other) sim.Close(other);
    Worker::TearDown();
  }
  kxvisaSessionIO *other = nullptr;
  kxvisaRsrcRecord *record = nullptr;
};

TEST_F(BlockedWorker, IsCutOffAtTheTimeOut) {
  std::vector<ViByte> buf(512);
  device->Hold();
  ASSERT_EQ(Read(buf.data(), 512), VI_SUCCESS);
  ASSERT_TRUE(device->WaitUntilHeld());
  EXPECT_EQ(std::atomic_ref<ViUInt32>(record->opsInProgress).load(), 1u);
  const uint32_t start = visaGetTickCount();
  ASSERT_EQ(sim.Close(session, 100), VI_SUCCESS);
  const uint32_t took = visaGetTickCount() - start;
  sim::Device *held = device;
  session = nullptr;
  EXPECT_GE(took, 100u);
  EXPECT_LT(took, 2000u);
  EXPECT_EQ(sim.lastCleanupStatus(), VI_SUCCESS);
  EXPECT_EQ(std::atomic_ref<ViUInt32>(record->opsInProgress).load(), 0u) << "the cut-off job's admission ended";
  EXPECT_EQ(async::LiveWorkers(), 1u);
  // The transfer still owns the buffer after the close: the caller is told
  // when it is done with it.
  EXPECT_EQ(kxvisaAsyncWaitCutOffWorkers(0), VI_ERROR_TMO);
  EXPECT_EQ(kxvisaAsyncWaitCutOffWorkers(20), VI_ERROR_TMO);
  {
    std::lock_guard<std::mutex> lock(held->mu);
    held->response.assign(512, 0x5A);
  }
  // The session is gone; the transfer returns into nothing (the device is
  // kept by the call that runs on it) and the worker ends without reporting.
  held->Release();
  EXPECT_EQ(kxvisaAsyncWaitCutOffWorkers(VI_TMO_INFINITE), VI_SUCCESS);
  EXPECT_EQ(buf[511], 0x5A) << "written before the wait returned";
  EXPECT_TRUE(NoWorkers());
  EXPECT_EQ(std::atomic_ref<ViUInt32>(record->opsInProgress).load(), 0u);
  EXPECT_EQ(kxvisaAsyncWaitCutOffWorkers(0), VI_SUCCESS);
}

TEST_F(BlockedWorker, UnloadingCutsOffAtOnce) {
  std::vector<ViByte> buf(512);
  device->Hold();
  ASSERT_EQ(Read(buf.data(), 512), VI_SUCCESS);
  ASSERT_TRUE(device->WaitUntilHeld());
  lib::SetUnloading(true);
  const uint32_t start = visaGetTickCount();
  EXPECT_EQ(kxvisaAsyncThreadCleanup(session, 10000), VI_SUCCESS);
  EXPECT_LT(visaGetTickCount() - start, 100u);
  lib::SetUnloading(false);
  EXPECT_EQ(session->asyncThread, nullptr);
  EXPECT_EQ(session->asyncJob, nullptr);
  device->Release();
  EXPECT_TRUE(NoWorkers());
  EXPECT_EQ(Queued(), 1) << "the cut-off job's node stays for the tables to take";
}

TEST_F(Worker, UnloadingCutsOffAnIdleWorkerAtOnce) {
  std::vector<ViByte> buf(512);
  ASSERT_EQ(Read(buf.data(), 512), VI_SUCCESS);
  ASSERT_EQ(Next().status, VI_SUCCESS);
  lib::SetUnloading(true);
  const uint32_t start = visaGetTickCount();
  EXPECT_EQ(kxvisaAsyncThreadCleanup(session, 10000), VI_SUCCESS);
  EXPECT_LT(visaGetTickCount() - start, 100u);
  lib::SetUnloading(false);
  EXPECT_TRUE(NoWorkers());
}

// While the library unloads, the worker's wait for the next job gives up and
// the worker ends by itself; the next job gets a new one.
TEST_F(Worker, JobAfterTheWorkerEndedByItselfGetsANewWorker) {
  std::vector<ViByte> buf(512);
  lib::SetUnloading(true);
  ASSERT_EQ(Read(buf.data(), 512), VI_SUCCESS);
  // The worker takes the event lock with time-out 0 now: nobody else holds
  // it until the worker has raised its completion and ended.
  EXPECT_TRUE(NoWorkers());
  ASSERT_EQ(Next().status, VI_SUCCESS);
  lib::SetUnloading(false);
  ASSERT_EQ(Read(buf.data(), 512), VI_SUCCESS);
  EXPECT_EQ(Next().status, VI_SUCCESS);
  EXPECT_EQ(async::LiveWorkers(), 1u);
}

TEST_F(Worker, HandlerClosesItsSession) {
  ASSERT_EQ(sim.Enable(session, VI_HNDLR), VI_SUCCESS);
  struct Closer {
    sim::SimPassport *sim;
    kxvisaSessionIO *session;
    std::atomic<ViStatus> closed{1};
  } closer{&sim, session};
  auto handler = [](ViSession, ViEventType, ViEvent, ViAddr user) -> ViStatus {
    auto *c = static_cast<Closer *>(user);
    c->closed.store(c->sim->Close(c->session, 1000));
    return VI_SUCCESS;
  };
  ASSERT_EQ(sim.Install(session, handler, &closer), VI_SUCCESS);
  std::vector<ViByte> buf(512);
  ASSERT_EQ(Read(buf.data(), 512), VI_SUCCESS);
  for (int i = 0; i < 5000 && closer.closed.load() == 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(closer.closed.load(), VI_SUCCESS);
  EXPECT_EQ(sim.lastCleanupStatus(), VI_SUCCESS);
  session = nullptr;
  EXPECT_TRUE(NoWorkers());
}

// The session is closed just as its worker finishes the last job: the worker
// sees the session closing and ends by itself while the clean-up is already
// waking it. Whichever way the two meet, the worker is forgotten exactly once
// and the close returns. The closer starts at a different moment of the
// worker's last steps in each round (after the completion is queued, plus a
// spin that grows with the round).
TEST_F(Worker, CloseAsTheWorkerEndsByItself) {
  constexpr int kRounds = 3000;
  std::atomic<int> round{0};
  std::atomic<bool> done{false};
  std::vector<ViByte> buf(512);
  std::thread closer([&] {
    for (int i = 0; i < kRounds && !HasFailure(); ++i, round.store(i)) {
      kxvisaSessionIO *s = sim.Open();
      ASSERT_NE(s, nullptr);
      ASSERT_EQ(sim.Enable(s, VI_QUEUE), VI_SUCCESS);
      ViJobId id = 0;
      ASSERT_EQ(sim::SimPassport::Begin(s, kxvisaOperReadAsync, &id), VI_SUCCESS);
      ASSERT_EQ(visaReadAsyncFake(s->handle, buf.data(), 512, &id), VI_SUCCESS);
      ViEvent context = 0;
      while (sim.Wait(s, &context) != VI_SUCCESS) {
      }
      for (int spin = 0; spin < (i % 64) * 8; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
      ASSERT_EQ(sim.Close(s, 5000), VI_SUCCESS);
      ASSERT_EQ(sim.lastCleanupStatus(), VI_SUCCESS);
    }
    done.store(true);
  });
  // A close that never returns is the fault: report where it stuck.
  for (int waited = 0; !done.load(); waited += 10) {
    if (waited > 90000) {
      fprintf(stderr, "close hung in round %d of %d\n", round.load(), kRounds);
      fflush(stderr);
      std::_Exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  closer.join();
  EXPECT_EQ(round.load(), kRounds);
  EXPECT_TRUE(NoWorkers());
}

// ---- platform threads ---------------------------------------------------------

TEST(PlatformThread, SuspendedUntilResumedAndExitCodeAfterwards) {
  static std::atomic<bool> ran{false};
  static std::atomic<uint32_t> seenId{0};
  static std::atomic<int> seenPriority{-1};
  auto proc = [](void *arg) -> uint32_t {
    ran.store(true);
    seenId.store(visaThreadGetID());
    seenPriority.store(os::CurrentThreadPriority());
    return *static_cast<uint32_t *>(arg);
  };
  uint32_t code = 42, id = 0;
  os::Thread *t = os::ThreadCreateSuspended(proc, &code, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(os::ThreadGetPriority(t), os::kPriorityNormal);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(os::ThreadExitCode(t), os::kStillActive);
  EXPECT_TRUE(os::ThreadSetPriority(t, 5));
  EXPECT_FALSE(os::ThreadSetPriority(t, 8));
  EXPECT_TRUE(os::ThreadResume(t));
  EXPECT_FALSE(os::ThreadResume(t));
  for (int i = 0; i < 5000 && os::ThreadExitCode(t) == os::kStillActive; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(os::ThreadExitCode(t), 42u);
  EXPECT_EQ(seenId.load(), id);
  EXPECT_EQ(seenPriority.load(), 5);
  os::ThreadClose(t);
}

TEST(PlatformThread, PriorityOfOtherThreadsIsTheirOwn) {
  EXPECT_EQ(os::CurrentThreadPriority(), os::kPriorityNormal);
  ASSERT_TRUE(os::SetCurrentThreadPriority(os::kPriorityTimeCritical));
  int other = -1;
  std::thread([&] { other = os::CurrentThreadPriority(); }).join();
  EXPECT_EQ(other, os::kPriorityNormal);
  EXPECT_EQ(os::CurrentThreadPriority(), os::kPriorityTimeCritical);
  ASSERT_TRUE(os::SetCurrentThreadPriority(os::kPriorityNormal));
  EXPECT_FALSE(os::SetCurrentThreadPriority(-1));
}

TEST(PlatformThread, NoLibraryReferenceInAProgramThatLinksTheCode) {
  EXPECT_EQ(os::TakeLibraryReference(), nullptr);
}

}  // namespace
}  // namespace kxvisa::test
