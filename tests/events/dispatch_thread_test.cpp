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
#include "lifetime/state.h"

namespace kxvisa::test {
namespace {

constexpr unsigned kThreads = 4;
constexpr unsigned kPerThread = 300;

ViUInt32 Word(unsigned thread, unsigned seq) { return (thread << 16) | seq; }

class Concurrent : public DispatchTest {
 protected:
  Concurrent() { queueLength = 16; }

  // Every thread raises kPerThread events, numbered in order; a full table
  // refuses an event, which is then raised again (the refusal takes nothing).
  void RaiseFromThreads() {
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (unsigned t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (unsigned seq = 1; seq <= kPerThread;) {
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

  // Each thread's events arrived all, once each and in its order.
  static void ExpectAllInOrder(const std::vector<ViUInt32> &words) {
    ASSERT_EQ(words.size(), size_t(kThreads * kPerThread));
    std::map<unsigned, unsigned> last;
    for (ViUInt32 w : words) {
      unsigned t = w >> 16, seq = w & 0xFFFF;
      ASSERT_EQ(seq, last[t] + 1) << "thread " << t;
      last[t] = seq;
    }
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
  // A reader takes queued events as they come, as viWaitOnEvent would.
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
  RaiseFromThreads();
  raising.store(false);
  reader.join();
  ExpectAllInOrder(queued);
  ExpectAllInOrder(Words());
  EXPECT_EQ(QueueTable()->usedCount, 0);
  EXPECT_EQ(QueueTable()->raisedCount, ViUInt16(kThreads * kPerThread));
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
