// SPDX-License-Identifier: MIT
// Events through the core: I/O completion by queue and by handler for the
// asynchronous read and write, waits and their time-outs, overflow,
// handlers (order, chaining, removal, suspension, a handler that does I/O,
// uninstalls itself or closes its session), exceptions raised by failing
// operations, event objects and their end
// with the session, viTerminate, and sessions used from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core_fixture.h"

namespace kxvisa::coretest {
namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down, on a clock that does not jump when the system time is set.
ViUInt32 MsSince(Clock::time_point t) {
  return ViUInt32(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The server is a member, so it outlives TearDown: the resource manager is closed while the server
// still runs.
class EventsTest : public CoreTest {
 protected:
  // Completions must be enabled before an asynchronous call starts; without that the start itself
  // fails with VI_ERROR_QUEUE_ERROR, as the last case of EnableDisableDiscardStatuses shows.
  ViSession OpenQueued() {
    ViSession vi = Open(server_.Resource());
    EXPECT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
    return vi;
  }
  // Hides CoreTest::Write within these tests. It checks the status alone and leaves the count
  // unchecked.
  void Write(ViSession vi, const char *text) {
    ViUInt32 n = 0;
    ASSERT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>(text), ViUInt32(strlen(text)), &n), VI_SUCCESS);
  }
  // A short asynchronous write: done at once, its completion raised.
  ViStatus WriteAsyncNow(ViSession vi, const char *text = "QUIET\n", ViJobId *job = nullptr) {
    // Takes the job identifier when the caller does not ask for it.
    ViJobId j = 0;
    return viWriteAsync(vi, reinterpret_cast<ViConstBuf>(text), ViUInt32(strlen(text)), job ? job : &j);
  }
  LineServer server_;
};

// Compares each attribute of the completion event with what the call was given and returned, once
// for a read left to the worker and once for a read finished inside the call.
TEST_F(EventsTest, ReadAsyncCompletionByQueue) {
  ViSession vi = OpenQueued();
  // 1024 bytes go to the worker, 16 are read at once: both report alike.
  for (ViUInt32 count : {1024u, 16u}) {
    SCOPED_TRACE(count);
    // The server sends these bytes without a terminator, so the read ends by reaching its count.
    // That is why the event's status is VI_SUCCESS_MAX_CNT further down.
    Write(vi, ("SEND " + std::to_string(count) + "\n").c_str());
    std::vector<ViByte> buf(count);
    ViJobId job = 0;
    ViStatus started = viReadAsync(vi, buf.data(), count, &job);
    // 1024 bytes must come back as merely started, 16 bytes as already done. The event has to
    // follow in both cases, so a client need not tell them apart.
    EXPECT_EQ(started, count >= 512 ? VI_SUCCESS : VI_SUCCESS_SYNC);
    EXPECT_EQ(job >> 16, 0x0402u);
    ViEventType type = 0;
    ViEvent event = 0;
    ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 2000, &type, &event), VI_SUCCESS);
    EXPECT_EQ(type, VI_EVENT_IO_COMPLETION);
    ViEventType attrType = 0;
    ViStatus status = 0;
    ViJobId attrJob = 0;
    ViUInt32 count32 = 0;
    ViUInt64 count64 = 0;
    ViBuf buffer = nullptr;
    char oper[256] = {};
    EXPECT_EQ(viGetAttribute(event, VI_ATTR_EVENT_TYPE, &attrType), VI_SUCCESS);
    EXPECT_EQ(viGetAttribute(event, VI_ATTR_STATUS, &status), VI_SUCCESS);
    EXPECT_EQ(viGetAttribute(event, VI_ATTR_JOB_ID, &attrJob), VI_SUCCESS);
    EXPECT_EQ(viGetAttribute(event, VI_ATTR_RET_COUNT_32, &count32), VI_SUCCESS);
    EXPECT_EQ(viGetAttribute(event, VI_ATTR_RET_COUNT_64, &count64), VI_SUCCESS);
    EXPECT_EQ(viGetAttribute(event, VI_ATTR_BUFFER, &buffer), VI_SUCCESS);
    EXPECT_EQ(viGetAttribute(event, VI_ATTR_OPER_NAME, oper), VI_SUCCESS);
    EXPECT_EQ(attrType, VI_EVENT_IO_COMPLETION);
    EXPECT_EQ(status, VI_SUCCESS_MAX_CNT);
    EXPECT_EQ(attrJob, job);
    EXPECT_EQ(count32, count);
    EXPECT_EQ(count64, count);
    EXPECT_EQ(buffer, buf.data());
    EXPECT_STREQ(oper, "viReadAsync");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()), count), std::string(count, 'x'));
    // A trigger identifier belongs to another kind of event, so a completion refuses the
    // attribute.
    ViInt16 trig;
    EXPECT_EQ(viGetAttribute(event, VI_ATTR_RECV_TRIG_ID, &trig), VI_ERROR_NSUP_ATTR);
    EXPECT_EQ(viSetAttribute(event, VI_ATTR_STATUS, 0), VI_ERROR_ATTR_READONLY);
    EXPECT_EQ(viClose(event), VI_SUCCESS);
    // The first close ends the handle; a second close and any attribute read must then find no
    // object.
    EXPECT_EQ(viClose(event), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(viGetAttribute(event, VI_ATTR_STATUS, &status), VI_ERROR_INV_OBJECT);
  }
  // A write reports its own operation and count.
  ViJobId job = 0;
  ASSERT_EQ(WriteAsyncNow(vi, "QUIET\n", &job), VI_SUCCESS_SYNC);
  ViEvent event = 0;
  // A time-out of 0 is enough, because the write has raised its completion before it returned. The
  // wait also accepts a null pointer for the type.
  ASSERT_EQ(viWaitOnEvent(vi, VI_ALL_ENABLED_EVENTS, 0, nullptr, &event), VI_SUCCESS);
  char oper[256] = {};
  ViUInt32 count32 = 0;
  EXPECT_EQ(viGetAttribute(event, VI_ATTR_OPER_NAME, oper), VI_SUCCESS);
  EXPECT_EQ(viGetAttribute(event, VI_ATTR_RET_COUNT_32, &count32), VI_SUCCESS);
  EXPECT_STREQ(oper, "viWriteAsync");
  // "QUIET\n" is 6 bytes.
  EXPECT_EQ(count32, 6u);
  EXPECT_EQ(viClose(event), VI_SUCCESS);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

// The cases run in order on one session, and each starts from the state the earlier ones left:
// "enable again" needs the first enable, and the last three need the disable. Moving or removing a
// row changes what later rows return.
TEST_F(EventsTest, EnableDisableDiscardStatuses) {
  ViSession vi = Open(server_.Resource());
  struct Case {
    const char *what;
    // A plain function pointer will do, as the lambdas capture nothing and get the session as
    // their argument.
    ViStatus (*call)(ViSession);
    ViStatus expected;
  } cases[] = {
      {"enable queue", [](ViSession v) { return viEnableEvent(v, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL); },
       VI_SUCCESS},
      {"enable again", [](ViSession v) { return viEnableEvent(v, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL); },
       VI_SUCCESS_EVENT_EN},
      {"both handler mechanisms",
       [](ViSession v) { return viEnableEvent(v, VI_EVENT_IO_COMPLETION, VI_HNDLR | VI_SUSPEND_HNDLR, VI_NULL); },
       VI_ERROR_INV_MECH},
      {"handler without handlers", [](ViSession v) { return viEnableEvent(v, VI_EVENT_IO_COMPLETION, VI_HNDLR, VI_NULL); },
       VI_ERROR_HNDLR_NINSTALLED},
      {"enable all events", [](ViSession v) { return viEnableEvent(v, VI_ALL_ENABLED_EVENTS, VI_QUEUE, VI_NULL); },
       VI_ERROR_INV_EVENT},
      {"unsupported type", [](ViSession v) { return viEnableEvent(v, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL); },
       VI_ERROR_INV_EVENT},
      {"discard empty", [](ViSession v) { return viDiscardEvents(v, VI_EVENT_IO_COMPLETION, VI_QUEUE); },
       VI_SUCCESS_QUEUE_EMPTY},
      {"discard two", [](ViSession v) {
         // Both writes finish within their calls, so two completions are queued when the discard
         // runs. The next case waits with time-out 0 and shows that the discard took both, not
         // just the first.
         ViJobId j;
         viWriteAsync(v, reinterpret_cast<ViConstBuf>("QUIET\n"), 6, &j);
         viWriteAsync(v, reinterpret_cast<ViConstBuf>("QUIET\n"), 6, &j);
         return viDiscardEvents(v, VI_EVENT_IO_COMPLETION, VI_QUEUE);
       },
       VI_SUCCESS},
      {"nothing left", [](ViSession v) { return viWaitOnEvent(v, VI_EVENT_IO_COMPLETION, 0, nullptr, nullptr); },
       VI_ERROR_TMO},
      {"disable", [](ViSession v) { return viDisableEvent(v, VI_EVENT_IO_COMPLETION, VI_QUEUE); }, VI_SUCCESS},
      {"disable again", [](ViSession v) { return viDisableEvent(v, VI_EVENT_IO_COMPLETION, VI_QUEUE); },
       VI_SUCCESS_EVENT_DIS},
      {"wait when disabled", [](ViSession v) { return viWaitOnEvent(v, VI_EVENT_IO_COMPLETION, 0, nullptr, nullptr); },
       VI_ERROR_NENABLED},
      {"wait for all, none enabled",
       [](ViSession v) { return viWaitOnEvent(v, VI_ALL_ENABLED_EVENTS, 0, nullptr, nullptr); }, VI_ERROR_NENABLED},
      {"async start without completion event", [](ViSession v) {
         // With completions disabled by now, there is no way to report the end of the job, and the
         // start is refused.
         ViJobId j;
         return viWriteAsync(v, reinterpret_cast<ViConstBuf>("QUIET\n"), 6, &j);
       },
       VI_ERROR_QUEUE_ERROR},
  };
  for (const Case &c : cases) EXPECT_EQ(c.call(vi), c.expected) << c.what;
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

// Covers the ways a wait can end: by its time-out, by an event from another thread, by events
// already queued, and by the session closing under it.
TEST_F(EventsTest, WaitTimeoutsAndWakeUp) {
  ViSession vi = OpenQueued();
  auto start = Clock::now();
  // A time-out of 0 only looks at the queue, so the call must come back at once.
  EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 0, nullptr, nullptr), VI_ERROR_TMO);
  EXPECT_LT(MsSince(start), 50u);
  start = Clock::now();
  EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 120, nullptr, nullptr), VI_ERROR_TMO);
  EXPECT_GE(MsSince(start), 115u);

  // An infinite wait ends with the raise in another thread.
  std::atomic<ViStatus> result{1};
  // The thread stores the wait's status over the initial 1. Finding 1 after the pause shows that
  // the wait is still blocked.
  std::thread waiter([&] { result = viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, VI_TMO_INFINITE, nullptr, nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(result.load(), 1);
  ASSERT_EQ(WriteAsyncNow(vi), VI_SUCCESS_SYNC);
  waiter.join();
  EXPECT_EQ(result.load(), VI_SUCCESS);

  // Two queued: the first wait says more are there.
  ASSERT_EQ(WriteAsyncNow(vi), VI_SUCCESS_SYNC);
  ASSERT_EQ(WriteAsyncNow(vi), VI_SUCCESS_SYNC);
  // The first wait takes one of the two events and reports that the queue is not empty; the second
  // takes the last one and returns plain VI_SUCCESS.
  EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 0, nullptr, nullptr), VI_SUCCESS_QUEUE_NEMPTY);
  EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 0, nullptr, nullptr), VI_SUCCESS);

  // Closing the session ends a wait of another thread.
  std::thread closed([&] { result = viWaitOnEvent(vi, VI_ALL_ENABLED_EVENTS, VI_TMO_INFINITE, nullptr, nullptr); });
  // Gives the thread time to enter its wait, so that the close meets a wait in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
  // The wait has no time-out, so this join returns only if the close has woken it.
  closed.join();
  EXPECT_EQ(result.load(), VI_ERROR_INV_OBJECT);
}

// With room for two events, the kept one and the next write fill the queue, and the third write is
// refused. The following wait hands out the queued event together with the overflow warning. That
// event is not kept, so its place is free again, one more write fits, and its wait returns
// VI_SUCCESS: the warning comes once.
TEST_F(EventsTest, QueueOverflowIsReportedWithTheNextEvent) {
  ViSession vi = Open(server_.Resource());
  // Set before the first enable, because VISA makes the queue length read-only after that.
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_MAX_QUEUE_LENGTH, 2), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE, VI_NULL), VI_SUCCESS);
  ViEvent kept = 0;
  ASSERT_EQ(WriteAsyncNow(vi), VI_SUCCESS_SYNC);
  ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 0, nullptr, &kept), VI_SUCCESS);
  // An event the application keeps holds its node: one more fits.
  ASSERT_EQ(WriteAsyncNow(vi), VI_SUCCESS_SYNC);
  EXPECT_EQ(WriteAsyncNow(vi), VI_ERROR_QUEUE_ERROR);
  EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 0, nullptr, nullptr), VI_WARN_QUEUE_OVERFLOW);
  ASSERT_EQ(WriteAsyncNow(vi), VI_SUCCESS_SYNC);
  EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 0, nullptr, nullptr), VI_SUCCESS);
  EXPECT_EQ(viClose(kept), VI_SUCCESS);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

// What handlers saw, in call order.
struct Seen {
  // Handlers may run on the worker's thread as well as on the test's own, so Record takes this
  // lock for its whole run.
  std::mutex mu;
  std::vector<long> users;
  std::vector<ViSession> sessions;
  std::vector<ViStatus> statuses;
  std::vector<std::thread::id> threads;
  // What the handler installed with user handle 20 returns; the others return VI_SUCCESS. A test
  // sets it to end the chain in the middle.
  ViStatus result = VI_SUCCESS;
};
// Record finds its log here because its user handle is taken up by the number that tells the
// handlers apart. It must be set whenever Record can be called.
Seen *g_seen = nullptr;

// Notes one call in the four lists, so the same index in each of them describes the same call.
ViStatus _VI_FUNCH Record(ViSession vi, ViEventType, ViEvent event, ViAddr user) {
  std::lock_guard<std::mutex> lock(g_seen->mu);
  ViStatus status = 0;
  viGetAttribute(event, VI_ATTR_STATUS, &status);
  g_seen->users.push_back(reinterpret_cast<long>(user));
  g_seen->sessions.push_back(vi);
  g_seen->statuses.push_back(status);
  g_seen->threads.push_back(std::this_thread::get_id());
  return reinterpret_cast<long>(user) == 20 ? g_seen->result : VI_SUCCESS;
}

class HandlerTest : public EventsTest {
 protected:
  void SetUp() override {
    EventsTest::SetUp();
    g_seen = &seen_;
  }
  // The log goes away before the resource manager closes. Tests that install Record therefore
  // close their session themselves, so that no handler runs without a log.
  void TearDown() override {
    g_seen = nullptr;
    EventsTest::TearDown();
  }
  Seen seen_;
};

// Follows one chain of three handlers: the order of calls, a handler that stops the chain, and the
// removal of handlers one by one.
TEST_F(HandlerTest, NewestFirstChainingAndRemoval) {
  ViSession vi = Open(server_.Resource());
  // Installed as 10, 20, 30 and called as 30, 20, 10: the newest handler comes first.
  for (long user : {10L, 20L, 30L})
    ASSERT_EQ(viInstallHandler(vi, VI_EVENT_IO_COMPLETION, Record, reinterpret_cast<ViAddr>(user)), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_HNDLR, VI_NULL), VI_SUCCESS);
  ASSERT_EQ(WriteAsyncNow(vi), VI_SUCCESS_SYNC);
  // Read without the lock, since the short write has run the handlers on this thread before it
  // returned.
  EXPECT_EQ(seen_.users, (std::vector<long>{30, 20, 10}));
  EXPECT_EQ(seen_.sessions, (std::vector<ViSession>{vi, vi, vi}));
  EXPECT_EQ(seen_.statuses[0], VI_SUCCESS);
  EXPECT_EQ(seen_.threads[0], std::this_thread::get_id());  // done at once: the caller's thread

  seen_.users.clear();
  seen_.result = VI_SUCCESS_NCHAIN;  // the handler of 20 ends the chain
  ASSERT_EQ(WriteAsyncNow(vi), VI_SUCCESS_SYNC);
  // 30 runs, then 20 returns VI_SUCCESS_NCHAIN, and 10 is not reached.
  EXPECT_EQ(seen_.users, (std::vector<long>{30, 20}));

  // Each row works on the handlers the previous one left. The pair Record and 99 matches nothing,
  // so 30 and 20 still run. Removing 30 leaves 20, which still ends the chain before 10.
  // VI_ANY_HNDLR ignores the user handle and takes both 20 and 10; had 10 stayed, it would now be
  // called.
  struct Case {
    ViHndlr handler;
    long user;
    ViStatus expected;
    std::vector<long> calledAfter;
  } cases[] = {
      {Record, 99, VI_ERROR_INV_HNDLR_REF, {30, 20}},
      {Record, 30, VI_SUCCESS, {20}},
      {VI_ANY_HNDLR, 0, VI_SUCCESS, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(viUninstallHandler(vi, VI_EVENT_IO_COMPLETION, c.handler, reinterpret_cast<ViAddr>(c.user)), c.expected);
    // Cleared for each row, so that the list shows only the calls made after this removal.
    seen_.users.clear();
    WriteAsyncNow(vi);
    EXPECT_EQ(seen_.users, c.calledAfter);
  }
  EXPECT_EQ(viInstallHandler(vi, VI_EVENT_IO_COMPLETION, nullptr, nullptr), VI_ERROR_INV_HNDLR_REF);
  EXPECT_EQ(viInstallHandler(vi, VI_EVENT_SERVICE_REQ, Record, nullptr), VI_ERROR_INV_EVENT);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

// Suspended completions are held back until handlers are enabled again or the events are
// discarded; the number of recorded calls tells which of the two happened.
TEST_F(HandlerTest, SuspendedEventsAreDeliveredOrDiscarded) {
  ViSession vi = Open(server_.Resource());
  ASSERT_EQ(viInstallHandler(vi, VI_EVENT_IO_COMPLETION, Record, reinterpret_cast<ViAddr>(1)), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_SUSPEND_HNDLR, VI_NULL), VI_SUCCESS);
  ASSERT_EQ(WriteAsyncNow(vi), VI_SUCCESS_SYNC);
  ASSERT_EQ(WriteAsyncNow(vi), VI_SUCCESS_SYNC);
  EXPECT_TRUE(seen_.users.empty());
  // Switching to VI_HNDLR delivers the two held events during the call itself, so the count is
  // already 2 on the next line.
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_HNDLR, VI_NULL), VI_SUCCESS);
  EXPECT_EQ(seen_.users.size(), 2u);

  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_SUSPEND_HNDLR, VI_NULL), VI_SUCCESS);
  ASSERT_EQ(WriteAsyncNow(vi), VI_SUCCESS_SYNC);
  // The discard names the suspended mechanism, as that is where the third completion waits. The
  // count staying at 2 after the enable shows that it was dropped, not merely delayed.
  EXPECT_EQ(viDiscardEvents(vi, VI_EVENT_IO_COMPLETION, VI_SUSPEND_HNDLR), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_HNDLR, VI_NULL), VI_SUCCESS);
  EXPECT_EQ(seen_.users.size(), 2u);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(HandlerTest, CompletionOfTheWorkerRunsOnItsThread) {
  ViSession vi = Open(server_.Resource());
  ASSERT_EQ(viInstallHandler(vi, VI_EVENT_IO_COMPLETION, Record, reinterpret_cast<ViAddr>(1)), VI_SUCCESS);
  // Enables both mechanisms at once: one completion then goes to the handler and to the queue, and
  // the queue gives this thread something to wait on.
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_HNDLR | VI_QUEUE, VI_NULL), VI_SUCCESS);
  Write(vi, "SEND 2048\n");
  std::vector<ViByte> buf(2048);
  ViJobId job;
  ASSERT_EQ(viReadAsync(vi, buf.data(), 2048, &job), VI_SUCCESS);
  // The queue gets the same completion once.
  ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 2000, nullptr, nullptr), VI_SUCCESS);
  // A short wait instead of 0, so that a second copy raised a little later by the worker would
  // still be noticed.
  EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 50, nullptr, nullptr), VI_ERROR_TMO);
  std::lock_guard<std::mutex> lock(seen_.mu);
  ASSERT_EQ(seen_.threads.size(), 1u);
  // The 2048-byte read was left to the worker, so its handler must have run on another thread than
  // the one that started the read.
  EXPECT_NE(seen_.threads[0], std::this_thread::get_id());
  EXPECT_EQ(seen_.statuses[0], VI_SUCCESS_MAX_CNT);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

// Handlers that act on their session: the user handle says what to do.
struct Act {
  enum What { kQuery, kUninstall, kClose } what;
  std::string reply;
  // Counted on entry, while done is counted on the way out. Tests wait for done, because calls may
  // already have gone up with the action still running.
  std::atomic<int> calls{0};
  std::atomic<int> done{0};  // calls that have finished
  // Starts at 1, so that a close that was never made does not pass for VI_SUCCESS.
  std::atomic<ViStatus> closeStatus{1};
  // Kept after the handler returns, so that a test can check that the handle is no longer valid
  // once the session is closed.
  ViEvent event = 0;
};

// Carries out its action from inside a handler call, on the session that raised the event, and so
// shows that the library allows these calls there.
ViStatus _VI_FUNCH Acting(ViSession vi, ViEventType type, ViEvent event, ViAddr user) {
  auto *a = static_cast<Act *>(user);
  ++a->calls;
  a->event = event;
  switch (a->what) {
    case Act::kQuery: {
      ViUInt32 n = 0;
      char buf[64] = {};
      // Without the termination character the read would want all 63 bytes, and the reply
      // "KX,Echo,0,1\n" has only 12. The setting stays on after the handler returns.
      viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE);
      viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &n);
      viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf - 1, &n);
      a->reply.assign(buf, n);
      break;
    }
    // Takes away the very handler that is running; the older handlers of the chain still have to
    // be called.
    case Act::kUninstall: viUninstallHandler(vi, type, Acting, user); break;
    case Act::kClose: a->closeStatus = viClose(vi); break;
  }
  ++a->done;
  return VI_SUCCESS;
}

// Runs the same steps for both delivery paths, with 16 bytes finished in the call and 1024 bytes
// by the worker, because a handler acting on its session meets a different thread in each.
TEST_F(HandlerTest, HandlerDoesIoUninstallsItselfOrClosesItsSession) {
  // Completions raised at once (caller's thread) and by the worker.
  for (ViUInt32 count : {16u, 1024u}) {
    SCOPED_TRACE(count);
    ViSession vi = Open(server_.Resource());
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
    Act query, uninstall;
    query.what = Act::kQuery;
    uninstall.what = Act::kUninstall;
    ASSERT_EQ(viInstallHandler(vi, VI_EVENT_IO_COMPLETION, Acting, &query), VI_SUCCESS);
    // Installed last and so called first: it removes itself, and the chain must still go on to the
    // query handler.
    ASSERT_EQ(viInstallHandler(vi, VI_EVENT_IO_COMPLETION, Acting, &uninstall), VI_SUCCESS);
    ASSERT_EQ(viEnableEvent(vi, VI_EVENT_IO_COMPLETION, VI_HNDLR | VI_QUEUE, VI_NULL), VI_SUCCESS);
    std::vector<ViByte> buf(count);
    ViJobId job;
    for (int round = 1; round <= 2; ++round) {
      // The query handler of the round before has switched the termination character on; each
      // round starts with it off.
      ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_FALSE), VI_SUCCESS);
      Write(vi, ("SEND " + std::to_string(count) + "\n").c_str());
      // Either success will do: VI_SUCCESS for 1024 bytes, VI_SUCCESS_SYNC for 16. Errors are
      // negative.
      ASSERT_GE(viReadAsync(vi, buf.data(), count, &job), VI_SUCCESS);
      ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 2000, nullptr, nullptr), VI_SUCCESS);
      // The handlers' query is done before the next exchange starts.
      for (int i = 0; i < 400 && query.done.load() < round; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Both rounds reach the query handler, but only the first finds the one that uninstalls
    // itself.
    EXPECT_EQ(uninstall.calls.load(), 1);  // gone after its first call
    EXPECT_EQ(query.calls.load(), 2);
    EXPECT_EQ(query.reply, "KX,Echo,0,1\n");

    // A handler that closes its session; its event handle dies with it.
    Act closer;
    closer.what = Act::kClose;
    ASSERT_EQ(viInstallHandler(vi, VI_EVENT_IO_COMPLETION, Acting, &closer), VI_SUCCESS);
    Write(vi, ("SEND " + std::to_string(count) + "\n").c_str());
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_FALSE), VI_SUCCESS);
    ViStatus started = viReadAsync(vi, buf.data(), count, &job);
    ASSERT_GE(started, VI_SUCCESS);
    // The handler may run on the worker after viReadAsync has returned, so the test gives it up to
    // 400 times 5 ms, 2 s in all. It also must not leave this scope while the handler still uses
    // closer.
    for (int i = 0; i < 400 && closer.done.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(closer.closeStatus.load(), VI_SUCCESS);
    // The session may end only some time after the handler has counted itself done, so the handle
    // is tried until it is refused.
    for (int i = 0; i < 400 && viClose(vi) != VI_ERROR_INV_OBJECT; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(viClose(vi), VI_ERROR_INV_OBJECT);
    // The event was not closed by anyone; its handle has to become invalid along with the session.
    EXPECT_EQ(viClose(closer.event), VI_ERROR_INV_OBJECT);
  }
}

// What an exception handler saw of each exception.
struct Exception {
  ViStatus status;
  std::string operation;
  ViStatus jobIdStatus;  // of reading an attribute exceptions do not have
  std::thread::id thread;
};
// Has no lock, unlike Seen: exceptions are handled on the thread of the failing call, which the
// test itself checks.
struct ExceptionLog {
  std::vector<Exception> seen;
  bool failInside = false;  // the handler makes an operation of its own fail
  bool closeInside = false;
};

ViStatus _VI_FUNCH OnException(ViSession vi, ViEventType type, ViEvent event, ViAddr user) {
  auto *log = static_cast<ExceptionLog *>(user);
  Exception e{};
  ViEventType got = 0;
  char name[256] = {};
  ViJobId job = 0;
  // An event whose type cannot be read, or differs from the type passed in, is not recorded. The
  // test then finds an empty log where it expects one entry.
  if (viGetAttribute(event, VI_ATTR_EVENT_TYPE, &got) != VI_SUCCESS || got != type) return VI_SUCCESS;
  viGetAttribute(event, VI_ATTR_STATUS, &e.status);
  viGetAttribute(event, VI_ATTR_OPER_NAME, name);
  e.operation = name;
  e.jobIdStatus = viGetAttribute(event, VI_ATTR_JOB_ID, &job);
  e.thread = std::this_thread::get_id();
  // Recorded before the handler does anything that may fail, so a nested exception would show as a
  // second entry.
  log->seen.push_back(e);
  if (log->failInside) viSetAttribute(vi, VI_ATTR_TERMCHAR, 0x100);  // raises no second exception
  if (log->closeInside) viClose(vi);
  return VI_SUCCESS;
}

// Makes one operation after another fail and checks that the handler has seen status, name and
// thread by the time the call returns. The later parts cover errors inside the handler, objects
// without exceptions, the disabled state, and a handler that closes the session.
TEST_F(EventsTest, ErrorsRaiseExceptionsBeforeTheOperationReturns) {
  ViSession vi = Open(server_.Resource());
  ExceptionLog log;
  // Keeps the reads that are meant to time out short.
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 20), VI_SUCCESS);
  ASSERT_EQ(viInstallHandler(vi, VI_EVENT_EXCEPTION, OnException, &log), VI_SUCCESS);
  // An exception is handled while its operation waits: never queued.
  EXPECT_EQ(viEnableEvent(vi, VI_EVENT_EXCEPTION, VI_QUEUE, VI_NULL), VI_ERROR_INV_MECH);
  EXPECT_EQ(viEnableEvent(vi, VI_EVENT_EXCEPTION, VI_SUSPEND_HNDLR, VI_NULL), VI_ERROR_INV_MECH);
  EXPECT_TRUE(log.seen.empty()) << "nothing is raised before the handler is enabled";
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_EXCEPTION, VI_HNDLR, VI_NULL), VI_SUCCESS);

  ViByte buf[16];
  ViUInt32 n = 0;
  ViUInt16 u16 = 0;
  // Holds std::function rather than a plain pointer, because the calls capture the session, the
  // buffer and the log. The last rows depend on their order: the write of "abc\n" is echoed by the
  // server, and the 2-byte read after it takes "ab".
  struct Case {
    const char *operation;  // null: the call succeeds or warns, and raises nothing
    ViStatus status;
    std::function<ViStatus()> call;
  } cases[] = {
      {"viRead", VI_ERROR_TMO, [&] { return viRead(vi, buf, sizeof buf, &n); }},
      {"viRead", VI_ERROR_USER_BUF, [&] { return viRead(vi, nullptr, 4, &n); }},
      {"viSetAttribute", VI_ERROR_NSUP_ATTR_STATE, [&] { return viSetAttribute(vi, VI_ATTR_TERMCHAR, 0x100); }},
      {"viGetAttribute", VI_ERROR_NSUP_ATTR, [&] { return viGetAttribute(vi, VI_ATTR_GPIB_PRIMARY_ADDR, &u16); }},
      {"viAssertTrigger", VI_ERROR_NSUP_OPER, [&] { return viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT); }},
      {"viFlush", VI_ERROR_INV_MASK, [&] { return viFlush(vi, 0); }},
      {"viEnableEvent", VI_ERROR_INV_EVENT, [&] { return viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL); }},
      {"viWaitOnEvent", VI_ERROR_NENABLED,
       [&] { return viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 0, nullptr, nullptr); }},
      {"viUninstallHandler", VI_ERROR_INV_HNDLR_REF,
       [&] { return viUninstallHandler(vi, VI_EVENT_IO_COMPLETION, OnException, &log); }},
      {"viTerminate", VI_ERROR_INV_JOB_ID, [&] { return viTerminate(vi, VI_NULL, VI_NULL); }},
      {nullptr, VI_SUCCESS, [&] { return viWrite(vi, reinterpret_cast<ViConstBuf>("abc\n"), 4, &n); }},
      {nullptr, VI_SUCCESS_MAX_CNT, [&] { return viRead(vi, buf, 2, &n); }},
      {nullptr, VI_SUCCESS_EVENT_EN, [&] { return viEnableEvent(vi, VI_EVENT_EXCEPTION, VI_HNDLR, VI_NULL); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.operation ? c.operation : "no error");
    log.seen.clear();
    EXPECT_EQ(c.call(), c.status);
    if (!c.operation) {
      EXPECT_TRUE(log.seen.empty());
      continue;
    }
    // Exactly one: an operation that fails must not report its error twice on the way out.
    ASSERT_EQ(log.seen.size(), 1u);
    EXPECT_EQ(log.seen[0].status, c.status);
    EXPECT_EQ(log.seen[0].operation, c.operation);
    EXPECT_EQ(log.seen[0].jobIdStatus, VI_ERROR_NSUP_ATTR);
    EXPECT_EQ(log.seen[0].thread, std::this_thread::get_id());
  }
  ViUInt32 rest = 0;
  // Takes the "c\n" that the 2-byte read left behind. Otherwise the last read of this test, which
  // has to time out, would find data. An exception raised here does no harm, since the log is
  // cleared next.
  viRead(vi, buf, sizeof buf, &rest);  // what the write above left

  // An error inside the handler raises no exception of its own.
  log.seen.clear();
  log.failInside = true;
  EXPECT_EQ(viFlush(vi, 0), VI_ERROR_INV_MASK);
  // The handler has made viSetAttribute fail on the same session; a nested exception would make
  // this 2.
  EXPECT_EQ(log.seen.size(), 1u);
  log.failInside = false;

  // Event objects and resource managers have no exceptions.
  log.seen.clear();
  EXPECT_EQ(viGetAttribute(rm_, VI_ATTR_TMO_VALUE, &n), VI_ERROR_NSUP_ATTR);
  EXPECT_TRUE(log.seen.empty());

  // Disabled, errors come back plainly.
  ASSERT_EQ(viDisableEvent(vi, VI_EVENT_EXCEPTION, VI_HNDLR), VI_SUCCESS);
  EXPECT_EQ(viFlush(vi, 0), VI_ERROR_INV_MASK);
  EXPECT_TRUE(log.seen.empty());

  // A handler that closes the session: the operation still returns its own
  // status, and the session is gone after it.
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_EXCEPTION, VI_HNDLR, VI_NULL), VI_SUCCESS);
  log.closeInside = true;
  // The handler closes the session while the read is still on its way back. The read must return
  // its own time-out status, not VI_ERROR_INV_OBJECT, and the close takes effect for the next
  // call.
  EXPECT_EQ(viRead(vi, buf, sizeof buf, &n), VI_ERROR_TMO);
  EXPECT_EQ(log.seen.size(), 1u);
  EXPECT_EQ(viClose(vi), VI_ERROR_INV_OBJECT);
}

// The session closes with three events held by the test and a fourth still in the queue. The close
// must succeed all the same and end the held handles.
TEST_F(EventsTest, EventsNotClosedEndWithTheirSession) {
  ViSession vi = OpenQueued();
  ViEvent held[3] = {};
  for (ViEvent &e : held) {
    ASSERT_EQ(WriteAsyncNow(vi), VI_SUCCESS_SYNC);
    ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 0, nullptr, &e), VI_SUCCESS);
  }
  ASSERT_EQ(WriteAsyncNow(vi), VI_SUCCESS_SYNC);  // one still queued
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
  for (ViEvent e : held) {
    ViStatus status;
    // The handle has to be refused like one that was never given out, although the test did not
    // close it.
    EXPECT_EQ(viGetAttribute(e, VI_ATTR_STATUS, &status), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(viClose(e), VI_ERROR_INV_OBJECT);
  }
}

// Ends a read that could not end by itself, then checks that its completion arrives once, with the
// bytes received so far, and that the session stays usable.
TEST_F(EventsTest, TerminateEndsAPendingReadOnce) {
  ViSession vi = OpenQueued();
  // With no time-out and too few bytes on the way, only viTerminate can end the read.
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE), VI_SUCCESS);
  EXPECT_EQ(viTerminate(vi, VI_NULL, VI_NULL), VI_ERROR_INV_JOB_ID);  // nothing pending
  Write(vi, "SEND 100\n");  // a part of what the read wants
  std::vector<ViByte> buf(4096);
  ViJobId job;
  ASSERT_EQ(viReadAsync(vi, buf.data(), 4096, &job), VI_SUCCESS);
  // Starts at 1 to show that a refused start writes VI_NULL over it. The session takes one
  // asynchronous read at a time.
  ViJobId refused = 1;
  EXPECT_EQ(viReadAsync(vi, buf.data(), 4096, &refused), VI_ERROR_IN_PROGRESS);
  EXPECT_EQ(refused, VI_NULL);
  // A degree other than VI_NULL and a job that is not pending are both refused, and neither may
  // disturb the read in progress.
  EXPECT_EQ(viTerminate(vi, 1, job), VI_ERROR_INV_DEGREE);
  EXPECT_EQ(viTerminate(vi, VI_NULL, job + 1), VI_ERROR_INV_JOB_ID);
  // Also gives the 100 bytes time to arrive, so that they are counted when the read is ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the worker is in its read
  auto start = Clock::now();
  ASSERT_EQ(viTerminate(vi, VI_NULL, job), VI_SUCCESS);
  ViEvent event = 0;
  ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 2000, nullptr, &event), VI_SUCCESS);
  EXPECT_LT(MsSince(start), 1000u);
  ViStatus status = 0;
  ViUInt32 count = 0;
  ViJobId attrJob = 0;
  EXPECT_EQ(viGetAttribute(event, VI_ATTR_STATUS, &status), VI_SUCCESS);
  EXPECT_EQ(viGetAttribute(event, VI_ATTR_RET_COUNT_32, &count), VI_SUCCESS);
  EXPECT_EQ(viGetAttribute(event, VI_ATTR_JOB_ID, &attrJob), VI_SUCCESS);
  EXPECT_EQ(status, VI_ERROR_ABORT);
  // The 100 bytes that had come in are reported along with VI_ERROR_ABORT, so the application
  // knows how much of its buffer is filled.
  EXPECT_EQ(count, 100u);
  EXPECT_EQ(attrJob, job);
  EXPECT_EQ(viClose(event), VI_SUCCESS);
  EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 100, nullptr, nullptr), VI_ERROR_TMO);  // once only
  // The session reads on afterwards.
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000), VI_SUCCESS);
  // Query needs a clean stream: the reply would be wrong if the ended read still took bytes or had
  // left some behind.
  EXPECT_EQ(Query(vi, "*IDN?"), "KX,Echo,0,1\n");
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

// Closes the session without ending the read first. The read waits without a time-out for data
// that was never asked for, so the close itself has to stop it.
TEST_F(EventsTest, ClosingWithAReadPendingEndsIt) {
  ViSession vi = OpenQueued();
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE), VI_SUCCESS);
  std::vector<ViByte> buf(4096);
  ViJobId job;
  ASSERT_EQ(viReadAsync(vi, buf.data(), 4096, &job), VI_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto start = Clock::now();
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
  // Bounds the close, which must not wait for the read to finish by itself.
  EXPECT_LT(MsSince(start), 1500u);
}

// Eight threads make 40 exchanges each, 320 in all, each thread on a session of its own.
TEST_F(EventsTest, SessionsReadAsynchronouslyFromManyThreads) {
  constexpr int kThreads = 8, kRounds = 40;
  // Opened here: concurrent opens of one resource meet in the shared
  // resource records, which other tests cover; the threads share the
  // event machinery.
  std::vector<ViSession> sessions;
  for (int t = 0; t < kThreads; ++t) sessions.push_back(OpenQueued());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (ViSession vi : sessions) {
    // The session is copied into the lambda because the loop variable changes; the counter is
    // shared by reference and is atomic. The threads count failures, and the test checks the sum
    // once they have ended.
    threads.emplace_back([&failures, vi] {
      std::vector<ViByte> buf(1024);
      for (int r = 0; r < kRounds; ++r) {
        ViUInt32 n;
        ViJobId job;
        ViEvent event;
        ViUInt32 count = 0;
        // The chain stops at the first step that fails, so a bad round counts once. 1024 bytes go
        // to the worker, which is why the read must return VI_SUCCESS and not VI_SUCCESS_SYNC.
        if (viWrite(vi, reinterpret_cast<ViConstBuf>("SEND 1024\n"), 10, &n) != VI_SUCCESS ||
            viReadAsync(vi, buf.data(), 1024, &job) != VI_SUCCESS ||
            viWaitOnEvent(vi, VI_EVENT_IO_COMPLETION, 5000, nullptr, &event) != VI_SUCCESS ||
            viGetAttribute(event, VI_ATTR_RET_COUNT_32, &count) != VI_SUCCESS || count != 1024 ||
            viClose(event) != VI_SUCCESS)
          ++failures;
      }
      // Each thread closes its own session, so closes also overlap with the reads of threads still
      // running.
      if (viClose(vi) != VI_SUCCESS) ++failures;
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kxvisa::coretest
