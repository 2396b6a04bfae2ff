// SPDX-License-Identifier: MIT
// Costs of the emulated asynchronous I/O against plain baselines, on the
// simulated instrument passport:
//   BM_HandoffToIdleThread   baseline: a 512-byte read handed to an idle
//                            std::thread through a mutex and condition
//                            variable; the caller waits for its signal.
//                            The thread gets the worker's priority value,
//                            so both run with the same scheduling
//   BM_AsyncRead512          visaReadAsyncFake of 512 bytes through the
//                            session's idle worker, from the call until the
//                            waiting thread sees the completion (its
//                            handler, in the worker, signals the waiter)
//   BM_DirectPassportRead    baseline: the passport's viRead of 16 bytes
//   BM_SyncShortRead         visaReadAsyncFake of 16 bytes, done at once
//                            with its completion raised and delivered to a
//                            handler in the calling thread
// Each iteration's own set-up (the gate admission the core makes before
// the call, refilling the device's response) is outside the timed region.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "kxvisa/async.h"
#include "kxvisa/lock.h"
#include "support.h"
#include "simpassport.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// A completion signal: the waiting thread sleeps on it.
struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  unsigned count = 0;
  Clock::time_point seen;
  void Raise() {
    std::lock_guard<std::mutex> lock(mu);
    ++count;
    cv.notify_one();
  }
  void WaitFor(unsigned n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return count >= n; });
  }
};

ViStatus SignalHandler(ViSession, ViEventType, ViEvent, ViAddr user) {
  static_cast<Signal *>(user)->Raise();
  return VI_SUCCESS;
}

ViStatus NoopHandler(ViSession, ViEventType, ViEvent, ViAddr) { return VI_SUCCESS; }

kxvisa::sim::SimPassport &Passport() {
  static kxvisa::sim::SimPassport passport;
  return passport;
}

void Refill(kxvisaSessionIO *s, size_t n) {
  kxvisa::sim::Device *d = kxvisa::sim::SimPassport::DeviceOf(s->handle);
  std::lock_guard<std::mutex> lock(d->mu);
  d->response.assign(n, 0x33);
}

void BM_HandoffToIdleThread(benchmark::State &state) {
  kxvisa::sim::SimPassport &sim = Passport();
  kxvisaSessionIO *s = sim.Open();
  auto read = reinterpret_cast<kxvisaReadProc>(KXVISA_VT_SLOT(sim.table(), kxvisaSlotRead));
  std::vector<ViByte> buf(512);
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false, stop = false;
  Signal done;
  std::thread worker([&] {
    // The same scheduling as the library's worker (time critical).
    setpriority(PRIO_PROCESS, id_t(gettid()), -20);  // best effort, as the library
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return pending || stop; });
      if (stop) return;
      pending = false;
      lock.unlock();
      ViUInt32 ret = 0;
      read(s->handle, buf.data(), 512, &ret);
      done.Raise();
      lock.lock();
    }
  });
  unsigned n = 0;
  for (auto _ : state) {
    Refill(s, 512);
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // as below
    auto start = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mu);
      pending = true;
    }
    cv.notify_one();
    done.WaitFor(++n);
    state.SetIterationTime(Seconds(start, Clock::now()));
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
  }
  cv.notify_one();
  worker.join();
  sim.Close(s);
}
BENCHMARK(BM_HandoffToIdleThread)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_AsyncRead512(benchmark::State &state) {
  kxvisa::sim::SimPassport &sim = Passport();
  kxvisaSessionIO *s = sim.Open();
  Signal done;
  sim.Enable(s, VI_HNDLR);
  sim.Install(s, SignalHandler, &done);
  std::vector<ViByte> buf(512);
  unsigned n = 0;
  for (auto _ : state) {
    Refill(s, 512);
    ViJobId id = 0;
    if (kxvisa::sim::SimPassport::Begin(s, kxvisaOperReadAsync, &id) != VI_SUCCESS) {
      state.SkipWithError("gate refused");
      break;
    }
    // Let the worker reach its wait for the next job after delivering the
    // last completion: the read goes to an idle worker.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    auto start = Clock::now();
    if (visaReadAsyncFake(s->handle, buf.data(), 512, &id) != VI_SUCCESS) {
      state.SkipWithError("not handed to the worker");
      break;
    }
    done.WaitFor(++n);
    state.SetIterationTime(Seconds(start, Clock::now()));
  }
  sim.Close(s);
}
BENCHMARK(BM_AsyncRead512)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_DirectPassportRead(benchmark::State &state) {
  kxvisa::sim::SimPassport &sim = Passport();
  kxvisaSessionIO *s = sim.Open();
  auto read = reinterpret_cast<kxvisaReadProc>(KXVISA_VT_SLOT(sim.table(), kxvisaSlotRead));
  std::vector<ViByte> buf(16);
  for (auto _ : state) {
    Refill(s, 16);
    auto start = Clock::now();
    ViUInt32 ret = 0;
    read(s->handle, buf.data(), 16, &ret);
    state.SetIterationTime(Seconds(start, Clock::now()));
  }
  sim.Close(s);
}
BENCHMARK(BM_DirectPassportRead)->UseManualTime();

void BM_SyncShortRead(benchmark::State &state) {
  kxvisa::sim::SimPassport &sim = Passport();
  kxvisaSessionIO *s = sim.Open();
  sim.Enable(s, VI_HNDLR);
  sim.Install(s, NoopHandler, nullptr);
  std::vector<ViByte> buf(16);
  for (auto _ : state) {
    Refill(s, 16);
    ViJobId id = 0;
    kxvisa::sim::SimPassport::Begin(s, kxvisaOperReadAsync, &id);
    auto start = Clock::now();
    if (visaReadAsyncFake(s->handle, buf.data(), 16, &id) != VI_SUCCESS_SYNC) {
      state.SkipWithError("not done at once");
      break;
    }
    state.SetIterationTime(Seconds(start, Clock::now()));
  }
  sim.Close(s);
}
BENCHMARK(BM_SyncShortRead)->UseManualTime();

}  // namespace

int main(int argc, char **argv) {
  if (!bench::Attached()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
