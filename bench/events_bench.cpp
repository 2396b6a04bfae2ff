// SPDX-License-Identifier: MIT
// Events against the obvious alternatives, each on one thread:
//   one event through the queue mechanism (visaCreateEvent, visaRaiseEvent,
//   then, under the event lock, kxvisaReadNodeAtStart and kxvisaDeleteNode)
//   against a std::deque of 40-byte records guarded by a std::mutex (push,
//   then front and pop);
//   one event raised to one installed handler (create, raise, dispatch,
//   delete) against a std::function called under a std::mutex.
// The C library's mutexes take no locked instruction while the process has
// never started a thread, and this program starts none: its baselines are
// the cheapest a mutex gets. events_threaded_bench.cpp builds the same
// benchmarks into a program that starts a thread first, as every caller
// with a worker, passport or user interface thread is; there the mutexes
// pay for their atomic instructions, as the library's semaphores always do.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "kxvisa/events.h"
#include "kxvisa/objects.h"
#include "kxvisa/platform.h"
#include "kxvisa/sem.h"
#include "support.h"

namespace {

constexpr ViEventType kServiceRequest = 0x3FFF200B;

#ifdef KXVISA_BENCH_THREAD_STARTED
// Before any benchmark runs: from now on the process counts as threaded.
const bool g_threadStarted = [] {
  std::thread([] {}).join();
  return true;
}();
#endif

// The library attached in this process and one session with the queue and
// the handler mechanism on kServiceRequest, set up as the core would.
class Stack {
 public:
  Stack() {
    if (!bench::Attached()) abort();
    ViObject handle = 0;
    session = static_cast<kxvisaSessionIO *>(
        kxvisaCreateObject(KXVISA_KIND_SESSION_IO, sizeof(kxvisaSessionIO), &handle));
    if (!session) abort();
    session->handle = handle;
    session->queueLength = 16;
    if (visaSemAlloc("KXB Session Events", 0, 1, &session->eventSem) != VI_SUCCESS) abort();
    const ViEventType types[] = {kServiceRequest};
    if (visaSupportEvents(session, 1, types, nullptr) != VI_SUCCESS) abort();
    session->eventQueue[0] = kxvisaCreateQueue(session, kServiceRequest);
    session->handlerQueue[0] = kxvisaCreateQueue(session, kServiceRequest);
    session->handlerList[0] = static_cast<kxvisaHandlerPair *>(visaCalloc(1, sizeof(kxvisaHandlerPair)));
    if (!session->eventQueue[0] || !session->handlerQueue[0] || !session->handlerList[0]) abort();
  }
  void Mechanism(ViUInt16 mech, ViHndlr handler) {
    session->eventMech[0] = mech;
    session->handlerList[0][0] = kxvisaHandlerPair{handler, nullptr};
    session->handlerCount[0] = handler ? 1 : 0;
  }
  kxvisaSessionIO *session = nullptr;
};

Stack &TheStack() {
  static Stack *stack = new Stack;
  return *stack;
}

void BM_QueueEvent(benchmark::State &state) {
  Stack &s = TheStack();
  s.Mechanism(VI_QUEUE, nullptr);
  kxvisaSessionIO *session = s.session;
  for (auto _ : state) {
    kxvisaEventNode *q = nullptr, *h = nullptr;
    if (visaCreateEvent(ViSession(session), kServiceRequest, &q, &h) != VI_SUCCESS) abort();
    q->retCountLow = 1;
    visaRaiseEvent(session, q, nullptr);
    ViBoolean flag = VI_FALSE;
    visaSemAcquire(session->eventSem, VI_TMO_INFINITE, &flag);
    kxvisaEventNode *got = nullptr;
    kxvisaReadNodeAtStart(session->eventQueue[0], &got);
    benchmark::DoNotOptimize(got->retCountLow);
    kxvisaDeleteNode(session->eventQueue[0], got);
    visaSemRelease(session->eventSem, &flag);
  }
}
BENCHMARK(BM_QueueEvent);

struct Record {
  ViUInt32 words[10];
};

void BM_BaselineMutexDeque(benchmark::State &state) {
  std::mutex m;
  std::deque<Record> queue;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(m);
      Record r{};
      r.words[5] = 1;
      queue.push_back(r);
    }
    std::lock_guard<std::mutex> lock(m);
    benchmark::DoNotOptimize(queue.front().words[5]);
    queue.pop_front();
  }
}
BENCHMARK(BM_BaselineMutexDeque);

int g_calls = 0;
ViStatus Handler(ViSession, ViEventType, ViEvent, ViAddr) {
  ++g_calls;
  return VI_SUCCESS;
}

void BM_HandlerDispatch(benchmark::State &state) {
  Stack &s = TheStack();
  s.Mechanism(VI_HNDLR, Handler);
  kxvisaSessionIO *session = s.session;
  for (auto _ : state) {
    kxvisaEventNode *q = nullptr, *h = nullptr;
    if (visaCreateEvent(ViSession(session), kServiceRequest, &q, &h) != VI_SUCCESS) abort();
    h->retCountLow = 1;
    visaRaiseEvent(session, nullptr, h);
  }
  benchmark::DoNotOptimize(g_calls);
}
BENCHMARK(BM_HandlerDispatch);

void BM_BaselineMutexFunction(benchmark::State &state) {
  std::mutex m;
  std::function<ViStatus(ViSession, ViEventType, ViEvent, ViAddr)> f = Handler;
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(m);
    benchmark::DoNotOptimize(f(0, kServiceRequest, 0, nullptr));
  }
}
BENCHMARK(BM_BaselineMutexFunction);

}  // namespace

BENCHMARK_MAIN();
