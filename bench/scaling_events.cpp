// SPDX-License-Identifier: MIT
// Event throughput through the queue mechanism:
//   BM_ScalingQueueLength/length   fill a queue of `length` nodes with
//                                  events (visaCreateEvent + visaRaiseEvent),
//                                  then drain it (kxvisaReadNodeAtStart +
//                                  kxvisaDeleteNode under the event lock)
//   BM_ScalingRaisers/threads      `threads` threads raise events into one
//                                  queue of 1,024 nodes while this thread
//                                  drains it; one iteration is 20,000 events
//   BM_ScalingRaisersBaseline/threads  the same with a std::deque of 40-byte
//                                  records bounded to 64, under a std::mutex
// items_per_second counts events; it stays flat over the queue length when
// the node pool's operations do not depend on how full it is.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "kxvisa/events.h"
#include "kxvisa/objects.h"
#include "kxvisa/platform.h"
#include "kxvisa/sem.h"
#include "support.h"

namespace {

constexpr ViEventType kServiceRequest = 0x3FFF200B;

void AttachOnce() {
  static bool attached = bench::Attached();
  if (!attached) abort();
}

// A session with the queue mechanism on kServiceRequest and a queue of
// `length` nodes, set up as the core would; one per length, kept for the run.
kxvisaSessionIO *Session(int length) {
  static std::map<int, kxvisaSessionIO *> sessions;
  kxvisaSessionIO *&session = sessions[length];
  if (session) return session;
  AttachOnce();
  ViObject handle = 0;
  session = static_cast<kxvisaSessionIO *>(kxvisaCreateObject(KXVISA_KIND_SESSION_IO, sizeof(kxvisaSessionIO), &handle));
  if (!session) abort();
  session->handle = handle;
  session->queueLength = ViUInt16(length);
  char name[48];
  snprintf(name, sizeof name, "KXB Scaling Events %d", length);
  if (visaSemAlloc(name, 0, 1, &session->eventSem) != VI_SUCCESS) abort();
  const ViEventType types[] = {kServiceRequest};
  if (visaSupportEvents(session, 1, types, nullptr) != VI_SUCCESS) abort();
  session->eventQueue[0] = kxvisaCreateQueue(session, kServiceRequest);
  session->handlerQueue[0] = kxvisaCreateQueue(session, kServiceRequest);
  if (!session->eventQueue[0] || !session->handlerQueue[0]) abort();
  session->eventMech[0] = VI_QUEUE;
  return session;
}

bool Raise(kxvisaSessionIO *session) {
  kxvisaEventNode *q = nullptr, *h = nullptr;
  if (visaCreateEvent(ViSession(session), kServiceRequest, &q, &h) != VI_SUCCESS) return false;
  q->retCountLow = 1;
  return visaRaiseEvent(session, q, nullptr) == VI_SUCCESS;
}

// Takes the oldest event off the queue; false when none is raised.
bool Consume(kxvisaSessionIO *session) {
  ViBoolean flag = VI_FALSE;
  visaSemAcquire(session->eventSem, VI_TMO_INFINITE, &flag);
  kxvisaEventNode *got = nullptr;
  bool found = kxvisaReadNodeAtStart(session->eventQueue[0], &got) == VI_SUCCESS;
  if (found) kxvisaDeleteNode(session->eventQueue[0], got);
  visaSemRelease(session->eventSem, &flag);
  return found;
}

void BM_ScalingQueueLength(benchmark::State &state) {
  const int length = int(state.range(0));
  kxvisaSessionIO *session = Session(length);
  for (auto _ : state) {
    for (int i = 0; i < length; ++i)
      if (!Raise(session)) {
        state.SkipWithError("queue refused an event");
        return;
      }
    for (int i = 0; i < length; ++i)
      if (!Consume(session)) {
        state.SkipWithError("queue lost an event");
        return;
      }
  }
  state.SetItemsProcessed(state.iterations() * length);
}
BENCHMARK(BM_ScalingQueueLength)->ArgName("length")->RangeMultiplier(4)->Range(16, 4096);

void BM_ScalingRaisers(benchmark::State &state) {
  constexpr int kEvents = 20000;
  const int threads = int(state.range(0));
  kxvisaSessionIO *session = Session(64);
  for (auto _ : state) {
    std::atomic<int> toRaise{kEvents};
    std::vector<std::thread> raisers;
    for (int t = 0; t < threads; ++t)
      raisers.emplace_back([&] {
        while (toRaise.fetch_sub(1) > 0)
          while (!Raise(session)) std::this_thread::yield();  // queue full
      });
    for (int got = 0; got < kEvents;)
      if (Consume(session))
        ++got;
      else
        std::this_thread::yield();
    for (std::thread &t : raisers) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_ScalingRaisers)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

struct Record {
  ViUInt32 words[10];
};

void BM_ScalingRaisersBaseline(benchmark::State &state) {
  constexpr int kEvents = 20000;
  const int threads = int(state.range(0));
  std::mutex m;
  std::deque<Record> queue;
  auto push = [&] {
    std::lock_guard<std::mutex> lock(m);
    if (queue.size() >= 64) return false;
    Record r{};
    r.words[5] = 1;
    queue.push_back(r);
    return true;
  };
  auto pop = [&] {
    std::lock_guard<std::mutex> lock(m);
    if (queue.empty()) return false;
    benchmark::DoNotOptimize(queue.front().words[5]);
    queue.pop_front();
    return true;
  };
  for (auto _ : state) {
    std::atomic<int> toRaise{kEvents};
    std::vector<std::thread> raisers;
    for (int t = 0; t < threads; ++t)
      raisers.emplace_back([&] {
        while (toRaise.fetch_sub(1) > 0)
          while (!push()) std::this_thread::yield();
      });
    for (int got = 0; got < kEvents;)
      if (pop())
        ++got;
      else
        std::this_thread::yield();
    for (std::thread &t : raisers) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_ScalingRaisersBaseline)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The sessions stay; the library's detach at exit takes the tables down.
  return 0;
}
