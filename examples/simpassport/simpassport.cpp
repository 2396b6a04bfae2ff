// SPDX-License-Identifier: MIT
#include "simpassport.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "kxvisa/lock.h"
#include "kxvisa/platform.h"
#include "kxvisa/resource.h"
#include "kxvisa/sem.h"

namespace kxvisa::sim {
namespace {

// Devices by session handle. A transfer holds its device by shared_ptr, so
// a session closed while a worker still runs its transfer (a worker cut off
// by the clean-up) leaves the call with a live device.
std::mutex g_devicesMu;
std::map<ViSession, std::shared_ptr<Device>> g_devices;
std::atomic<unsigned> g_eventCloses{0};
std::atomic<ViUInt32> g_sequence{1};

// The map's lock covers the lookup only and is dropped on return, before the caller takes the
// device's own mutex, so the two are not held together here. Null means the session was never
// opened or is already closed.
std::shared_ptr<Device> Find(ViSession vi) {
  std::lock_guard<std::mutex> lock(g_devicesMu);
  auto it = g_devices.find(vi);
  return it == g_devices.end() ? nullptr : it->second;
}

// Scoped hold on a session's event semaphore, guarding its queues, mechanisms and handler list.
// The semaphore handle is copied, so the destructor does not read the session again.
class EventLock {
 public:
  explicit EventLock(kxvisaSessionIO *s) : sem_(s->eventSem) {
    // The wait has no time limit, so a status other than VI_SUCCESS means the acquire itself
    // failed; callers check ok() and report that as VI_ERROR_TMO.
    status_ = visaSemAcquire(sem_, VI_TMO_INFINITE, &flag_);
  }
  ~EventLock() {
    // flag_ starts as VI_FALSE, so a failed acquire that leaves it unset is not followed by a
    // release.
    if (flag_) visaSemRelease(sem_, &flag_);
  }
  EventLock(const EventLock &) = delete;
  EventLock &operator=(const EventLock &) = delete;
  bool ok() const { return status_ == VI_SUCCESS; }

 private:
  kxvisaSemHandle sem_;
  ViBoolean flag_ = VI_FALSE;
  ViStatus status_;
};

// The common start of every transfer call: counts it, waits while the
// device is held, sleeps the delay. Returns the injected failure, or
// VI_SUCCESS to go on (with the device's mutex held in lock).
ViStatus Enter(Device &d, std::unique_lock<std::mutex> &lock) {
  // Reads, writes and moves share this one count, and both holdOnly and failAtCall refer to it.
  // With failAtCall 3, a write, a read and a move fail at the move.
  unsigned call = ++d.calls;
  d.callThreads.push_back(visaThreadGetID());
  // holdOnly 0 holds every call, while 2 lets call 1 pass and stops call 2.
  while (d.held && (d.holdOnly == 0 || d.holdOnly == call)) {
    ++d.waiting;
    // Release and WaitUntilHeld share this condition variable; the notification tells
    // WaitUntilHeld that a call has arrived.
    d.released.notify_all();
    d.released.wait(lock);
    --d.waiting;
  }
  if (d.delayMs) {
    uint32_t ms = d.delayMs;
    // The mutex is dropped for the sleep so that other threads can use the device meanwhile. The
    // delay was copied first, because the field may change once the lock is gone.
    lock.unlock();
    visaSleep(ms);
    lock.lock();
  }
  return call == d.failAtCall ? d.failStatus : VI_SUCCESS;
}

ViStatus SimRead(ViSession vi, ViByte *buf, ViUInt32 count, ViUInt32 *retCount) {
  std::shared_ptr<Device> d = Find(vi);
  if (!d) return VI_ERROR_INV_OBJECT;
  std::unique_lock<std::mutex> lock(d->mu);
  ViStatus status = Enter(*d, lock);
  ViUInt32 n = 0;
  if (status == VI_SUCCESS) {
    // A short read is still a success: with 10 response bytes and a count of 4, this call returns
    // 4 and leaves 6 for the next. An empty response gives VI_SUCCESS with 0 bytes.
    n = ViUInt32(std::min<size_t>(count, d->response.size()));
    if (n) memcpy(buf, d->response.data(), n);
    d->response.erase(d->response.begin(), d->response.begin() + n);
  }
  // An injected failure still reports a count of 0; an unknown session returns earlier and leaves
  // retCount untouched.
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
  // With offset 0x100 and width 2, element 3 lies at 0x106, or at 0x100 when the increment is 0,
  // as for a FIFO register. Spaces count from 1, so space 1 uses memory[0].
  uint64_t at = offset + (increment ? uint64_t(i) * width : 0);
  std::vector<ViByte> &m = d.memory[space - 1];
  if (at + width > m.size()) return nullptr;
  return m.data() + at;
}

ViStatus DoMove(ViSession vi, const MoveCall &c) {
  std::shared_ptr<Device> d = Find(vi);
  if (!d) return VI_ERROR_INV_OBJECT;
  std::unique_lock<std::mutex> lock(d->mu);
  // Recorded before Enter, so a move that is held or made to fail still shows up in the list.
  d->moves.push_back(c);
  ViStatus status = Enter(*d, lock);
  if (status != VI_SUCCESS) return status;
  for (ViUInt32 i = 0; i < c.length; ++i) {
    ViByte *from = Element(*d, c.srcSpace, c.srcOffset, d->srcIncrement, c.srcWidth, i);
    ViByte *to = Element(*d, c.destSpace, c.destOffset, d->destIncrement, c.srcWidth, i);
    // Bounds are checked element by element, so earlier elements stay copied. Four 4-byte elements
    // starting 8 bytes before the end of a space copy two and fail on the third.
    if (!from || !to) return VI_ERROR_INV_PARAMETER;
    memcpy(to, from, c.srcWidth);
  }
  return VI_SUCCESS;
}

ViStatus SimMove(ViSession vi, ViUInt16 srcSpace, ViBusAddress srcOffset, ViUInt16 srcWidth, ViUInt16 destSpace,
                 ViBusAddress destOffset, ViUInt16 destWidth, ViBusSize length) {
  return DoMove(vi, MoveCall{srcSpace, srcOffset, srcWidth, destSpace, destOffset, destWidth, length, false});
}

// Differs from SimMove in the offset type and in the final flag, which records in the device's
// move list which slot was called.
ViStatus SimMoveEx(ViSession vi, ViUInt16 srcSpace, ViBusAddress64 srcOffset, ViUInt16 srcWidth, ViUInt16 destSpace,
                   ViBusAddress64 destOffset, ViUInt16 destWidth, ViBusSize length) {
  return DoMove(vi, MoveCall{srcSpace, srcOffset, srcWidth, destSpace, destOffset, destWidth, length, true});
}

ViStatus SimGetAttribute(ViSession vi, ViAttr attribute, void *value) {
  std::shared_ptr<Device> d = Find(vi);
  if (!d || !value) return VI_ERROR_INV_OBJECT;
  std::lock_guard<std::mutex> lock(d->mu);
  // Only a negative value injects a failure; zero or a positive one lets the query go on.
  if (d->attributeStatus < 0) return d->attributeStatus;
  if (attribute == VI_ATTR_SRC_INCREMENT) {
    *static_cast<ViUInt32 *>(value) = d->srcIncrement;
  } else if (attribute == VI_ATTR_DEST_INCREMENT) {
    *static_cast<ViUInt32 *>(value) = d->destIncrement;
  } else {
    return VI_ERROR_NSUP_OPER;
  }
  return VI_SUCCESS;
}

ViStatus SimCloseEvent(ViEvent, ViSession, kxvisaVectorTable *) {
  // Only counts the call, in one total for all sessions; the event node is left alone.
  g_eventCloses.fetch_add(1);
  return VI_SUCCESS;
}

template <class F>
kxvisaOperProc Proc(F f) {
  // The table stores one generic function type, so whoever calls a slot must cast it back to the
  // operation's exact signature.
  return reinterpret_cast<kxvisaOperProc>(f);
}

// The index found here selects the matching entry in eventMech, eventQueue, handlerQueue,
// handlerList and handlerCount. -1 means the session does not support the completion event.
int CompletionIndex(const kxvisaSessionIO *s) {
  for (unsigned i = 0; i < s->eventTypeCount && i < KXVISA_MAX_EVENT_TYPES; ++i)
    if (s->eventTypes[i] == VI_EVENT_IO_COMPLETION) return int(i);
  return -1;
}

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
  // The predicate is tested before waiting, so a call that is already blocked counts at once.
  // False means no call was blocked when the time ran out.
  return released.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return waiting > 0; });
}

SimPassport::SimPassport() {
  if (visaRegisterTable(kName, 0x00500000u, 0, &table_) != VI_SUCCESS) return;
  visaRegisterOper(table_, "viRead", Proc(SimRead));
  visaRegisterOper(table_, "viWrite", Proc(SimWrite));
  visaRegisterOper(table_, "viMove", Proc(SimMove));
  visaRegisterOper(table_, "viMoveEx", Proc(SimMoveEx));
  visaRegisterOper(table_, "viGetAttribute", Proc(SimGetAttribute));
  visaRegisterOper(table_, "viClose", Proc(SimCloseEvent));
  // The asynchronous slots take the library's emulations, which come back through the synchronous
  // slots above and read the move increments through viGetAttribute.
  visaRegisterOper(table_, "viReadAsync", Proc(visaReadAsyncFake));
  visaRegisterOper(table_, "viWriteAsync", Proc(visaWriteAsyncFake));
  visaRegisterOper(table_, "viMoveAsync", Proc(visaMoveAsyncFake));
  visaRegisterOper(table_, "viMoveAsyncEx", Proc(visaMoveAsyncExFake));
}

kxvisaSessionIO *SimPassport::Open(ViUInt16 queueLength) {
  if (!table_) return nullptr;
  ViObject handle = 0;
  auto *s = static_cast<kxvisaSessionIO *>(
      kxvisaCreateObject(KXVISA_KIND_SESSION_IO, sizeof(kxvisaSessionIO), &handle));
  if (!s) return nullptr;
  s->handle = handle;
  s->queueLength = queueLength;
  s->ownerProcess = visaProcGetID();
  s->rsrcIdA = 0x5111;
  s->rsrcIdB = 1;
  visaSetSessionInfo(s, table_, 0, 1, 0);
  char name[64];
  // The session's address makes the semaphore name distinct among the sessions alive in this
  // process.
  snprintf(name, sizeof name, "KXS Session Events %p", static_cast<void *>(s));
  const ViEventType type = VI_EVENT_IO_COMPLETION;
  if (visaSemAlloc(name, 0, 1, &s->eventSem) != VI_SUCCESS) {
    kxvisaFreeObject(KXVISA_KIND_SESSION_IO, s, handle);
    return nullptr;
  }
  visaSupportEvents(s, 1, &type, table_);
  kxvisaRsrcOpenSession(s);
  std::lock_guard<std::mutex> lock(g_devicesMu);
  // Transfers on this handle give VI_ERROR_INV_OBJECT until the device is in the map.
  g_devices[handle] = std::make_shared<Device>();
  return s;
}

ViStatus SimPassport::Close(kxvisaSessionIO *session, ViUInt32 cleanupTimeout) {
  kxvisaSessionIO *s =
      kxvisaValidateIoSession(ViSession(session), KXVISA_VALIDATE_NCLOSING | KXVISA_VALIDATE_CLOSE);
  if (!s) return VI_ERROR_INV_OBJECT;
  // Must run before the event lock is taken: the clean-up waits for a worker that is reporting a
  // completion, and that worker may need the lock to finish.
  lastCleanup_ = kxvisaAsyncThreadCleanup(s, cleanupTimeout);
  {
    EventLock lock(s);
    for (unsigned i = 0; i < KXVISA_MAX_EVENT_TYPES; ++i) {
      s->eventMech[i] = 0;
      for (kxvisaEventTable **t : {&s->eventQueue[i], &s->handlerQueue[i]}) {
        if (*t) kxvisaFreeQueue(*t);
        *t = nullptr;
      }
      visaFree(s->handlerList[i]);
      s->handlerList[i] = nullptr;
      s->handlerCount[i] = 0;
    }
  }
  if (s->rsrcRecord) kxvisaRsrcCloseSession(s->rsrcRecord);
  {
    std::lock_guard<std::mutex> lock(g_devicesMu);
    g_devices.erase(s->handle);
  }
  // The event lock goes last: a handler call of another thread may still
  // take it back until kxvisaFreeIoSession has returned.
  kxvisaSemHandle eventSem = s->eventSem;
  // The session must not be read after this call, which is why its semaphore handle was copied out
  // first. The worker clean-up's own result is kept in lastCleanup_ and does not affect the
  // returned status.
  ViStatus status = kxvisaFreeIoSession(s);
  visaSemFree(eventSem);
  return status;
}

ViStatus SimPassport::Enable(kxvisaSessionIO *s, ViUInt16 mech) {
  int i = CompletionIndex(s);
  if (i < 0) return VI_ERROR_INV_EVENT;
  EventLock lock(s);
  if (!lock.ok()) return VI_ERROR_TMO;
  // A queue that already exists is kept, so enabling again does not lose pending events.
  if ((mech & VI_QUEUE) && !s->eventQueue[i] && !(s->eventQueue[i] = kxvisaCreateQueue(s, VI_EVENT_IO_COMPLETION)))
    return VI_ERROR_ALLOC;
  if ((mech & (VI_HNDLR | VI_SUSPEND_HNDLR)) && !s->handlerQueue[i] &&
      !(s->handlerQueue[i] = kxvisaCreateQueue(s, VI_EVENT_IO_COMPLETION)))
    return VI_ERROR_ALLOC;
  ViUInt16 now = s->eventMech[i];
  // Handler and suspended-handler delivery replace each other while queueing is kept: VI_QUEUE
  // with VI_SUSPEND_HNDLR, then enabled with VI_HNDLR, becomes VI_QUEUE with VI_HNDLR.
  if (mech & VI_HNDLR) now &= ViUInt16(~VI_SUSPEND_HNDLR);
  if (mech & VI_SUSPEND_HNDLR) now &= ViUInt16(~VI_HNDLR);
  s->eventMech[i] = ViUInt16(now | mech);
  return VI_SUCCESS;
}

ViStatus SimPassport::Install(kxvisaSessionIO *s, ViHndlr handler, ViAddr userHandle) {
  int i = CompletionIndex(s);
  if (i < 0) return VI_ERROR_INV_EVENT;
  EventLock lock(s);
  if (!lock.ok()) return VI_ERROR_TMO;
  ViInt16 n = s->handlerCount[i];
  auto *pairs = static_cast<kxvisaHandlerPair *>(
      visaRealloc(s->handlerList[i], ViUInt32(sizeof(kxvisaHandlerPair) * (n + 1))));
  // On failure the session still holds its old list and count; both are updated only once the new
  // pair is in place.
  if (!pairs) return VI_ERROR_ALLOC;
  pairs[n] = kxvisaHandlerPair{handler, userHandle};
  s->handlerList[i] = pairs;
  s->handlerCount[i] = ViInt16(n + 1);
  return VI_SUCCESS;
}

ViStatus SimPassport::Wait(kxvisaSessionIO *s, ViEvent *context) {
  int i = CompletionIndex(s);
  if (i < 0) return VI_ERROR_INV_EVENT;
  EventLock lock(s);
  if (!lock.ok()) return VI_ERROR_TMO;
  if (!s->eventQueue[i]) return VI_ERROR_NENABLED;
  kxvisaEventNode *node = nullptr;
  // Makes one attempt on the queue and passes any other status straight back, without retrying.
  ViStatus status = kxvisaReadNodeAtStart(s->eventQueue[i], &node);
  if (status != VI_SUCCESS) return status;
  // The node stays in its table after delivery; CloseEvent is what deletes it.
  node->state = KXVISA_NODE_DELIVERED;
  *context = node->selfHandle;
  return VI_SUCCESS;
}

ViStatus SimPassport::CloseEvent(kxvisaSessionIO *s, ViEvent context) {
  EventLock lock(s);
  if (!lock.ok()) return VI_ERROR_TMO;
  // The event handle is used as the node's address, so it must belong to a node that has not been
  // deleted yet.
  auto *node = reinterpret_cast<kxvisaEventNode *>(context);
  return kxvisaDeleteNode(node->table, node);
}

// Does the caller's part before an asynchronous emulation: enters the operation gate, then
// publishes the job identity. Raising the completion ends the admission; if the emulation returns
// an error, the caller must end it.
ViStatus SimPassport::Begin(kxvisaSessionIO *s, ViUInt16 operation, ViJobId *jobId) {
  ViUInt16 entered = 0;
  ViStatus status = visaEnterLockOper(s->handle, &entered);
  if (status != VI_SUCCESS) return status;
  // The operation fills the high 16 bits and a wrapping sequence the low 16: operation 3 with
  // sequence 0x10005 gives 0x00030005.
  ViJobId id = ViJobId(operation) << 16 | (g_sequence.fetch_add(1) & 0xFFFFu);
  // Stored atomically because a completion on the worker thread may clear the same field.
  std::atomic_ref<ViJobId>(s->asyncJobId).store(id);
  *jobId = id;
  return VI_SUCCESS;
}

// The pointer is borrowed: the map keeps the device alive, so it must not be used after the
// session is closed.
Device *SimPassport::DeviceOf(ViSession vi) { return Find(vi).get(); }

unsigned SimPassport::EventCloseCalls() { return g_eventCloses.load(); }

}  // namespace kxvisa::sim
