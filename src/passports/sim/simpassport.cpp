// SPDX-License-Identifier: MIT
#include "simpassport.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "kxvisa/lock.h"
#include "kxvisa/platform.h"

namespace kxvisa::sim {
namespace {

// Devices by session handle. A transfer holds its device by shared_ptr, so
// a session closed while a worker still runs its transfer (a worker cut off
// by the clean-up) leaves the call with a live device.
std::mutex g_devicesMu;
std::map<ViSession, std::shared_ptr<Device>> g_devices;
std::atomic<unsigned> g_eventCloses{0};
std::atomic<ViUInt32> g_sequence{1};

std::shared_ptr<Device> Find(ViSession vi) {
  std::lock_guard<std::mutex> lock(g_devicesMu);
  auto it = g_devices.find(vi);
  return it == g_devices.end() ? nullptr : it->second;
}

// The common start of every transfer call: counts it, waits while the
// device is held, sleeps the delay. Returns the injected failure, or
// VI_SUCCESS to go on (with the device's mutex held in lock).
ViStatus Enter(Device &d, std::unique_lock<std::mutex> &lock) {
  unsigned call = ++d.calls;
  d.callThreads.push_back(visaThreadGetID());
  while (d.held && (d.holdOnly == 0 || d.holdOnly == call)) {
    ++d.waiting;
    d.released.notify_all();
    d.released.wait(lock);
    --d.waiting;
  }
  if (d.delayMs) {
    uint32_t ms = d.delayMs;
    lock.unlock();
    visaSleep(ms);
    lock.lock();
  }
  return call == d.failAtCall ? d.failStatus : VI_SUCCESS;
}

// Where a read of a core session's loopback ends: after the termination
// character when the session enables it, else at the count, else with what
// there is. n comes in as what the count and the response allow.
ViStatus LoopbackEnd(const kxvisaPassportSession *s, const Device &d, ViUInt32 count, ViUInt32 *n) {
  constexpr ViStatus kTermChar = ViStatus(0x3FFF0005);  // VI_SUCCESS_TERM_CHAR
  constexpr ViStatus kMaxCount = ViStatus(0x3FFF0006);  // VI_SUCCESS_MAX_CNT
  if (s->termCharEn) {
    const void *hit = memchr(d.response.data(), s->termChar, *n);
    if (hit) {
      *n = ViUInt32(static_cast<const ViByte *>(hit) - d.response.data()) + 1;
      return kTermChar;
    }
  }
  return *n == count && d.response.size() > count ? kMaxCount : VI_SUCCESS;
}

ViStatus SimRead(ViSession vi, ViByte *buf, ViUInt32 count, ViUInt32 *retCount) {
  std::shared_ptr<Device> d = Find(vi);
  if (!d) return VI_ERROR_INV_OBJECT;
  std::unique_lock<std::mutex> lock(d->mu);
  ViStatus status = Enter(*d, lock);
  ViUInt32 n = 0;
  if (status == VI_SUCCESS) {
    n = ViUInt32(std::min<size_t>(count, d->response.size()));
    if (d->loopback) status = LoopbackEnd(passport::SessionOf(vi), *d, count, &n);
    if (n) memcpy(buf, d->response.data(), n);
    d->response.erase(d->response.begin(), d->response.begin() + n);
  }
  if (retCount) *retCount = n;
  return status;
}

ViStatus SimWrite(ViSession vi, const ViByte *buf, ViUInt32 count, ViUInt32 *retCount) {
  std::shared_ptr<Device> d = Find(vi);
  if (!d) return VI_ERROR_INV_OBJECT;
  std::unique_lock<std::mutex> lock(d->mu);
  ViStatus status = Enter(*d, lock);
  ViUInt32 n = 0;
  if (status == VI_SUCCESS) {
    d->written.insert(d->written.end(), buf, buf + count);
    if (d->loopback) d->response.insert(d->response.end(), buf, buf + count);
    n = count;
  }
  if (retCount) *retCount = n;
  return status;
}

// Address of element i in a space: local memory by address, device memory
// by offset (in place when the space's increment is 0). Null when outside
// the device's memory.
ViByte *Element(Device &d, ViUInt16 space, ViUInt64 offset, ViUInt32 increment, ViUInt16 width, ViUInt32 i) {
  if (space == VI_LOCAL_SPACE) return reinterpret_cast<ViByte *>(uintptr_t(offset)) + uint64_t(i) * width;
  if (space > kSpaces) return nullptr;
  uint64_t at = offset + (increment ? uint64_t(i) * width : 0);
  std::vector<ViByte> &m = d.memory[space - 1];
  if (at + width > m.size()) return nullptr;
  return m.data() + at;
}

ViStatus DoMove(ViSession vi, const MoveCall &c) {
  std::shared_ptr<Device> d = Find(vi);
  if (!d) return VI_ERROR_INV_OBJECT;
  std::unique_lock<std::mutex> lock(d->mu);
  d->moves.push_back(c);
  ViStatus status = Enter(*d, lock);
  if (status != VI_SUCCESS) return status;
  for (ViUInt32 i = 0; i < c.length; ++i) {
    ViByte *from = Element(*d, c.srcSpace, c.srcOffset, d->srcIncrement, c.srcWidth, i);
    ViByte *to = Element(*d, c.destSpace, c.destOffset, d->destIncrement, c.srcWidth, i);
    if (!from || !to) return VI_ERROR_INV_PARAMETER;
    memcpy(to, from, c.srcWidth);
  }
  return VI_SUCCESS;
}

ViStatus SimMove(ViSession vi, ViUInt16 srcSpace, ViBusAddress srcOffset, ViUInt16 srcWidth, ViUInt16 destSpace,
                 ViBusAddress destOffset, ViUInt16 destWidth, ViBusSize length) {
  return DoMove(vi, MoveCall{srcSpace, srcOffset, srcWidth, destSpace, destOffset, destWidth, length, false});
}

ViStatus SimMoveEx(ViSession vi, ViUInt16 srcSpace, ViBusAddress64 srcOffset, ViUInt16 srcWidth, ViUInt16 destSpace,
                   ViBusAddress64 destOffset, ViUInt16 destWidth, ViBusSize length) {
  return DoMove(vi, MoveCall{srcSpace, srcOffset, srcWidth, destSpace, destOffset, destWidth, length, true});
}

ViStatus SimGetAttribute(ViSession vi, ViAttr attribute, void *value) {
  std::shared_ptr<Device> d = Find(vi);
  if (!d || !value) return VI_ERROR_INV_OBJECT;
  std::lock_guard<std::mutex> lock(d->mu);
  if (d->attributeStatus < 0) return d->attributeStatus;
  if (attribute == VI_ATTR_SRC_INCREMENT) {
    *static_cast<ViUInt32 *>(value) = d->srcIncrement;
  } else if (attribute == VI_ATTR_DEST_INCREMENT) {
    *static_cast<ViUInt32 *>(value) = d->destIncrement;
  } else {
    return KXVISA_ERROR_NSUP_ATTR;  // the core's, or none
  }
  return VI_SUCCESS;
}

ViStatus SimCloseEvent(ViEvent, ViSession, kxvisaVectorTable *) {
  g_eventCloses.fetch_add(1);
  return VI_SUCCESS;
}

// The slots of the simulated instrument, for sessions of the core and of
// SimPassport alike.
const passport::Operations kOperations = {
    .read = SimRead,
    .write = SimWrite,
    .getAttribute = SimGetAttribute,
    .more = {{"viMove", passport::Proc(SimMove)},
             {"viMoveEx", passport::Proc(SimMoveEx)},
             {"viClose", passport::Proc(SimCloseEvent)},
             {"viReadAsync", passport::Proc(visaReadAsyncFake)},
             {"viWriteAsync", passport::Proc(visaWriteAsyncFake)},
             {"viMoveAsync", passport::Proc(visaMoveAsyncFake)},
             {"viMoveAsyncEx", passport::Proc(visaMoveAsyncExFake)}}};

// ---- the passport the core loads ----------------------------------------------

constexpr ViUInt16 kIdentityTag = 0x5349;  // "SI": the simulated instrument

ViBoolean Serves(const kxvisaRsrcDesc *r) {
  return r->intfType == KXVISA_INTF_VXI && strcmp(r->rsrcClass, "INSTR") == 0 ? VI_TRUE : VI_FALSE;
}

// Board and logical address: every name of one instrument meets in one
// resource record.
ViStatus Identify(const kxvisaRsrcDesc *r, ViUInt32, kxvisaRsrcIdentity *id) {
  char *end = nullptr;
  unsigned long address = strtoul(r->parts[0], &end, 10);
  if (!r->parts[0][0] || *end || address > 255) return VI_ERROR_RSRC_NFOUND;
  *id = kxvisaRsrcIdentity{KXVISA_INTF_VXI, kIdentityTag, r->intfNum, ViUInt32(address)};
  return VI_SUCCESS;
}

ViStatus Open(kxvisaPassportSession *s, ViUInt32) {
  auto device = std::make_shared<Device>();
  device->loopback = true;
  std::lock_guard<std::mutex> lock(g_devicesMu);
  g_devices[s->io.handle] = std::move(device);
  return VI_SUCCESS;
}

void Close(kxvisaPassportSession *s) {
  std::lock_guard<std::mutex> lock(g_devicesMu);
  g_devices.erase(s->io.handle);
}

const passport::Description kPassport = {.name = "VXI (simulated)",
                                         .table = SimPassport::kName,
                                         .serves = Serves,
                                         .identify = Identify,
                                         .open = Open,
                                         .close = Close,
                                         .ops = kOperations};

}  // namespace

Device::Device() {
  for (auto &m : memory) m.assign(kSpaceBytes, 0);
}

void Device::Hold(unsigned onlyCall) {
  std::lock_guard<std::mutex> lock(mu);
  held = true;
  holdOnly = onlyCall;
}

void Device::Release() {
  std::lock_guard<std::mutex> lock(mu);
  held = false;
  released.notify_all();
}

bool Device::WaitUntilHeld(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mu);
  return released.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return waiting > 0; });
}

const passport::Description &Passport() { return kPassport; }

SimPassport::SimPassport() : host_(passport::RegisterTable(kName, kOperations), 0x5111, "KXS Session Events") {}

kxvisaSessionIO *SimPassport::Open(ViUInt16 queueLength) {
  kxvisaSessionIO *s = host_.Open(queueLength, 1, {VI_EVENT_IO_COMPLETION});
  if (!s) return nullptr;
  std::lock_guard<std::mutex> lock(g_devicesMu);
  g_devices[s->handle] = std::make_shared<Device>();
  return s;
}

ViStatus SimPassport::Close(kxvisaSessionIO *session, ViUInt32 cleanupTimeout) {
  return host_.Close(session, [&](kxvisaSessionIO *s) {
    lastCleanup_ = kxvisaAsyncThreadCleanup(s, cleanupTimeout);
    std::lock_guard<std::mutex> lock(g_devicesMu);
    g_devices.erase(s->handle);
  });
}

ViStatus SimPassport::Enable(kxvisaSessionIO *s, ViUInt16 mech) {
  return host_.Enable(s, VI_EVENT_IO_COMPLETION, mech);
}

ViStatus SimPassport::Install(kxvisaSessionIO *s, ViHndlr handler, ViAddr userHandle) {
  return host_.Install(s, VI_EVENT_IO_COMPLETION, handler, userHandle);
}

ViStatus SimPassport::Wait(kxvisaSessionIO *s, ViEvent *context) {
  return host_.Wait(s, VI_EVENT_IO_COMPLETION, context);
}

ViStatus SimPassport::CloseEvent(kxvisaSessionIO *s, ViEvent context) { return host_.CloseEvent(s, context); }

ViStatus SimPassport::Begin(kxvisaSessionIO *s, ViUInt16 operation, ViJobId *jobId) {
  ViUInt16 entered = 0;
  ViStatus status = visaEnterLockOper(s->handle, &entered);
  if (status != VI_SUCCESS) return status;
  ViJobId id = ViJobId(operation) << 16 | (g_sequence.fetch_add(1) & 0xFFFFu);
  std::atomic_ref<ViJobId>(s->asyncJobId).store(id);
  *jobId = id;
  return VI_SUCCESS;
}

Device *SimPassport::DeviceOf(ViSession vi) { return Find(vi).get(); }

unsigned SimPassport::EventCloseCalls() { return g_eventCloses.load(); }

}  // namespace kxvisa::sim
