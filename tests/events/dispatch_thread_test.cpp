// SPDX-License-Identifier: MIT
// Several threads raising events on one session at once, and the unloading
// mode, in which the library's own waits for the event lock give up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatch_fixture.h"
#include "kxvisa/registry.h"
#include "section/state.h"

namespace kxvisa::test {
namespace {

constexpr unsigned kThreads = 4;
constexpr unsigned kPerThread = 300;

ViUInt32 Word(unsigned thread, unsigned seq) { return (thread << 16) | seq; }

class Concurrent : public DispatchTest {
 protected:
  Concurrent() { queueLength = 16; }

  // Every thread raises perThread events, numbered in order; a full table
  // refuses an event, which is then raised again (the refusal takes nothing).
  void RaiseFromThreads(unsigned threadCount = kThreads, unsigned perThread = kPerThread) {
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (unsigned t = 0; t < threadCount; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (unsigned seq = 1; seq <= perThread;) {
          ViStatus status = RaiseWord(Word(t, seq));
          if (status == VI_SUCCESS) {
            ++seq;
          } else {
            ASSERT_EQ(status, VI_ERROR_ALLOC);
            std::this_thread::yield();
          }
        }
      });
    }
    go.store(true);
    for (std::thread &th : threads) th.join();
  }

  // Raises from threadCount threads while a reader takes the queued events
  // as they come, as viWaitOnEvent would; returns their words in the order
  // read.
  std::vector<ViUInt32> RaiseAndRead(unsigned threadCount = kThreads, unsigned perThread = kPerThread) {
    std::vector<ViUInt32> queued;
    std::atomic<bool> raising{true};
    std::thread reader([&] {
      for (;;) {
        ViEvent context = 0;
        bool more = raising.load();
        if (passport.Wait(session, kServiceRequest, &context) == VI_SUCCESS) {
          queued.push_back(reinterpret_cast<kxvisaEventNode *>(context)->retCountLow);
          ASSERT_EQ(passport.CloseEvent(session, context), VI_SUCCESS);
        } else if (!more) {
          return;
        } else {
          std::this_thread::yield();
        }
      }
    });
    RaiseFromThreads(threadCount, perThread);
    raising.store(false);
    reader.join();
    return queued;
  }

  // Each thread's events arrived all, once each and in its order.
  static void ExpectAllInOrder(const std::vector<ViUInt32> &words, unsigned threadCount = kThreads,
                               unsigned perThread = kPerThread) {
    ASSERT_EQ(words.size(), size_t(threadCount * perThread));
    std::map<unsigned, unsigned> last;
    for (ViUInt32 w : words) {
      unsigned t = w >> 16, seq = w & 0xFFFF;
      ASSERT_EQ(seq, last[t] + 1) << "thread " << t;
      last[t] = seq;
    }
  }

  // Provides count events of kServiceRequest without raising them and
  // discards them, each in a queue table of its own that is kept until all
  // are done, so that the nodes have as many different addresses.
  void DiscardUnraised(unsigned count) {
    const int index = TestPassport::IndexOf(session, kServiceRequest);
    ASSERT_GE(index, 0);
    kxvisaEventTable *const own = session->eventQueue[index];
    std::vector<kxvisaEventTable *> tables;
    for (unsigned i = 0; i < count; ++i) {
      kxvisaEventTable *t = kxvisaCreateQueue(session, kServiceRequest);
      ASSERT_NE(t, nullptr);
      tables.push_back(t);
      session->eventQueue[index] = t;
      kxvisaEventNode *q = nullptr, *h = nullptr;
      ASSERT_EQ(visaCreateEvent(ViSession(session), kServiceRequest, &q, &h), VI_SUCCESS);
      EventLockGuard lock(session);
      ASSERT_EQ(kxvisaDeleteNode(t, q), VI_SUCCESS);
    }
    session->eventQueue[index] = own;
    // Newest first: each is then at the head of the object list.
    for (auto t = tables.rbegin(); t != tables.rend(); ++t) EXPECT_EQ(kxvisaFreeQueue(*t), VI_SUCCESS);
  }
};

TEST_F(Concurrent, HandlersGetEveryEventInEachThreadsOrder) {
  ASSERT_EQ(passport.Enable(session, kServiceRequest, VI_HNDLR), VI_SUCCESS);
  ASSERT_EQ(Install(NewRecorder(1)), VI_SUCCESS);
  RaiseFromThreads();
  ExpectAllInOrder(Words());
  EXPECT_EQ(HandlerTable()->usedCount, 0);
  EXPECT_EQ(session->dispatch[0].busy, 0u);
}

TEST_F(Concurrent, QueueAndHandlersTogether) {
  ASSERT_EQ(passport.Enable(session, kServiceRequest, VI_QUEUE | VI_HNDLR), VI_SUCCESS);
  ASSERT_EQ(Install(NewRecorder(1)), VI_SUCCESS);
  ExpectAllInOrder(RaiseAndRead());
  ExpectAllInOrder(Words());
  EXPECT_EQ(QueueTable()->usedCount, 0);
  EXPECT_EQ(QueueTable()->raisedCount, ViUInt16(kThreads * kPerThread));
}

// Closing a session from another thread while one of its handlers runs on a
// passport thread: the handler's dispatch loop, when the handler returns,
// finds the session going and leaves it alone; the session object is freed
// only after that, whatever the order (the handler returns as soon as the
// close has begun, or sleeps on while the closer reaches the free).
TEST_F(Concurrent, SessionClosedByAnotherThreadWhileItsHandlerRuns) {
  for (int sleepMs : {0, 50}) {
    SCOPED_TRACE(sleepMs);
    kxvisaSessionIO *s = passport.Open();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(passport.Support(s, {kServiceRequest}), VI_SUCCESS);
    ASSERT_EQ(passport.Enable(s, kServiceRequest, VI_HNDLR), VI_SUCCESS);
    std::atomic<bool> entered{false};
    Recorder *r = NewRecorder(1);
    r->action = [&](ViEvent) {
      entered.store(true);
      while (!std::atomic_ref<ViUInt16>(s->closing).load()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    };
    ASSERT_EQ(passport.Install(s, kServiceRequest, RecordingHandler, r), VI_SUCCESS);
    const ViSession vi = ViSession(s);
    ViStatus raised = VI_SUCCESS;
    std::thread raiser([&] {
      EventWords w;
      raised = passport.Raise(s, kServiceRequest, w);
    });
    while (!entered.load()) std::this_thread::yield();
    EXPECT_EQ(passport.Close(s), VI_SUCCESS);
    raiser.join();
    EXPECT_EQ(raised, VI_ERROR_INV_OBJECT) << "the raise reports the session gone";
    EXPECT_EQ(kxvisaValidateIoSession(vi, 0), nullptr);
  }
}

// A handler that closes its own session while a handler of another event
// type of the session runs on another thread: the close waits for that
// call to return, not for its own, and the session goes once the closing
// handler has returned.
TEST_F(Concurrent, HandlerClosesItsSessionWhileAnotherThreadsHandlerRuns) {
  kxvisaSessionIO *s = passport.Open();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(passport.Support(s, {kServiceRequest, kTrigger}), VI_SUCCESS);
  ASSERT_EQ(passport.Enable(s, kServiceRequest, VI_HNDLR), VI_SUCCESS);
  ASSERT_EQ(passport.Enable(s, kTrigger, VI_HNDLR), VI_SUCCESS);
  std::atomic<bool> otherEntered{false}, otherReturned{false}, returnedBeforeClose{false};
  Recorder *other = NewRecorder(1);
  other->action = [&](ViEvent) {
    otherEntered.store(true);
    while (!std::atomic_ref<ViUInt16>(s->closing).load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    otherReturned.store(true);
  };
  Recorder *closer = NewRecorder(2);
  ViStatus closed = VI_ERROR_SYSTEM_ERROR;
  closer->action = [&](ViEvent) {
    closed = passport.Close(s);
    returnedBeforeClose.store(otherReturned.load());
  };
  ASSERT_EQ(passport.Install(s, kServiceRequest, RecordingHandler, other), VI_SUCCESS);
  ASSERT_EQ(passport.Install(s, kTrigger, RecordingHandler, closer), VI_SUCCESS);
  const ViSession vi = ViSession(s);
  ViStatus otherRaise = VI_SUCCESS;
  std::thread raiser([&] { otherRaise = passport.Raise(s, kServiceRequest); });
  while (!otherEntered.load()) std::this_thread::yield();
  EXPECT_EQ(passport.Raise(s, kTrigger), VI_ERROR_INV_OBJECT);
  raiser.join();
  EXPECT_EQ(closed, VI_SUCCESS);
  EXPECT_TRUE(returnedBeforeClose.load()) << "the close waited for the other thread's handler";
  EXPECT_EQ(otherRaise, VI_ERROR_INV_OBJECT);
  EXPECT_EQ(kxvisaValidateIoSession(vi, 0), nullptr);
}

// Handler calls nested on one thread, each raising an event of the next
// session from inside: closing one of the sessions from another thread
// waits until that session's call on the nesting thread has returned, at
// every depth.
TEST_F(Concurrent, CloseWaitsForHandlerCallsNestedDeeply) {
  constexpr unsigned kDepth = 12;
  for (unsigned target : {1u, kDepth - 1}) {
    SCOPED_TRACE(target);
    std::vector<kxvisaSessionIO *> s(kDepth);
    for (kxvisaSessionIO *&one : s) {
      one = passport.Open();
      ASSERT_NE(one, nullptr);
      ASSERT_EQ(passport.Support(one, {kServiceRequest}), VI_SUCCESS);
      ASSERT_EQ(passport.Enable(one, kServiceRequest, VI_HNDLR), VI_SUCCESS);
    }
    std::atomic<bool> innermost{false}, targetReturned{false};
    std::vector<ViStatus> nested(kDepth, VI_SUCCESS);
    for (unsigned i = 0; i < kDepth; ++i) {
      Recorder *r = NewRecorder(int(i));
      r->action = [&, i](ViEvent) {
        if (i + 1 < kDepth) {
          nested[i + 1] = passport.Raise(s[i + 1], kServiceRequest);
        } else {
          innermost.store(true);
          while (!std::atomic_ref<ViUInt16>(s[target]->closing).load()) std::this_thread::yield();
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        if (i == target) targetReturned.store(true);
      };
      ASSERT_EQ(passport.Install(s[i], kServiceRequest, RecordingHandler, r), VI_SUCCESS);
    }
    std::thread raiser([&] { nested[0] = passport.Raise(s[0], kServiceRequest); });
    while (!innermost.load()) std::this_thread::yield();
    EXPECT_EQ(passport.Close(s[target]), VI_SUCCESS);
    EXPECT_TRUE(targetReturned.load()) << "the close waited for the nested call";
    raiser.join();
    for (unsigned i = 0; i < kDepth; ++i) {
      EXPECT_EQ(nested[i], i == target ? VI_ERROR_INV_OBJECT : VI_SUCCESS) << i;
      if (i != target) {
        EXPECT_EQ(passport.Close(s[i]), VI_SUCCESS);
      }
    }
  }
}

// The closing flag is written by the closer under the list lock and read by
// raisers without it.
TEST_F(Concurrent, RaisersSeeTheSessionClosing) {
  ASSERT_EQ(passport.Enable(session, kServiceRequest, VI_QUEUE), VI_SUCCESS);
  std::atomic<bool> started{false};
  std::thread raiser([&] {
    for (unsigned n = 0;; ++n) {
      ViStatus status = RaiseWord(n);
      if (status == VI_ERROR_ALLOC && std::atomic_ref<ViUInt16>(session->closing).load()) break;
      started.store(true);
      kxvisaEventNode *node = nullptr;
      EventLockGuard lock(session);
      if (kxvisaReadNodeAtStart(QueueTable(), &node) == VI_SUCCESS) kxvisaDeleteNode(QueueTable(), node);
    }
  });
  while (!started.load()) std::this_thread::yield();
  ASSERT_EQ(kxvisaValidateIoSession(ViSession(session), KXVISA_VALIDATE_CLOSE), session);
  raiser.join();
  kxvisaEventNode *q = nullptr, *h = nullptr;
  EXPECT_EQ(visaCreateEvent(ViSession(session), kServiceRequest, &q, &h), VI_ERROR_ALLOC);
  std::atomic_ref<ViUInt16>(session->closing).store(0);  // so that TearDown closes it
}

// Nodes provided and given up unraised, many thousands of them in tables
// that come and go, leave nothing behind that would let concurrent raisers
// of a later session share a node.
TEST_F(Concurrent, ManyRaisersAfterManyDiscards) {
  ASSERT_EQ(passport.Enable(session, kServiceRequest, VI_QUEUE), VI_SUCCESS);
  DiscardUnraised(10000);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(passport.Close(session), VI_SUCCESS);
  session = passport.Open(queueLength);
  ASSERT_NE(session, nullptr);
  ASSERT_EQ(passport.Support(session, {kServiceRequest, kTrigger}), VI_SUCCESS);
  ASSERT_EQ(passport.Enable(session, kServiceRequest, VI_QUEUE), VI_SUCCESS);
  constexpr unsigned kRaisers = 6, kEach = 3000;
  ExpectAllInOrder(RaiseAndRead(kRaisers, kEach), kRaisers, kEach);
  EXPECT_EQ(QueueTable()->usedCount, 0);
}

// Threads that were given a node and ended without raising it do not keep
// it: with every node of a table taken that way, the next event still gets
// one. A node of a thread that still fills it is not handed to another.
TEST_F(Concurrent, NodesOfEndedThreadsAreProvidedAgain) {
  const ViUInt16 mechs[] = {VI_QUEUE, VI_SUSPEND_HNDLR, VI_QUEUE | VI_SUSPEND_HNDLR};
  for (ViUInt16 mech : mechs) {
    SCOPED_TRACE(mech);
    ASSERT_EQ(passport.Close(session), VI_SUCCESS);
    session = passport.Open(4);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(passport.Support(session, {kServiceRequest}), VI_SUCCESS);
    ASSERT_EQ(passport.Enable(session, kServiceRequest, mech), VI_SUCCESS);
    auto create = [&](kxvisaEventNode **q, kxvisaEventNode **h) {
      return visaCreateEvent(ViSession(session), kServiceRequest, q, h);
    };

    // Four threads take a node each at the same time; one keeps it, the
    // other three end without raising theirs.
    std::mutex m;
    std::condition_variable cv;
    int provided = 0;
    bool raise = false;
    kxvisaEventNode *keptQ = nullptr, *keptH = nullptr;
    ViStatus keptRaise = VI_ERROR_SYSTEM_ERROR;
    auto provideAndWait = [&](kxvisaEventNode **q, kxvisaEventNode **h) {
      ViStatus s = create(q, h);
      EXPECT_EQ(s, VI_SUCCESS);
      std::unique_lock<std::mutex> l(m);
      ++provided;
      cv.notify_all();
      cv.wait(l, [&] { return provided == 4; });
      return s;
    };
    std::thread keeper([&] {
      ViStatus s = provideAndWait(&keptQ, &keptH);
      std::unique_lock<std::mutex> l(m);
      cv.wait(l, [&] { return raise; });
      if (s == VI_SUCCESS) keptRaise = visaRaiseEvent(session, keptQ, keptH);
    });
    std::vector<std::thread> leavers;
    for (int i = 0; i < 3; ++i) {
      leavers.emplace_back([&] {
        kxvisaEventNode *q = nullptr, *h = nullptr;
        provideAndWait(&q, &h);
      });
    }
    for (std::thread &t : leavers) t.join();
    for (kxvisaEventTable *t : {QueueTable(), HandlerTable()}) {
      if (t) {
        EXPECT_EQ(t->usedCount, 4);
      }
    }

    // All four nodes are allocated; three belong to threads that ended.
    std::vector<kxvisaEventNode *> mine;
    for (int i = 0; i < 3; ++i) {
      kxvisaEventNode *q = nullptr, *h = nullptr;
      ASSERT_EQ(create(&q, &h), VI_SUCCESS) << "event " << i;
      for (kxvisaEventNode *n : {q, h}) {
        if (!n) continue;
        EXPECT_NE(n, keptQ);
        EXPECT_NE(n, keptH);
      }
      mine.push_back(q ? q : h);
      EXPECT_EQ(visaRaiseEvent(session, q, h), VI_SUCCESS);
    }
    EXPECT_NE(mine[0], mine[1]);
    EXPECT_NE(mine[1], mine[2]);
    {
      std::lock_guard<std::mutex> l(m);
      raise = true;
    }
    cv.notify_all();
    keeper.join();
    EXPECT_EQ(keptRaise, VI_SUCCESS);
    for (kxvisaEventTable *t : {QueueTable(), HandlerTable()}) {
      if (!t) continue;
      EXPECT_EQ(t->usedCount, 4);
      EXPECT_EQ(t->overflow, 0);
    }
  }
}

// A thread that holds a session's event lock until told to let go.
class LockHolder {
 public:
  explicit LockHolder(kxvisaSessionIO *session)
      : thread_([this, session] {
          EventLockGuard lock(session);
          std::unique_lock<std::mutex> l(m_);
          held_ = lock.status() == VI_SUCCESS;
          cv_.notify_all();
          cv_.wait(l, [this] { return letGo_; });
        }) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [this] { return held_; });
  }
  void LetGo() {
    {
      std::lock_guard<std::mutex> l(m_);
      letGo_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ~LockHolder() { LetGo(); }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  bool letGo_ = false;
  std::thread thread_;
};

using Unloading = DispatchTest;

TEST_F(Unloading, BusyEventLockGivesUpAtOnceUntilNormalModeReturns) {
  ASSERT_EQ(passport.Enable(session, kServiceRequest, VI_QUEUE), VI_SUCCESS);
  {
    LockHolder holder(session);
    EXPECT_EQ(visaLibIsUnloading(nullptr), 1u);
    EXPECT_EQ(lib::SemTimeout(), 0u);
    auto start = std::chrono::steady_clock::now();
    kxvisaEventNode *q = nullptr, *h = nullptr;
    ViEventMech mech = 0;
    ViUInt16 count = 0;
    EXPECT_EQ(visaCreateEvent(ViSession(session), kServiceRequest, &q, &h), VI_ERROR_TMO);
    EXPECT_EQ(visaGetEventMech(session, kServiceRequest, &mech), VI_ERROR_TMO);
    EXPECT_EQ(visaGetEventHandlers(session, kServiceRequest, 0, &count, nullptr, nullptr), VI_ERROR_TMO);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(QueueTable()->usedCount, 0);

    // Back to normal: the raise waits for the holder.
    kxvisaSetUnloadCallback(nullptr);
    EXPECT_EQ(lib::SemTimeout(), VI_TMO_INFINITE);
    std::atomic<bool> done{false};
    std::thread raiser([&] {
      EXPECT_EQ(RaiseWord(1), VI_SUCCESS);
      done.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    holder.LetGo();
    raiser.join();
  }
  EXPECT_EQ(QueueTable()->raisedCount, 1);
  // Uncontended, the lock is had even while unloading.
  EXPECT_EQ(visaLibIsUnloading(nullptr), 1u);
  EXPECT_EQ(RaiseWord(2), VI_SUCCESS);
  kxvisaSetUnloadCallback(nullptr);
}

TEST_F(Unloading, LoopThatCannotRetakeTheLockStops) {
  ASSERT_EQ(passport.Enable(session, kServiceRequest, VI_HNDLR), VI_SUCCESS);
  Recorder *r = NewRecorder(1);
  std::unique_ptr<LockHolder> holder;
  r->action = [&](ViEvent context) {
    if (reinterpret_cast<kxvisaEventNode *>(context)->retCountLow != 1) return;
    // Raised from inside: delivered by this loop, if it could go on.
    EXPECT_EQ(RaiseWord(2), VI_SUCCESS);
    holder = std::make_unique<LockHolder>(session);
    visaLibIsUnloading(nullptr);
  };
  ASSERT_EQ(Install(r), VI_SUCCESS);
  EXPECT_EQ(RaiseWord(1), VI_SUCCESS);
  EXPECT_EQ(Words(), (std::vector<ViUInt32>{1}));
  EXPECT_EQ(session->dispatch[0].busy, 0u);
  kxvisaSetUnloadCallback(nullptr);
  holder->LetGo();
  // The next loop delivers what was left raised.
  ASSERT_EQ(RaiseWord(3), VI_SUCCESS);
  EXPECT_EQ(Words(), (std::vector<ViUInt32>{1, 2, 3}));
}

}  // namespace
}  // namespace kxvisa::test
