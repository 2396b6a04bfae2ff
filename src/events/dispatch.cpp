// Event support, handler dispatch and raising.
//
//   1. The event lock (a session's eventSem, or the caller's when
//      eventLockHeld), thread identity and the busy counter.
//   2. Provided nodes: which thread each node that visaCreateEvent handed
//      out and that is not raised yet belongs to.
//   3. Handler frames: the handler calls running on this thread, and the
//      free of a session closed inside one of them.
//   4. Delivery: one node to the installed handlers; the dispatch loop.
//   5. Exports: event support and queries, creation and raising, dispatch.
//
// Lock order: a session's event lock, then a resource mutex (through
// visaExitLockOper), then the ViSessionIO list lock. The event lock is
// released around every handler call, so handlers may use every event
// operation; nothing here takes the event lock while holding a later lock.
#include <atomic>

#include "events/dispatch.h"
#include "kxvisa/lock.h"
#include "kxvisa/platform.h"
#include "kxvisa/sem.h"
#include "lifetime/state.h"
#include "platform/os.h"

namespace kxvisa::events {
namespace {

// ---- 1. Event lock, thread identity, busy ----------------------------------

// The calling thread's identity (visaThreadGetID's value, kept per thread).
uint32_t ThisThread() { return os::CurrentThreadId(); }

// Takes the session's event lock unless the caller holds it (eventLockHeld).
// *flag follows visaSemAcquire: 1 when this call took the lock.
ViStatus TakeEventLock(kxvisaSessionIO *session, ViBoolean *flag) {
  *flag = VI_FALSE;
  if (session->eventLockHeld) return VI_SUCCESS;
  return visaSemAcquire(session->eventSem, lib::SemTimeout(), flag);
}

void ReleaseEventLock(kxvisaSessionIO *session, ViBoolean *flag) {
  if (*flag) visaSemRelease(session->eventSem, flag);
}

// busy is changed under the event lock, except by a loop that could not take
// the lock back while the library unloads; atomic access keeps both sound.
std::atomic_ref<ViUInt32> Busy(kxvisaSessionIO *session, unsigned index) {
  return std::atomic_ref<ViUInt32>(session->dispatch[index].busy);
}

void DropBusy(kxvisaSessionIO *session, unsigned index) {
  auto busy = Busy(session, index);
  ViUInt32 value = busy.load();
  while (value > 0 && !busy.compare_exchange_weak(value, value - 1)) {
  }
}

bool Alive(const kxvisaSessionIO *session) { return session->header.tag == KXVISA_OBJECT_TAG; }

// Position of eventType among the session's supported types, or -1.
int FindEventIndex(const kxvisaSessionIO *session, ViEventType eventType) {
  unsigned count = session->eventTypeCount;
  if (count > KXVISA_MAX_EVENT_TYPES) count = KXVISA_MAX_EVENT_TYPES;
  for (unsigned i = 0; i < count; ++i) {
    if (session->eventTypes[i] == eventType) return int(i);
  }
  return -1;
}

// ---- 2. Provided nodes -----------------------------------------------------
//
// The table operations hand out an allocated node again as long as it is not
// raised, so that a raiser who gave up does not lose the node for good. Two
// threads that create events of one type at the same time would then share
// one node and one of the events would be lost. visaCreateEvent therefore
// records, for every node it provides, the thread it went to, until the node
// is raised: an allocated node is provided again only to that thread (which
// is evidently not filling it any more) or when it has no record.
//
// The records live in a small open-addressed table of the process. Every
// record of a node is made, read and dropped under the event lock of the
// node's session; slots are claimed with compare-and-swap because sessions
// share the table. A full neighbourhood leaves a node unrecorded, which only
// falls back to providing it again.

struct ProvidedRecord {
  std::atomic<uintptr_t> node{0};
  std::atomic<uint32_t> thread{0};
};

constexpr unsigned kRecordSlots = 256;
constexpr unsigned kProbe = 16;
ProvidedRecord g_provided[kRecordSlots];

unsigned Home(uintptr_t node) { return unsigned((uint64_t(node) >> 3) * 0x9E3779B97F4A7C15ull >> 56); }

// The record of node: its home slot first (where a record lands unless the
// slot is taken), then the rest of its neighbourhood.
ProvidedRecord *FindRecord(uintptr_t node) {
  unsigned home = Home(node);
  for (unsigned k = 0; k < kProbe; ++k) {
    ProvidedRecord &r = g_provided[(home + k) % kRecordSlots];
    if (r.node.load(std::memory_order_acquire) == node) return &r;
  }
  return nullptr;
}

// A record in the home slot shadows an older one further on, which can only
// be left from a node that was given up unraised; at worst that node is then
// not handed to another thread again.
void RecordProvided(const kxvisaEventNode *node, uint32_t thread) {
  uintptr_t key = reinterpret_cast<uintptr_t>(node);
  unsigned home = Home(key);
  ProvidedRecord *r = &g_provided[home];
  uintptr_t seen = r->node.load(std::memory_order_acquire);
  if (seen != key && !(seen == 0 && r->node.compare_exchange_strong(seen, key, std::memory_order_acq_rel))) {
    r = FindRecord(key);
    for (unsigned k = 1; !r && k < kProbe; ++k) {
      ProvidedRecord &slot = g_provided[(home + k) % kRecordSlots];
      uintptr_t empty = 0;
      if (slot.node.load(std::memory_order_relaxed) == 0 &&
          slot.node.compare_exchange_strong(empty, key, std::memory_order_acq_rel))
        r = &slot;
    }
    if (!r) return;  // neighbourhood full: the node stays unrecorded
  }
  r->thread.store(thread, std::memory_order_relaxed);
}

void DropProvided(const kxvisaEventNode *node) {
  if (ProvidedRecord *r = FindRecord(reinterpret_cast<uintptr_t>(node))) {
    r->thread.store(0, std::memory_order_relaxed);
    r->node.store(0, std::memory_order_release);
  }
}

// A state that no table operation looks for, held for the instant in which
// nodes being filled by other threads are hidden from kxvisaInsertNodeAtEnd.
constexpr ViUInt16 kNodeHidden = 0xFFFF;

// Walks the in-use list from the oldest node. Tables are memory that callers
// write too, so the walk is bounded by the capacity and checks each index.
class InUse {
 public:
  explicit InUse(kxvisaEventTable *table) : table_(table), index_(table->head) {}
  kxvisaEventNode *Next() {
    if (index_ == 0 || index_ > table_->capacity || steps_++ >= table_->capacity) return nullptr;
    kxvisaEventNode *node = KXVISA_EVENT_NODE(table_, index_);
    index_ = node->next;
    return node;
  }

 private:
  kxvisaEventTable *table_;
  unsigned index_;
  unsigned steps_ = 0;
};

// Provides a node of table for a new event (event lock held): an allocated
// node that no other thread is filling, else a free one.
ViStatus ProvideNode(kxvisaEventTable *table, kxvisaEventNode **out) {
  if (!table) return VI_ERROR_ALLOC;
  const uint32_t me = ThisThread();
  bool othersFilling = false;
  for (InUse it(table); kxvisaEventNode *node = it.Next();) {
    if (node->state != KXVISA_NODE_ALLOCATED) continue;
    uint32_t owner = ProvidedTo(node);
    if (owner == 0 || owner == me) {
      RecordProvided(node, me);
      *out = node;
      return VI_SUCCESS;
    }
    othersFilling = true;
  }
  // kxvisaInsertNodeAtEnd would hand out the allocated node again: hide the
  // nodes that other threads are filling from it for the call.
  if (othersFilling) {
    for (InUse it(table); kxvisaEventNode *node = it.Next();) {
      if (node->state == KXVISA_NODE_ALLOCATED) node->state = kNodeHidden;
    }
  }
  ViStatus status = kxvisaInsertNodeAtEnd(table, out);
  if (othersFilling) {
    for (InUse it(table); kxvisaEventNode *node = it.Next();) {
      if (node->state == kNodeHidden) node->state = KXVISA_NODE_ALLOCATED;
    }
  }
  if (status == VI_SUCCESS && *out) RecordProvided(*out, me);
  return status;
}

// ---- 3. Handler frames -----------------------------------------------------
//
// A handler may close its own session. The library reads the session's tag
// after every handler call, so the session object must outlive the call: a
// closer frees it through kxvisaFreeIoSession, which, inside a handler call
// of that session on the calling thread, only marks it dead (tag and kind 0)
// and leaves the free to the outermost such call, which frees it once the
// handler has returned.

struct HandlerFrame {
  kxvisaSessionIO *session;
  HandlerFrame *outer;
  bool freeOnReturn;
};

thread_local HandlerFrame *t_frames = nullptr;

class HandlerCall {
 public:
  explicit HandlerCall(kxvisaSessionIO *session) : frame_{session, t_frames, false} { t_frames = &frame_; }
  ~HandlerCall() {
    t_frames = frame_.outer;
    if (frame_.freeOnReturn) kxvisaFreeObject(KXVISA_KIND_SESSION_IO, frame_.session, frame_.session->handle);
  }
  HandlerCall(const HandlerCall &) = delete;
  HandlerCall &operator=(const HandlerCall &) = delete;
  bool freesOnReturn() const { return frame_.freeOnReturn; }

 private:
  HandlerFrame frame_;
};

// Calls one handler with no lock of the library's own held; false when the
// session was closed during the call (its memory may be gone then). The tag
// is read before the call's frame ends, while the memory surely exists.
bool CallHandler(kxvisaSessionIO *session, ViHndlr handler, ViSession vi, ViEventType type, ViEvent context,
                 ViAddr userHandle, ViStatus *status) {
  HandlerCall call(session);
  *status = handler(vi, type, context, userHandle);
  return !call.freesOnReturn() && Alive(session);
}

// ---- 4. Delivery -----------------------------------------------------------

enum class Delivery { kDone, kSessionGone, kTableGone, kLockLost };

// Calls the handlers of index for node, newest position first. Entered with
// the event lock held as *flag says (or eventLockHeld); releases it around
// every call and takes it back afterwards. The handler pair is read under
// the lock, since handlers may be installed and removed meanwhile.
Delivery Deliver(kxvisaSessionIO *session, unsigned index, kxvisaEventTable *table, kxvisaEventNode *node,
                 ViBoolean *flag) {
  kxvisaDispatch &d = session->dispatch[index];
  const bool handlerTable = session->handlerQueue[index] == table;
  node->state = KXVISA_NODE_DELIVERED;
  d.dispatchThread = ThisThread();
  for (int j = int(session->handlerCount[index]) - 1; j >= 0; --j) {
    // A position at or beyond the current count no longer exists: handlers
    // were removed during an earlier call.
    kxvisaHandlerPair *pairs = session->handlerList[index];
    if (!pairs || j >= session->handlerCount[index]) break;
    kxvisaHandlerPair pair = pairs[j];
    if (!pair.handler) continue;
    d.currentHandler = pair.handler;
    d.currentUserHandle = pair.userHandle;
    const ViSession vi = session->handle;
    const ViEventType type = table->eventType;
    const ViEvent context = node->selfHandle;

    const bool released = *flag != 0;
    ReleaseEventLock(session, flag);
    ViStatus status = VI_SUCCESS;
    if (!CallHandler(session, pair.handler, vi, type, context, pair.userHandle, &status)) {
      return Delivery::kSessionGone;
    }
    if (released && visaSemAcquire(session->eventSem, lib::SemTimeout(), flag) != VI_SUCCESS) {
      d.currentHandler = nullptr;
      d.currentUserHandle = nullptr;
      return Delivery::kLockLost;
    }
    d.currentHandler = nullptr;
    d.currentUserHandle = nullptr;
    // The table may have been freed (mechanism disabled): its nodes are gone.
    if (handlerTable && session->handlerQueue[index] != table) return Delivery::kTableGone;
    // A node that left the delivered state was closed by a handler; it may
    // already carry another event, which must not see the remaining handlers.
    if (node->state != KXVISA_NODE_DELIVERED) break;
    if (status == VI_SUCCESS_NCHAIN) break;
  }
  return Delivery::kDone;
}

ViStatus InvokeHandlerLoop(kxvisaSessionIO *session, unsigned index, ViBoolean *flag) {
  if (Busy(session, index).fetch_add(1) == 0) {
    while (session->eventMech[index] & VI_HNDLR) {
      kxvisaEventTable *table = session->handlerQueue[index];
      kxvisaEventNode *node = nullptr;
      if (!table || kxvisaReadNodeAtStart(table, &node) != VI_SUCCESS || !node) break;
      Delivery outcome = Deliver(session, index, table, node, flag);
      if (outcome == Delivery::kSessionGone) return VI_ERROR_INV_OBJECT;
      if (outcome == Delivery::kLockLost) {
        DropBusy(session, index);
        return VI_ERROR_TMO;
      }
      if (outcome == Delivery::kTableGone) continue;
      // Only a node still delivered is this event's: a closed node may
      // already hold a newer event.
      if (node->state == KXVISA_NODE_DELIVERED) kxvisaDeleteNode(table, node);
    }
  }
  DropBusy(session, index);
  return VI_SUCCESS;
}

// A node argument of visaRaiseEvent: tagged and in a table of the session.
bool NodeOfSession(const kxvisaEventNode *node, const kxvisaSessionIO *session) {
  return node->tag == KXVISA_OBJECT_TAG && node->table && node->table->session == session;
}

}  // namespace

uint32_t ProvidedTo(const kxvisaEventNode *node) {
  ProvidedRecord *r = FindRecord(reinterpret_cast<uintptr_t>(node));
  return r ? r->thread.load(std::memory_order_relaxed) : 0;
}

}  // namespace kxvisa::events

// ---- 5. Exports ------------------------------------------------------------

using namespace kxvisa::events;

extern "C" {

KXVISA_EXPORT ViStatus visaSupportEvents(kxvisaSessionIO *session, ViUInt16 count, const ViEventType *types,
                                         kxvisaVectorTable *eventVectorTable) {
  if (!session || !Alive(session)) return VI_ERROR_INV_OBJECT;
  if (!types) return VI_ERROR_USER_BUF;
  unsigned present = session->eventTypeCount;
  if (present > KXVISA_MAX_EVENT_TYPES || unsigned(count) + present > KXVISA_MAX_EVENT_TYPES) return VI_ERROR_ALLOC;
  if (eventVectorTable && session->eventVectorTable && session->eventVectorTable != eventVectorTable) {
    return VI_ERROR_ALLOC;
  }
  for (unsigned k = 0; k < count; ++k) {
    if (FindEventIndex(session, types[k]) >= 0) continue;
    session->eventTypes[session->eventTypeCount] = types[k];
    session->eventTypeCount = ViUInt16(session->eventTypeCount + 1);
  }
  if (eventVectorTable) session->eventVectorTable = eventVectorTable;
  return VI_SUCCESS;
}

KXVISA_EXPORT ViStatus visaGetEventMech(kxvisaSessionIO *session, ViEventType eventType, ViEventMech *mechOut) {
  if (!session || !Alive(session)) return VI_ERROR_INV_OBJECT;
  if (!mechOut) return VI_ERROR_USER_BUF;
  // Taken even when eventLockHeld: the reader may be another thread.
  ViBoolean flag = VI_FALSE;
  ViStatus status = visaSemAcquire(session->eventSem, kxvisa::lib::SemTimeout(), &flag);
  if (status != VI_SUCCESS) return status;
  ViEventMech mech = 0;
  if (eventType == VI_ALL_ENABLED_EVENTS) {
    unsigned count = session->eventTypeCount;
    for (unsigned i = 0; i < count && i < KXVISA_MAX_EVENT_TYPES; ++i) mech = ViEventMech(mech | session->eventMech[i]);
  } else {
    int index = FindEventIndex(session, eventType);
    if (index < 0) {
      status = VI_ERROR_INV_EVENT;
    } else {
      mech = session->eventMech[index];
    }
  }
  visaSemRelease(session->eventSem, &flag);
  *mechOut = mech;
  return status;
}

KXVISA_EXPORT ViStatus visaGetEventHandlers(kxvisaSessionIO *session, ViEventType eventType, ViUInt16 arraySize,
                                            ViUInt16 *countOut, ViHndlr *handlers, ViAddr *userHandles) {
  if (!session || !Alive(session)) return VI_ERROR_INV_OBJECT;
  if (!countOut || (!handlers != !userHandles)) return VI_ERROR_USER_BUF;
  ViBoolean flag = VI_FALSE;
  ViStatus status = visaSemAcquire(session->eventSem, kxvisa::lib::SemTimeout(), &flag);
  if (status != VI_SUCCESS) return status;
  int index = FindEventIndex(session, eventType);
  if (index < 0) {
    status = VI_ERROR_INV_EVENT;
  } else {
    ViInt16 count = session->handlerCount[index];
    const kxvisaHandlerPair *pairs = session->handlerList[index];
    if (count < 0 || !pairs) count = 0;
    *countOut = ViUInt16(count);
    if (handlers) {
      if (arraySize < ViUInt16(count)) {
        status = VI_ERROR_ALLOC;
      } else {
        for (ViInt16 j = 0; j < count; ++j) {
          handlers[j] = pairs[j].handler;
          userHandles[j] = pairs[j].userHandle;
        }
      }
    }
  }
  visaSemRelease(session->eventSem, &flag);
  return status;
}

KXVISA_EXPORT ViStatus visaCreateEvent(ViSession vi, ViEventType eventType, kxvisaEventNode **queueNodeOut,
                                       kxvisaEventNode **handlerNodeOut) {
  kxvisaSessionIO *session = kxvisaValidateIoSession(vi, 0);
  if (!session) return VI_ERROR_INV_OBJECT;
  if (!queueNodeOut || !handlerNodeOut) return VI_ERROR_USER_BUF;
  if (session->closing) return VI_ERROR_ALLOC;
  *queueNodeOut = nullptr;
  *handlerNodeOut = nullptr;
  int index = FindEventIndex(session, eventType);
  if (index < 0) return VI_ERROR_INV_EVENT;

  ViBoolean flag;
  ViStatus status = TakeEventLock(session, &flag);
  if (status != VI_SUCCESS) return status;
  ViUInt16 mech = session->eventMech[index];
  if (mech == 0) {
    status = VI_ERROR_NENABLED;
  } else {
    if (mech & VI_QUEUE) status = ProvideNode(session->eventQueue[index], queueNodeOut);
    if (status == VI_SUCCESS && (mech & (VI_HNDLR | VI_SUSPEND_HNDLR))) {
      status = ProvideNode(session->handlerQueue[index], handlerNodeOut);
    }
  }
  ReleaseEventLock(session, &flag);
  return status;
}

KXVISA_EXPORT ViStatus visaRaiseEvent(kxvisaSessionIO *session, kxvisaEventNode *queueNode,
                                      kxvisaEventNode *handlerNode) {
  if (!session || !Alive(session)) return VI_ERROR_INV_OBJECT;
  if (!queueNode && !handlerNode) return VI_ERROR_INV_PARAMETER;
  if ((queueNode && !NodeOfSession(queueNode, session)) || (handlerNode && !NodeOfSession(handlerNode, session))) {
    return VI_ERROR_INV_PARAMETER;
  }
  if (session->closing) return VI_ERROR_ALLOC;

  ViBoolean flag;
  ViStatus status = TakeEventLock(session, &flag);
  if (status != VI_SUCCESS) return status;
  // Only a node that is still being filled in can be raised: raising a free
  // node would put a free node into delivery, raising a delivered one would
  // deliver it twice.
  if ((queueNode && queueNode->state != KXVISA_NODE_ALLOCATED) || (handlerNode && handlerNode->state != KXVISA_NODE_ALLOCATED)) {
    ReleaseEventLock(session, &flag);
    return VI_ERROR_INV_PARAMETER;
  }
  if (queueNode) {
    queueNode->state = KXVISA_NODE_RAISED;
    queueNode->table->raisedCount = ViUInt16(queueNode->table->raisedCount + 1);
    DropProvided(queueNode);
  }
  if (handlerNode) {
    handlerNode->state = KXVISA_NODE_RAISED;
    DropProvided(handlerNode);
  }
  kxvisaEventTable *table = handlerNode ? handlerNode->table : queueNode->table;
  if (table->eventType == VI_EVENT_IO_COMPLETION) {
    // The asynchronous operation ends here: its gate admission, held since it
    // started, ends with it.
    visaExitLockOper(session, 1);
    session->asyncJobId = 0;
  }
  if (handlerNode) {
    unsigned index = handlerNode->table->eventIndex;
    if (index < KXVISA_MAX_EVENT_TYPES && (session->eventMech[index] & VI_HNDLR)) {
      if (InvokeHandlerLoop(session, index, &flag) == VI_ERROR_INV_OBJECT) return VI_ERROR_INV_OBJECT;
    }
  }
  ReleaseEventLock(session, &flag);
  return VI_SUCCESS;
}

KXVISA_EXPORT ViStatus kxvisaInvokeHandlerLoop(kxvisaSessionIO *session, ViUInt16 eventIndex, ViBoolean *semFlag) {
  if (!session) return VI_ERROR_INV_OBJECT;
  if (eventIndex >= KXVISA_MAX_EVENT_TYPES) return VI_ERROR_INV_EVENT;
  if (!semFlag) {
    // Without the flag the lock could not be given up around handler calls;
    // only a caller that holds it through eventLockHeld may omit it.
    if (!session->eventLockHeld) return VI_ERROR_USER_BUF;
    ViBoolean none = VI_FALSE;
    return InvokeHandlerLoop(session, eventIndex, &none);
  }
  if (session->eventLockHeld) {
    ViBoolean none = VI_FALSE;
    return InvokeHandlerLoop(session, eventIndex, &none);
  }
  return InvokeHandlerLoop(session, eventIndex, semFlag);
}

KXVISA_EXPORT void kxvisaInvokeHandler(kxvisaSessionIO *session, ViUInt16 eventIndex, kxvisaEventNode *node) {
  if (!session || !node || eventIndex >= KXVISA_MAX_EVENT_TYPES || node->tag != KXVISA_OBJECT_TAG) return;
  kxvisaEventTable *table = node->table;
  if (!table) return;
  ViBoolean flag;
  if (TakeEventLock(session, &flag) != VI_SUCCESS) return;
  Delivery outcome = Deliver(session, eventIndex, table, node, &flag);
  if (outcome == Delivery::kSessionGone || outcome == Delivery::kLockLost) return;
  ReleaseEventLock(session, &flag);
}

KXVISA_EXPORT ViStatus kxvisaFreeIoSession(kxvisaSessionIO *session) {
  if (!session) return VI_WARN_NULL_OBJECT;
  HandlerFrame *outermost = nullptr;
  for (HandlerFrame *f = t_frames; f; f = f->outer) {
    if (f->session == session) outermost = f;
  }
  if (!outermost) return kxvisaFreeObject(KXVISA_KIND_SESSION_IO, session, session->handle);
  session->header.tag = 0;
  session->header.kind = 0;
  outermost->freeOnReturn = true;
  return VI_SUCCESS;
}

}  // extern "C"
