// SPDX-License-Identifier: MIT
// The event calls of the VISA C API on the services' event tables and
// dispatch: enabling, disabling and discarding events, waiting for queued
// ones, handlers, event objects, and asynchronous reads and writes through
// the services' emulation (or the passport's own asynchronous operations).
//
// Event objects. An event the application receives (from viWaitOnEvent,
// or in a handler call) is a services event node behind a 32-bit handle of
// Kind::kEvent. A queued event stays the application's until it closes it;
// a handler's event handle lives for the handler call. Every event object
// of a session is invalidated when the session closes (its nodes go with
// the session's tables), so closing it afterwards is VI_ERROR_INV_OBJECT.
//
// Handlers. Each registration (handler, user handle) becomes one pair of
// the services' handler list: the trampoline below with the registration
// as its user handle. The trampoline turns the services' call (session
// object address, node address) into the application's (the 32-bit session
// and event handles) and back. Registrations live until the session is
// freed, so that a call already on its way never meets a freed one.
#include "core/events.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/handles.h"
#include "kxvisa/async.h"
#include "kxvisa/events.h"
#include "kxvisa/lock.h"
#include "kxvisa/platform.h"
#include "kxvisa/sem.h"

namespace kxvisa::core {

struct EventState;

struct Registration {
  ViHndlr handler;
  ViAddr userHandle;
  ViSession vi;
  EventState *state;
};

struct EventState : std::enable_shared_from_this<EventState> {
  std::mutex mu;                 // guards closed, events, registrations
  bool closed = false;           // the session is closing: no new event objects
  std::atomic<bool> closing{false};  // read by waiters without mu
  std::set<ViEvent> events;      // live event handles of the session
  std::vector<std::unique_ptr<Registration>> registrations;
  std::atomic<ViJobId> terminated{0};  // the last job viTerminate accepted
};

namespace {

struct EventObject {
  std::shared_ptr<EventState> state;
  ViSession vi;
  kxvisaEventNode *node;
  ViEventType type;
  // Given to a handler: the node belongs to the dispatch, which goes on
  // to the other handlers with it and deletes it at the end.
  bool inHandler;
};

std::shared_ptr<EventState> &StateOf(CoreSession *s) {
  return *static_cast<std::shared_ptr<EventState> *>(s->events);
}

// The session's event lock (its eventSem, recursive).
class EventLock {
 public:
  explicit EventLock(kxvisaSessionIO *io) : io_(io) {
    ok_ = visaSemAcquire(io->eventSem, VI_TMO_INFINITE, &held_) == VI_SUCCESS;
  }
  ~EventLock() {
    if (held_) visaSemRelease(io_->eventSem, &held_);
  }
  EventLock(const EventLock &) = delete;
  EventLock &operator=(const EventLock &) = delete;
  bool ok() const { return ok_; }
  ViBoolean *flag() { return &held_; }

 private:
  kxvisaSessionIO *io_;
  ViBoolean held_ = VI_FALSE;
  bool ok_;
};

constexpr unsigned kExceptionIndex = 1;  // of VI_EVENT_EXCEPTION, see EventsOpen

// Exception handlers running on this thread: errors inside them raise no
// further exception.
thread_local unsigned t_exceptionDepth = 0;

int EventIndex(const kxvisaSessionIO *io, ViEventType type) {
  for (unsigned i = 0; i < io->eventTypeCount && i < KXVISA_MAX_EVENT_TYPES; ++i)
    if (io->eventTypes[i] == type) return int(i);
  return -1;
}

bool ValidMechanism(ViUInt16 m) {
  return m == VI_QUEUE || m == VI_HNDLR || m == VI_SUSPEND_HNDLR || m == (VI_QUEUE | VI_HNDLR) ||
         m == (VI_QUEUE | VI_SUSPEND_HNDLR);
}

bool ValidDisableMechanism(ViUInt16 m) {
  return m == VI_ALL_MECH || (m != 0 && !(m & ~(VI_QUEUE | VI_HNDLR | VI_SUSPEND_HNDLR)));
}

// The passport's event fields exist from version 2 on.
const kxvisaPassport *EventPassport(const CoreSession *s) {
  return s->passport && s->passport->version >= 2 ? s->passport : nullptr;
}

// The oldest raised node of table, or null.
kxvisaEventNode *OldestRaised(kxvisaEventTable *table) {
  kxvisaEventNode *node = nullptr;
  if (!table || kxvisaReadNodeAtStart(table, &node) != VI_SUCCESS) return nullptr;
  return node;
}

// Deletes the raised nodes of table (events nobody received yet); the
// number deleted.
unsigned DiscardRaised(kxvisaEventTable *table) {
  unsigned n = 0;
  while (kxvisaEventNode *node = OldestRaised(table)) {
    kxvisaDeleteNode(table, node);
    ++n;
  }
  return n;
}

ViEvent MakeEventObject(const std::shared_ptr<EventState> &state, ViSession vi, kxvisaEventNode *node,
                        ViEventType type, bool inHandler) {
  auto object = std::make_shared<EventObject>(EventObject{state, vi, node, type, inHandler});
  std::lock_guard<std::mutex> lock(state->mu);
  if (state->closed) return 0;
  ViEvent h = Handles().Insert(Kind::kEvent, object);
  if (h) state->events.insert(h);
  return h;
}

// Ends an event handle; true when it was live.
bool DropEventObject(const std::shared_ptr<EventState> &state, ViEvent h) {
  if (!Handles().Remove(h, Kind::kEvent)) return false;
  std::lock_guard<std::mutex> lock(state->mu);
  state->events.erase(h);
  return true;
}

// A completion of a job that viTerminate accepted reports VI_ERROR_ABORT,
// with the bytes moved until the transfer ended.
void MarkTerminated(const EventState &state, kxvisaEventNode *node) {
  if (node->eventType != VI_EVENT_IO_COMPLETION) return;
  ViJobId t = state.terminated.load();
  if (t != 0 && node->jobId == t) node->status = VI_ERROR_ABORT;
}

ViStatus Trampoline(kxvisaSession, ViEventType type, kxvisaEvent context, ViAddr userHandle) {
  // Everything the call needs is copied first: the handler may close the
  // session, which frees the registration.
  const Registration *r = static_cast<const Registration *>(userHandle);
  const ViHndlr handler = r->handler;
  const ViAddr user = r->userHandle;
  const ViSession vi = r->vi;
  std::shared_ptr<EventState> state = r->state->shared_from_this();
  auto *node = reinterpret_cast<kxvisaEventNode *>(context);
  MarkTerminated(*state, node);
  ViEvent event = MakeEventObject(state, vi, node, type, true);
  if (!event) return VI_SUCCESS;
  ViStatus status = handler(vi, type, event, user);
  DropEventObject(state, event);
  return status;
}

// Runs the dispatch of events held back while handlers were suspended.
void DeliverPending(kxvisaSessionIO *io, unsigned index, EventLock &lock) {
  if (OldestRaised(io->handlerQueue[index])) kxvisaInvokeHandlerLoop(io, ViUInt16(index), lock.flag());
}

ViStatus EventAttribute(const EventObject &e, ViAttr attr, void *value) {
  const kxvisaEventNode *n = e.node;
  if (attr == VI_ATTR_EVENT_TYPE) {
    *static_cast<ViEventType *>(value) = e.type;
    return VI_SUCCESS;
  }
  if (e.type == VI_EVENT_IO_COMPLETION) {
    switch (attr) {
      case VI_ATTR_STATUS: *static_cast<ViStatus *>(value) = n->status; return VI_SUCCESS;
      case VI_ATTR_JOB_ID: *static_cast<ViJobId *>(value) = n->jobId; return VI_SUCCESS;
      case VI_ATTR_RET_COUNT_32: *static_cast<ViUInt32 *>(value) = n->retCountLow; return VI_SUCCESS;
      case VI_ATTR_RET_COUNT_64:
        *static_cast<ViUInt64 *>(value) = (ViUInt64(n->retCountHigh) << 32) | n->retCountLow;
        return VI_SUCCESS;
      case VI_ATTR_BUFFER: *static_cast<ViBuf *>(value) = reinterpret_cast<ViBuf>(n->buffer); return VI_SUCCESS;
      case VI_ATTR_OPER_NAME: {
        const char *name = "";
        switch (n->jobId >> 16) {
          case kxvisaOperReadAsync: name = "viReadAsync"; break;
          case kxvisaOperWriteAsync: name = "viWriteAsync"; break;
          case kxvisaOperMoveAsync: name = "viMoveAsync"; break;
          case kxvisaOperMoveAsyncEx: name = "viMoveAsyncEx"; break;
        }
        snprintf(static_cast<char *>(value), 256, "%s", name);
        return VI_SUCCESS;
      }
    }
  }
  if (e.type == VI_EVENT_EXCEPTION) {
    switch (attr) {
      case VI_ATTR_STATUS: *static_cast<ViStatus *>(value) = n->status; return VI_SUCCESS;
      case VI_ATTR_OPER_NAME:
        snprintf(static_cast<char *>(value), 256, "%s", reinterpret_cast<const char *>(n->buffer));
        return VI_SUCCESS;
    }
  }
  if (e.type == VI_EVENT_TRIG && attr == VI_ATTR_RECV_TRIG_ID) {
    *static_cast<ViInt16 *>(value) = ViInt16(n->jobId);
    return VI_SUCCESS;
  }
  return VI_ERROR_NSUP_ATTR;
}

template <class Buf>
ViStatus StartAsync(ViSession vi, int slot, ViUInt16 operation, Buf buf, ViUInt32 count, ViPJobId jobId) {
  if (jobId) *jobId = VI_NULL;
  if (!buf && count) return VI_ERROR_USER_BUF;
  SessionUse s(vi);
  if (!s) return VI_ERROR_INV_OBJECT;
  kxvisaVectorTable *table = s->passport->table;
  using Proc = ViStatus (*)(kxvisaSession, Buf, ViUInt32, ViJobId *);
  auto start = table ? reinterpret_cast<Proc>(KXVISA_VT_SLOT(table, slot)) : nullptr;
  if (!start) return VI_ERROR_NSUP_OPER;
  kxvisaSessionIO *io = &s->p.io;
  ViUInt16 entered = 0;
  ViStatus status = visaEnterLockOper(io->handle, &entered);
  if (status != VI_SUCCESS) return status;
  // Job identities are unique in the process (clients key their buffers
  // by job alone), until the 16-bit serial comes round.
  static std::atomic<ViUInt16> serials{0};
  ViUInt16 serial = ViUInt16(serials.fetch_add(1) + 1);
  if (serial == 0) serial = ViUInt16(serials.fetch_add(1) + 1);
  ViJobId job = (ViJobId(operation) << 16) | serial;
  // One job at a time: the raise of its completion clears asyncJobId.
  ViJobId none = 0;
  if (!std::atomic_ref<ViJobId>(io->asyncJobId).compare_exchange_strong(none, job)) {
    visaExitLockOper(io, entered);
    return VI_ERROR_IN_PROGRESS;
  }
  // The job identity is the caller's before its completion can arrive (a
  // handler may look for it).
  if (jobId) *jobId = job;
  status = start(io->handle, buf, count, &job);
  if (status < 0) {
    // Nothing was raised: the admission and the job identity are ours.
    std::atomic_ref<ViJobId>(io->asyncJobId).store(0);
    visaExitLockOper(io, entered);
    if (jobId) *jobId = VI_NULL;
  }
  return status;
}

}  // namespace

ViStatus EventsOpen(CoreSession *s) {
  s->events = new (std::nothrow) std::shared_ptr<EventState>(std::make_shared<EventState>());
  if (!s->events) return VI_ERROR_ALLOC;
  // Every session has I/O completion (asynchronous transfers) and
  // exceptions (errors of its operations).
  std::vector<ViEventType> types{VI_EVENT_IO_COMPLETION, VI_EVENT_EXCEPTION};
  static_assert(kExceptionIndex == 1, "exceptions are the second type of every session");
  if (const kxvisaPassport *p = EventPassport(s))
    for (ViUInt16 i = 0; i < p->eventTypeCount && p->eventTypes; ++i) types.push_back(p->eventTypes[i]);
  return visaSupportEvents(&s->p.io, ViUInt16(types.size()), types.data(), s->passport->table) == VI_SUCCESS
             ? VI_SUCCESS
             : VI_ERROR_ALLOC;
}

void EventsClosing(CoreSession *s) {
  if (!s->events) return;
  kxvisaSessionIO *io = &s->p.io;
  StateOf(s)->closing.store(true);
  {
    EventLock lock(io);
    for (unsigned i = 0; i < KXVISA_MAX_EVENT_TYPES; ++i) {
      io->eventMech[i] = 0;
      io->handlerCount[i] = 0;
    }
  }
  kxvisaWakeQueueWaiters(io);
}

void EventsFree(CoreSession *s) {
  if (!s->events) return;
  std::shared_ptr<EventState> state = StateOf(s);
  std::set<ViEvent> events;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->closed = true;
    events.swap(state->events);
  }
  for (ViEvent h : events) Handles().Remove(h, Kind::kEvent);
  kxvisaSessionIO *io = &s->p.io;
  for (unsigned i = 0; i < KXVISA_MAX_EVENT_TYPES; ++i) {
    if (io->eventQueue[i]) kxvisaFreeQueue(io->eventQueue[i]);
    if (io->handlerQueue[i]) kxvisaFreeQueue(io->handlerQueue[i]);
    io->eventQueue[i] = io->handlerQueue[i] = nullptr;
    free(io->handlerList[i]);
    io->handlerList[i] = nullptr;
    io->handlerCount[i] = 0;
  }
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->registrations.clear();
  }
  delete static_cast<std::shared_ptr<EventState> *>(s->events);
  s->events = nullptr;
}

void AddAsyncEmulation(kxvisaVectorTable *table) {
  if (!table) return;
  if (!KXVISA_VT_SLOT(table, kxvisaSlotReadAsync))
    visaRegisterOper(table, "viReadAsync", reinterpret_cast<kxvisaOperProc>(visaReadAsyncFake));
  if (!KXVISA_VT_SLOT(table, kxvisaSlotWriteAsync))
    visaRegisterOper(table, "viWriteAsync", reinterpret_cast<kxvisaOperProc>(visaWriteAsyncFake));
}

ViStatus GetEventAttribute(ViEvent event, ViAttr attr, void *value) {
  auto e = std::static_pointer_cast<EventObject>(Handles().Find(event, Kind::kEvent));
  if (!e) return VI_ERROR_INV_OBJECT;
  SessionUse s(e->vi);  // keeps the node's table while it is read
  if (!s) return VI_ERROR_INV_OBJECT;
  return EventAttribute(*e, attr, value);
}

ViStatus SetEventAttribute(ViEvent event, ViAttr attr) {
  auto e = std::static_pointer_cast<EventObject>(Handles().Find(event, Kind::kEvent));
  if (!e) return VI_ERROR_INV_OBJECT;
  ViAttrState scratch[32];
  return EventAttribute(*e, attr, scratch) == VI_SUCCESS ? VI_ERROR_ATTR_READONLY : VI_ERROR_NSUP_ATTR;
}

ViStatus RaiseException(ViSession vi, const char *operation, ViStatus status) {
  if (t_exceptionDepth) return status;
  SessionUse s(vi);
  if (!s || !s->events) return status;
  kxvisaSessionIO *io = &s->p.io;
  {
    EventLock lock(io);
    if (!lock.ok() || !(io->eventMech[kExceptionIndex] & VI_HNDLR)) return status;
  }
  kxvisaEventNode *queued = nullptr, *node = nullptr;
  if (visaCreateEvent(io->handle, VI_EVENT_EXCEPTION, &queued, &node) != VI_SUCCESS || !node) return status;
  node->status = status;
  node->buffer = reinterpret_cast<ViAttrState>(operation);
  ++t_exceptionDepth;
  visaRaiseEvent(io, nullptr, node);
  --t_exceptionDepth;
  return status;
}

ViStatus CloseEvent(ViEvent event) {
  auto e = std::static_pointer_cast<EventObject>(Handles().Find(event, Kind::kEvent));
  if (!e) return VI_ERROR_INV_OBJECT;
  SessionUse s(e->vi);
  if (!DropEventObject(e->state, event) || !s) return VI_ERROR_INV_OBJECT;
  if (e->inHandler) return VI_SUCCESS;
  EventLock lock(&s->p.io);
  if (e->node->state == KXVISA_NODE_DELIVERED) kxvisaDeleteNode(e->node->table, e->node);
  return VI_SUCCESS;
}

}  // namespace kxvisa::core

using namespace kxvisa::core;

namespace {

ViStatus EnableEventOp(ViSession vi, ViEventType eventType, ViUInt16 mechanism,
                                          ViEventFilter context) {
  (void)context;
  SessionUse s(vi);
  if (!s) return VI_ERROR_INV_OBJECT;
  if (!ValidMechanism(mechanism)) return VI_ERROR_INV_MECH;
  kxvisaSessionIO *io = &s->p.io;
  int index = eventType == VI_ALL_ENABLED_EVENTS ? -1 : EventIndex(io, eventType);
  if (index < 0) return VI_ERROR_INV_EVENT;
  // An exception is handled while its operation waits: it is never queued
  // or held back.
  if (eventType == VI_EVENT_EXCEPTION && (mechanism & (VI_QUEUE | VI_SUSPEND_HNDLR))) return VI_ERROR_INV_MECH;
  const kxvisaPassport *p = EventPassport(s.get());
  // Everything that can refuse the request is checked, and the tables are
  // made, before the passport's source of events starts: a refused enable
  // leaves no source running that no disable would stop.
  bool first = false;
  {
    EventLock lock(io);
    if (!lock.ok()) return VI_ERROR_SYSTEM_ERROR;
    if ((mechanism & VI_HNDLR) && io->handlerCount[index] <= 0) return VI_ERROR_HNDLR_NINSTALLED;
    io->queueLength = ViUInt16(s->maxQueueLength > 0xFFFF ? 0xFFFF : s->maxQueueLength);
    if ((mechanism & VI_QUEUE) && !io->eventQueue[index] &&
        !(io->eventQueue[index] = kxvisaCreateQueue(io, eventType)))
      return VI_ERROR_ALLOC;
    if ((mechanism & (VI_HNDLR | VI_SUSPEND_HNDLR)) && !io->handlerQueue[index] &&
        !(io->handlerQueue[index] = kxvisaCreateQueue(io, eventType)))
      return VI_ERROR_ALLOC;
    first = io->eventMech[index] == 0;
  }
  // The passport starts its source of events before they are wanted.
  if (first && eventType != VI_EVENT_IO_COMPLETION && eventType != VI_EVENT_EXCEPTION && p && p->enableEvent) {
    ViStatus status = p->enableEvent(&s->p, eventType, VI_TRUE);
    if (status < 0) return status;
  }
  EventLock lock(io);
  if (!lock.ok()) return VI_ERROR_SYSTEM_ERROR;
  // A handler uninstalled by another thread since the check above.
  if ((mechanism & VI_HNDLR) && io->handlerCount[index] <= 0) {
    if (first && io->eventMech[index] == 0 && eventType != VI_EVENT_IO_COMPLETION &&
        eventType != VI_EVENT_EXCEPTION && p && p->enableEvent) {
      visaSemRelease(io->eventSem, lock.flag());  // the passport is not called under the event lock
      p->enableEvent(&s->p, eventType, VI_FALSE);
    }
    return VI_ERROR_HNDLR_NINSTALLED;
  }
  ViUInt16 old = io->eventMech[index], mech = old;
  if (mechanism & VI_QUEUE) mech |= VI_QUEUE;
  if (mechanism & VI_HNDLR) mech = ViUInt16((mech & ~VI_SUSPEND_HNDLR) | VI_HNDLR);
  if (mechanism & VI_SUSPEND_HNDLR) mech = ViUInt16((mech & ~VI_HNDLR) | VI_SUSPEND_HNDLR);
  io->eventMech[index] = mech;
  // Events held back while handlers were suspended go to them now.
  if ((mech & VI_HNDLR) && !(old & VI_HNDLR)) DeliverPending(io, unsigned(index), lock);
  return mech == old ? VI_SUCCESS_EVENT_EN : VI_SUCCESS;
}

ViStatus DisableEventOp(ViSession vi, ViEventType eventType, ViUInt16 mechanism) {
  SessionUse s(vi);
  if (!s) return VI_ERROR_INV_OBJECT;
  if (!ValidDisableMechanism(mechanism)) return VI_ERROR_INV_MECH;
  kxvisaSessionIO *io = &s->p.io;
  int only = eventType == VI_ALL_ENABLED_EVENTS ? -1 : EventIndex(io, eventType);
  if (eventType != VI_ALL_ENABLED_EVENTS && only < 0) return VI_ERROR_INV_EVENT;
  const ViUInt16 clear = mechanism == VI_ALL_MECH ? ViUInt16(VI_QUEUE | VI_HNDLR | VI_SUSPEND_HNDLR) : mechanism;
  std::vector<ViEventType> ended;  // types whose last mechanism went off
  bool changed = false;
  {
    EventLock lock(io);
    if (!lock.ok()) return VI_ERROR_SYSTEM_ERROR;
    for (unsigned i = 0; i < io->eventTypeCount && i < KXVISA_MAX_EVENT_TYPES; ++i) {
      if (only >= 0 && int(i) != only) continue;
      ViUInt16 old = io->eventMech[i];
      ViUInt16 mech = ViUInt16(old & ~clear);
      if (mech == old) continue;
      io->eventMech[i] = mech;
      changed = true;
      if (mech == 0) ended.push_back(io->eventTypes[i]);
    }
  }
  if (const kxvisaPassport *p = EventPassport(s.get()); p && p->enableEvent)
    for (ViEventType t : ended)
      if (t != VI_EVENT_IO_COMPLETION && t != VI_EVENT_EXCEPTION) p->enableEvent(&s->p, t, VI_FALSE);
  return changed || eventType == VI_ALL_ENABLED_EVENTS ? VI_SUCCESS : VI_SUCCESS_EVENT_DIS;
}

ViStatus DiscardEventsOp(ViSession vi, ViEventType eventType, ViUInt16 mechanism) {
  SessionUse s(vi);
  if (!s) return VI_ERROR_INV_OBJECT;
  if (!ValidDisableMechanism(mechanism)) return VI_ERROR_INV_MECH;
  kxvisaSessionIO *io = &s->p.io;
  int only = eventType == VI_ALL_ENABLED_EVENTS ? -1 : EventIndex(io, eventType);
  if (eventType != VI_ALL_ENABLED_EVENTS && only < 0) return VI_ERROR_INV_EVENT;
  unsigned discarded = 0;
  EventLock lock(io);
  if (!lock.ok()) return VI_ERROR_SYSTEM_ERROR;
  for (unsigned i = 0; i < io->eventTypeCount && i < KXVISA_MAX_EVENT_TYPES; ++i) {
    if (only >= 0 && int(i) != only) continue;
    if (mechanism & VI_QUEUE) discarded += DiscardRaised(io->eventQueue[i]);
    if (mechanism & (VI_HNDLR | VI_SUSPEND_HNDLR)) discarded += DiscardRaised(io->handlerQueue[i]);
  }
  return discarded ? VI_SUCCESS : VI_SUCCESS_QUEUE_EMPTY;
}

ViStatus WaitOnEventOp(ViSession vi, ViEventType inEventType, ViUInt32 timeout,
                                          ViPEventType outEventType, ViPEvent outContext) {
  if (outEventType) *outEventType = 0;
  if (outContext) *outContext = VI_NULL;
  SessionUse s(vi);
  if (!s) return VI_ERROR_INV_OBJECT;
  kxvisaSessionIO *io = &s->p.io;
  const bool all = inEventType == VI_ALL_ENABLED_EVENTS;
  const int only = all ? -1 : EventIndex(io, inEventType);
  if (!all && only < 0) return VI_ERROR_INV_EVENT;
  std::shared_ptr<EventState> state = StateOf(s.get());
  const ViUInt32 start = visaGetTickCount();
  for (;;) {
    const ViUInt32 seen = kxvisaQueueSequence(io);
    kxvisaEventNode *node = nullptr;
    bool more = false, overflowed = false;
    {
      EventLock lock(io);
      if (!lock.ok()) return VI_ERROR_SYSTEM_ERROR;
      if (state->closing.load()) return VI_ERROR_INV_OBJECT;
      bool enabled = false;
      for (unsigned i = 0; i < io->eventTypeCount && i < KXVISA_MAX_EVENT_TYPES; ++i) {
        if ((only >= 0 && int(i) != only) || !(io->eventMech[i] & VI_QUEUE)) continue;
        enabled = true;
        kxvisaEventTable *table = io->eventQueue[i];
        if (!node) {
          node = OldestRaised(table);
          if (node) {
            node->state = KXVISA_NODE_DELIVERED;
            overflowed = table->overflow != 0;
            table->overflow = 0;
            MarkTerminated(*state, node);
          }
        }
        if (node && !more) more = OldestRaised(table) != nullptr;
      }
      if (!enabled) return VI_ERROR_NENABLED;
      if (node && !outContext) kxvisaDeleteNode(node->table, node);  // closed at once
    }
    if (node) {
      if (outEventType) *outEventType = node->eventType;
      if (outContext) {
        ViEventType type = node->eventType;
        ViEvent h = MakeEventObject(state, vi, node, type, false);
        if (!h) {
          EventLock lock(io);
          kxvisaDeleteNode(node->table, node);
          return VI_ERROR_ALLOC;
        }
        *outContext = h;
      }
      return overflowed ? VI_WARN_QUEUE_OVERFLOW : more ? VI_SUCCESS_QUEUE_NEMPTY : VI_SUCCESS;
    }
    ViUInt32 used = visaGetTickCount() - start;
    if (timeout != VI_TMO_INFINITE && used >= timeout) return VI_ERROR_TMO;
    kxvisaWaitQueueChange(io, seen, timeout == VI_TMO_INFINITE ? timeout : timeout - used);
  }
}

ViStatus InstallHandlerOp(ViSession vi, ViEventType eventType, ViHndlr handler, ViAddr userHandle) {
  SessionUse s(vi);
  if (!s) return VI_ERROR_INV_OBJECT;
  if (!handler) return VI_ERROR_INV_HNDLR_REF;
  kxvisaSessionIO *io = &s->p.io;
  int index = eventType == VI_ALL_ENABLED_EVENTS ? -1 : EventIndex(io, eventType);
  if (index < 0) return VI_ERROR_INV_EVENT;
  std::shared_ptr<EventState> state = StateOf(s.get());
  Registration *r;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    state->registrations.push_back(std::make_unique<Registration>(Registration{handler, userHandle, vi, state.get()}));
    r = state->registrations.back().get();
  }
  EventLock lock(io);
  if (!lock.ok()) return VI_ERROR_SYSTEM_ERROR;
  ViInt16 n = io->handlerCount[index] < 0 ? 0 : io->handlerCount[index];
  auto *pairs = static_cast<kxvisaHandlerPair *>(malloc(sizeof(kxvisaHandlerPair) * size_t(n + 1)));
  if (!pairs) return VI_ERROR_ALLOC;
  if (n) memcpy(pairs, io->handlerList[index], sizeof(kxvisaHandlerPair) * size_t(n));
  // The newest pair is called first: the highest position.
  pairs[n] = kxvisaHandlerPair{Trampoline, r};
  free(io->handlerList[index]);
  io->handlerList[index] = pairs;
  io->handlerCount[index] = ViInt16(n + 1);
  return VI_SUCCESS;
}

ViStatus UninstallHandlerOp(ViSession vi, ViEventType eventType, ViHndlr handler,
                                               ViAddr userHandle) {
  SessionUse s(vi);
  if (!s) return VI_ERROR_INV_OBJECT;
  kxvisaSessionIO *io = &s->p.io;
  int index = eventType == VI_ALL_ENABLED_EVENTS ? -1 : EventIndex(io, eventType);
  if (index < 0) return VI_ERROR_INV_EVENT;
  EventLock lock(io);
  if (!lock.ok()) return VI_ERROR_SYSTEM_ERROR;
  kxvisaHandlerPair *pairs = io->handlerList[index];
  ViInt16 n = pairs && io->handlerCount[index] > 0 ? io->handlerCount[index] : 0;
  ViInt16 kept = 0;
  bool removed = false;
  // VI_ANY_HNDLR removes every handler of the type; otherwise the one
  // registration of (handler, userHandle), the newest if there are several.
  for (ViInt16 j = ViInt16(n - 1); j >= 0; --j) {
    const auto *r = static_cast<const Registration *>(pairs[j].userHandle);
    bool match = !handler || (!removed && r->handler == handler && r->userHandle == userHandle);
    if (match) {
      removed = true;
      pairs[j].handler = nullptr;
    }
  }
  for (ViInt16 j = 0; j < n; ++j)
    if (pairs[j].handler) pairs[kept++] = pairs[j];
  if (!removed) return !handler ? VI_SUCCESS : VI_ERROR_INV_HNDLR_REF;
  io->handlerCount[index] = kept;
  return VI_SUCCESS;
}

ViStatus ReadAsyncOp(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPJobId jobId) {
  return StartAsync<ViByte *>(vi, kxvisaSlotReadAsync, kxvisaOperReadAsync, buf, cnt, jobId);
}

ViStatus WriteAsyncOp(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPJobId jobId) {
  return StartAsync<const ViByte *>(vi, kxvisaSlotWriteAsync, kxvisaOperWriteAsync, buf, cnt, jobId);
}

ViStatus TerminateOp(ViObject vi, ViUInt16 degree, ViJobId jobId) {
  SessionUse s(vi);
  if (!s) return VI_ERROR_INV_OBJECT;
  if (degree != VI_NULL) return VI_ERROR_INV_DEGREE;
  ViJobId current = std::atomic_ref<ViJobId>(s->p.io.asyncJobId).load();
  if (current == 0 || (jobId != VI_NULL && jobId != current)) return VI_ERROR_INV_JOB_ID;
  StateOf(s.get())->terminated.store(current);
  if (const kxvisaPassport *p = EventPassport(s.get()); p && p->abort) p->abort(&s->p);
  return VI_SUCCESS;
}

}  // namespace

extern "C" {

KXVISA_CORE_EXPORT ViStatus viEnableEvent(ViSession vi, ViEventType eventType, ViUInt16 mechanism,
                                          ViEventFilter context) {
  return Reported(vi, "viEnableEvent", EnableEventOp(vi, eventType, mechanism, context));
}

KXVISA_CORE_EXPORT ViStatus viDisableEvent(ViSession vi, ViEventType eventType, ViUInt16 mechanism) {
  return Reported(vi, "viDisableEvent", DisableEventOp(vi, eventType, mechanism));
}

KXVISA_CORE_EXPORT ViStatus viDiscardEvents(ViSession vi, ViEventType eventType, ViUInt16 mechanism) {
  return Reported(vi, "viDiscardEvents", DiscardEventsOp(vi, eventType, mechanism));
}

KXVISA_CORE_EXPORT ViStatus viWaitOnEvent(ViSession vi, ViEventType inEventType, ViUInt32 timeout,
                                          ViPEventType outEventType, ViPEvent outContext) {
  return Reported(vi, "viWaitOnEvent", WaitOnEventOp(vi, inEventType, timeout, outEventType, outContext));
}

KXVISA_CORE_EXPORT ViStatus viInstallHandler(ViSession vi, ViEventType eventType, ViHndlr handler, ViAddr userHandle) {
  return Reported(vi, "viInstallHandler", InstallHandlerOp(vi, eventType, handler, userHandle));
}

KXVISA_CORE_EXPORT ViStatus viUninstallHandler(ViSession vi, ViEventType eventType, ViHndlr handler,
                                               ViAddr userHandle) {
  return Reported(vi, "viUninstallHandler", UninstallHandlerOp(vi, eventType, handler, userHandle));
}

KXVISA_CORE_EXPORT ViStatus viReadAsync(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPJobId jobId) {
  return Reported(vi, "viReadAsync", ReadAsyncOp(vi, buf, cnt, jobId));
}

KXVISA_CORE_EXPORT ViStatus viWriteAsync(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPJobId jobId) {
  return Reported(vi, "viWriteAsync", WriteAsyncOp(vi, buf, cnt, jobId));
}

KXVISA_CORE_EXPORT ViStatus viTerminate(ViObject vi, ViUInt16 degree, ViJobId jobId) {
  return Reported(vi, "viTerminate", TerminateOp(vi, degree, jobId));
}

}  // extern "C"
