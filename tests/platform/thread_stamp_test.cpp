// SPDX-License-Identifier: MIT
// Thread stamps: a stamp runs exactly while its thread runs, and one of an
// ended thread never runs again, also when its slot goes to a new thread,
// when more threads hold stamps than the first chunk of slots has, and in a
// forked child, where only the forking thread still runs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <pthread.h>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/thread.h"

namespace kxvisa::os {
namespace {

// count threads that take their stamps and wait until released. Small
// stacks, so that hundreds of them fit in a 32-bit address space.
class StampHolders {
 public:
  explicit StampHolders(unsigned count) : stamps_(count), threads_(count) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1 << 20);
    for (unsigned i = 0; i < count; ++i) {
      args_.push_back({this, i});
      if (pthread_create(&threads_[i], &attr, Hold, &args_.back()) != 0) threads_.resize(i);
      if (threads_.size() != count) break;
    }
    pthread_attr_destroy(&attr);
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return ready_ == threads_.size(); });
  }
  ~StampHolders() { Release(); }
  void Release() {
    {
      std::lock_guard<std::mutex> l(m_);
      released_ = true;
    }
    cv_.notify_all();
    for (pthread_t t : threads_) pthread_join(t, nullptr);
    threads_.clear();
  }
  size_t running() const { return ready_; }
  const std::vector<ThreadStamp> &stamps() const { return stamps_; }

 private:
  struct Arg {
    StampHolders *self;
    unsigned index;
  };
  static void *Hold(void *raw) {
    auto *arg = static_cast<Arg *>(raw);
    StampHolders *self = arg->self;
    std::unique_lock<std::mutex> l(self->m_);
    self->stamps_[arg->index] = CurrentThreadStamp();
    ++self->ready_;
    self->cv_.notify_all();
    self->cv_.wait(l, [self] { return self->released_; });
    return nullptr;
  }

  std::mutex m_;
  std::condition_variable cv_;
  size_t ready_ = 0;
  bool released_ = false;
  std::vector<ThreadStamp> stamps_;
  std::vector<pthread_t> threads_;
  std::deque<Arg> args_;
};

TEST(ThreadStamp, RunsWhileItsThreadRuns) {
  EXPECT_FALSE(ThreadStampRunning(ThreadStamp{}));
  const ThreadStamp mine = CurrentThreadStamp();
  EXPECT_NE(mine.slot, 0u);
  EXPECT_EQ(CurrentThreadStamp(), mine);
  EXPECT_TRUE(ThreadStampRunning(mine));

  ThreadStamp ended;
  std::thread([&] { ended = CurrentThreadStamp(); }).join();
  EXPECT_FALSE(ThreadStampRunning(ended));
  // The next thread may be handed the same slot; its stamp is a new one.
  ThreadStamp next;
  bool endedRunsMeanwhile = true;
  std::thread([&] {
    next = CurrentThreadStamp();
    endedRunsMeanwhile = ThreadStampRunning(ended);
  }).join();
  EXPECT_FALSE(endedRunsMeanwhile);
  EXPECT_FALSE(next == ended);
  EXPECT_TRUE(ThreadStampRunning(mine));
}

TEST(ThreadStamp, MoreHoldersThanTheFirstChunk) {
  std::vector<ThreadStamp> stamps;
  {
    StampHolders holders(300);
    ASSERT_EQ(holders.running(), 300u);
    stamps = holders.stamps();
    for (size_t i = 0; i < stamps.size(); ++i) {
      EXPECT_TRUE(ThreadStampRunning(stamps[i])) << i;
      for (size_t j = 0; j < i; ++j) ASSERT_NE(stamps[i].slot, stamps[j].slot) << i << " " << j;
    }
  }
  for (size_t i = 0; i < stamps.size(); ++i) EXPECT_FALSE(ThreadStampRunning(stamps[i])) << i;
}

TEST(ThreadStamp, ForkedChildKeepsOnlyTheForkingThread) {
  const ThreadStamp mine = CurrentThreadStamp();
  StampHolders other(1);
  const ThreadStamp theirs = other.stamps()[0];
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    if (!ThreadStampRunning(mine) || !(CurrentThreadStamp() == mine)) code |= 1;
    if (ThreadStampRunning(theirs)) code |= 2;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: own stamp lost, 2: another thread's stamp still runs";
  EXPECT_TRUE(ThreadStampRunning(theirs));  // the parent is untouched
}

}  // namespace
}  // namespace kxvisa::os
