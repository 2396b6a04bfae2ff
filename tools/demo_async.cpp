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

std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

}  // namespace

bool DemoAsyncAvailable() { return true; }

bool DemoAsyncRead(std::vector<std::string> *lines) {
  // A transfer that reaches "MinAsyncCount" goes to the worker.
  ViChar ini[512] = {0};
  visaConfigIniPath(ini);
  ViInt32 minAsync = 512;
  visaGetIniLong(ini, "VISA-CONFIG", "MinAsyncCount", 512, &minAsync);
  const ViUInt32 count = std::max<ViUInt32>(1024, ViUInt32(minAsync));

  kxvisa::sim::SimPassport sim;
  kxvisaSessionIO *s = sim.Open();
  if (!s) {
    lines->push_back("FAILED: no session on the simulated instrument");
    return false;
  }
  Completion c;
  ViStatus st = sim.Enable(s, VI_HNDLR);
  if (st == VI_SUCCESS) st = sim.Install(s, OnCompletion, &c);
  if (st < 0) {
    lines->push_back("cannot install the completion handler: " + StatusText(st));
    sim.Close(s);
    return false;
  }
  kxvisa::sim::Device *device = kxvisa::sim::SimPassport::DeviceOf(s->handle);
  {
    std::lock_guard<std::mutex> lock(device->mu);
    device->response.resize(count);
    for (ViUInt32 i = 0; i < count; ++i) device->response[i] = ViByte(i * 7 + 1);
  }
  std::vector<ViByte> buf(count, 0);
  ViJobId job = 0;
  st = kxvisa::sim::SimPassport::Begin(s, kxvisaOperReadAsync, &job);
  if (st == VI_SUCCESS) st = visaReadAsyncFake(s->handle, buf.data(), count, &job);
  lines->push_back(Format("visaReadAsyncFake of %u bytes (MinAsyncCount %d): %s (expected VI_SUCCESS: queued for "
                          "the worker)",
                          count, minAsync, StatusText(st).c_str()));
  bool ok = st == VI_SUCCESS;
  const ViUInt32 caller = visaThreadGetID();
  {
    std::unique_lock<std::mutex> lock(c.mu);
    c.done.wait_for(lock, std::chrono::seconds(5), [&] { return c.called; });
  }
  bool dataOk = true;
  {
    std::lock_guard<std::mutex> lock(device->mu);
    for (ViUInt32 i = 0; i < count; ++i)
      if (buf[i] != ViByte(i * 7 + 1)) dataOk = false;
  }
  std::lock_guard<std::mutex> lock(c.mu);
  if (!c.called) {
    lines->push_back("the completion handler was not called within 5 s (expected: called by the worker)");
    ok = false;
  } else {
    lines->push_back(Format("handler called on thread %u (the caller is thread %u): status %s, %u bytes, job 0x%08X",
                            c.thread, caller, StatusText(c.status).c_str(), c.retCount, unsigned(c.jobId)));
    ok = ok && c.thread != caller && c.status == VI_SUCCESS && c.retCount == count && c.jobId == job && dataOk;
  }
  ViStatus closed = sim.Close(s);
  lines->push_back(Format("the read completed on the worker thread with the instrument's %u bytes in the buffer, "
                          "and the session closed: %s (expected: all of it)",
                          count, ok && closed >= 0 ? "yes" : "no"));
  return ok && closed >= 0;
}

}  // namespace kxtool

#else

namespace kxtool {

bool DemoAsyncAvailable() { return false; }
bool DemoAsyncRead(std::vector<std::string> *lines) {
  lines->push_back("asynchronous reads are not in this build");
  return false;
}

}  // namespace kxtool

#endif
