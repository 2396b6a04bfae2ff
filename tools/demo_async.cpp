// SPDX-License-Identifier: MIT
// The asynchronous read of the demo, on the simulated passport of
// examples/simpassport: a session on the simulated instrument with a
// handler installed for I/O completion, the core's start of viReadAsync
// (gate admission and job identity), and the services library's emulation,
// which hands the read to the session's worker thread. The handler runs on
// the worker when the read has completed.
#include "demo_async.h"

#if defined(KXVISA_TOOL_HAVE_SIMPASSPORT)

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "common.h"
#include "kxvisa/async.h"
#include "kxvisa/config.h"
#include "kxvisa/platform.h"
#include "simpassport.h"

namespace kxtool {
namespace {

// Carries the result from the thread that runs the handler to the one that waits in DemoAsyncRead.
// The mutex guards every other field, and called is the condition behind done. It is a local of
// DemoAsyncRead, so it must outlive every call of the handler.
struct Completion {
  std::mutex mu;
  std::condition_variable done;
  bool called = false;
  ViUInt32 thread = 0;
  ViStatus status = 0;
  ViUInt32 retCount = 0;
  ViJobId jobId = 0;
};

ViStatus OnCompletion(ViSession, ViEventType type, ViEvent context, ViAddr user) {
  auto *c = static_cast<Completion *>(user);
  auto *node = reinterpret_cast<const kxvisaEventNode *>(context);
  std::lock_guard<std::mutex> lock(c->mu);
  // Another event type or a null context leaves called false: the notification below still wakes
  // the waiter, but its predicate sends it back to waiting.
  if (type == VI_EVENT_IO_COMPLETION && node) {
    c->called = true;
    c->thread = visaThreadGetID();
    c->status = node->status;
    c->retCount = node->retCountLow;
    c->jobId = node->jobId;
  }
  c->done.notify_all();
  return VI_SUCCESS;
}

// The attribute has the compiler check the arguments from the second on against the format string.
std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *fmt, ...) {
  // Longer text is cut to 511 characters and stays terminated.
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

}  // namespace

bool DemoAsyncAvailable() { return true; }

std::vector<DemoLine> DemoAsyncRead() {
  std::vector<DemoLine> out;
  // Records the outcome and passes it back, so that a caller can stop or skip the checks that
  // depend on it.
  auto check = [&out](bool ok, const std::string &text) {
    out.push_back({ok ? DemoLine::kPassed : DemoLine::kFailed, text});
    return ok;
  };
  // A transfer that reaches "MinAsyncCount" goes to the worker.
  ViChar ini[512] = {0};
  visaConfigIniPath(ini);
  ViInt32 minAsync = 512;
  visaGetIniLong(ini, "VISA-CONFIG", "MinAsyncCount", 512, &minAsync);
  // At least 1024 bytes, more when the threshold is higher: 512 gives 1024, 4096 gives 4096.
  const ViUInt32 count = std::max<ViUInt32>(1024, ViUInt32(minAsync));

  kxvisa::sim::SimPassport sim;
  kxvisaSessionIO *s = sim.Open();
  if (!check(s != nullptr, "opened a session on the simulated instrument")) return out;
  Completion c;
  ViStatus st = sim.Enable(s, VI_HNDLR);
  if (st == VI_SUCCESS) st = sim.Install(s, OnCompletion, &c);
  if (!check(st >= 0, "installed a handler for I/O completion events: " + StatusText(st))) {
    sim.Close(s);
    return out;
  }
  kxvisa::sim::Device *device = kxvisa::sim::SimPassport::DeviceOf(s->handle);
  {
    std::lock_guard<std::mutex> lock(device->mu);
    device->response.resize(count);
    // The pattern runs 1, 8, 15 and wraps at 256, so index 37 holds 4 (260 - 256). The comparison
    // after the read computes it again.
    for (ViUInt32 i = 0; i < count; ++i) device->response[i] = ViByte(i * 7 + 1);
  }
  // Zero-filled, so a buffer that was never written fails at index 0, where 1 is expected.
  std::vector<ViByte> buf(count, 0);
  ViJobId job = 0;
  st = kxvisa::sim::SimPassport::Begin(s, kxvisaOperReadAsync, &job);
  if (st == VI_SUCCESS) st = visaReadAsyncFake(s->handle, buf.data(), count, &job);
  // A failure does not return here: the wait and the close below still run.
  check(st == VI_SUCCESS, Format("asynchronous read of %u bytes (MinAsyncCount %d): %s (expected VI_SUCCESS: handed "
                                 "to the worker)",
                                 count, minAsync, StatusText(st).c_str()));
  const ViUInt32 caller = visaThreadGetID();
  {
    std::unique_lock<std::mutex> lock(c.mu);
    // The predicate covers a completion that came before this wait, whose notification nobody
    // heard, as well as spurious wake-ups.
    c.done.wait_for(lock, std::chrono::seconds(5), [&] { return c.called; });
  }
  bool dataOk = true;
  {
    std::lock_guard<std::mutex> lock(device->mu);
    for (ViUInt32 i = 0; i < count; ++i)
      if (buf[i] != ViByte(i * 7 + 1)) dataOk = false;
  }
  {
    std::lock_guard<std::mutex> lock(c.mu);
    // Without a call the fields still hold their initial zeros, and a zero status would read as
    // VI_SUCCESS, so the details are checked only inside.
    if (check(c.called, "the completion handler was called (expected within 5 s)")) {
      check(c.thread != caller,
            Format("it ran on thread %u, not on the caller's thread %u (expected: the worker)", c.thread, caller));
      check(c.status == VI_SUCCESS && c.retCount == count && c.jobId == job,
            Format("the event says %s, %u bytes, job 0x%08X (expected VI_SUCCESS, %u bytes, job 0x%08X)",
                   StatusText(c.status).c_str(), c.retCount, unsigned(c.jobId), count, unsigned(job)));
      check(dataOk, "the buffer holds the instrument's bytes");
    }
  }
  // Must come before the return, which destroys the completion record and the buffer that the
  // worker uses.
  st = sim.Close(s);
  check(st >= 0, "closed the session, its worker ended: " + StatusText(st));
  return out;
}

}  // namespace kxtool

#else

namespace kxtool {

bool DemoAsyncAvailable() { return false; }
std::vector<DemoLine> DemoAsyncRead() { return {{DemoLine::kFailed, "asynchronous reads are not in this build"}}; }

}  // namespace kxtool

#endif
