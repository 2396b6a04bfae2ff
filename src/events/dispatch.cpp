// SPDX-License-Identifier: MIT
// Event support, handler dispatch and raising.
//
//   1. The event lock (a session's eventSem, or the caller's when
//      eventLockHeld), thread identity and the busy counter.
//   2. Provided nodes: which thread each node that visaCreateEvent handed
//      out and that is not raised yet belongs to (its mark).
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
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "events/dispatch.h"
#include "events/queue_internal.h"
#include "events/wait_internal.h"
#include "kxvisa/lock.h"
#include "kxvisa/platform.h"
#include "kxvisa/sem.h"
#include "section/state.h"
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
// marks every node it provides with the thread it went to (the node's mark,
// queue_internal.h), and provides an allocated node again only to that
// thread (which is evidently not filling it any more), or when the thread
// has ended or the node has no mark. A mark is a thread stamp, which never
// names another thread once its own has ended; it lives with its node in
// the table, is set whenever the node is allocated (and counts only while
// it is), and goes with the table.

// Provides a node of table for a new event (event lock held): an allocated
// node that no running thread but this one was given, else a free one.
ViStatus ProvideNode(kxvisaEventTable *table, kxvisaEventNode **out) {
  if (!table) return VI_ERROR_ALLOC;
  // A table that kxvisaCreateQueue did not make has no marks: the table's
  // own rule alone.
  if (!HasMarks(table) || table->capacity == 0) return kxvisaInsertNodeAtEnd(table, out);
  const os::ThreadStamp me = os::CurrentThreadStamp();
  // Mostly no node is allocated: the previous event of the table was
  // raised, and the index says so without a search.
  if (!NoneAllocated(table)) {
    for (AllocatedNodes it(table); kxvisaEventNode *node = it.Next();) {
      os::ThreadStamp *mark = MarkOf(table, node);
      if (*mark == me || !os::ThreadStampRunning(*mark)) {
        *mark = me;
        *out = node;
        return VI_SUCCESS;
      }
    }
  }
  return TakeFreeNode(table, out, me);
}

// A node of the session is raised: it is no longer being filled in.
void Raise(kxvisaEventNode *node) {
  node->state = KXVISA_NODE_RAISED;
  EndAllocation(node->table, node);
}

// ---- 3. Handler frames -----------------------------------------------------
//
// A handler may close its own session, and another thread may close it while
// a handler runs. Every handler call is a frame, in this thread's chain of
// frames and published to closers, from before the event lock is let go for
// the call until the dispatcher has taken it back (or decided to leave the
// session alone). When the handler returns, a dispatcher whose session was
// closed (tag gone) or is closing touches nothing of it again; otherwise it
// takes the event lock back and looks once more, under the lock, whether the
// session began closing.
//
// kxvisaFreeIoSession waits until no frame of the session runs on another
// thread; inside a handler call of that session on the calling thread it
// only marks the session dead (tag and kind 0) and leaves the free to the
// outermost such call of this thread, which frees it once its handler has
// returned. While a frame runs, only its own thread writes its session's tag
// and its freeOnReturn mark (the closers of other threads wait), so the
// dispatcher reads both without a lock.
//
// Publication. A thread publishes its frames in a record of its own, one of
// kRecords in static storage, claimed at its first handler call (a record
// whose owner has ended is claimed again): the sessions of its innermost
// kRecordDepth frames, and their number. Only the owner writes its record,
// with plain stores, and it does so holding the session's event lock, which
// a closer takes after marking the session closing; so a closer sees every
// frame that began before it, and no frame of a closing session begins
// after (the dispatcher looks at the closing mark when it takes the lock
// back). A frame that finds no record, or lies deeper than the record
// holds, is listed in g_frames under g_framesMu instead. Closers wait on
// FrameEnded under g_framesMu, counted in g_closersWaiting; a frame's end
// that sees a closer waiting wakes them, and a waiting closer also looks
// again every millisecond, for an end that did not see it yet.

struct HandlerFrame {
  kxvisaSessionIO *session;
  HandlerFrame *outer;  // this thread's enclosing frame
  bool freeOnReturn;
  uint32_t thread;            // listed frames: the thread they run on
  HandlerFrame *prev, *next;  // listed frames: g_frames
};

constexpr unsigned kRecords = 128;
constexpr unsigned kRecordDepth = 8;

struct FrameRecord {
  std::atomic<uint64_t> owner{0};  // the owner's thread stamp, 0 for none
  std::atomic<unsigned> depth{0};  // frames published in sessions
  std::atomic<kxvisaSessionIO *> sessions[kRecordDepth] = {};
};

FrameRecord g_records[kRecords];
// This thread's frames (innermost first) and record, in one thread-local
// block. noRecord: none could be had, every frame is listed.
struct ThreadFrames {
  HandlerFrame *frames = nullptr;
  FrameRecord *record = nullptr;
  uint64_t owner = 0;  // the stamp the record was claimed with
  bool noRecord = false;
};
thread_local ThreadFrames t_this;
std::mutex g_framesMu;
HandlerFrame *g_frames = nullptr;  // guarded by g_framesMu
std::atomic<unsigned> g_closersWaiting{0};
// Never destroyed: a thread may still leave a frame while the process exits.
std::condition_variable &FrameEnded() {
  static auto *cv = new std::condition_variable;
  return *cv;
}

uint64_t Packed(os::ThreadStamp s) { return uint64_t(s.slot) << 32 | s.generation; }
bool OwnerRunning(uint64_t owner) {
  return owner != 0 && os::ThreadStampRunning({uint32_t(owner >> 32), uint32_t(owner)});
}

// This thread's record, claimed on first use; null when none can be had.
// The record is this thread's as long as its stamp is: a thread whose stamp
// was handed back (its end has begun) claims another one.
FrameRecord *Record(ThreadFrames &t) {
  const uint64_t me = Packed(os::CurrentThreadStamp());
  if (t.record && t.owner == me) [[likely]]
    return t.record;
  if (t.noRecord) return nullptr;
  t.record = nullptr;
  if (me != 0) {
    for (FrameRecord &r : g_records) {
      uint64_t owner = r.owner.load(std::memory_order_acquire);
      if (OwnerRunning(owner) || !r.owner.compare_exchange_strong(owner, me)) continue;
      // An owner that ended left no frame running; start empty.
      r.depth.store(0, std::memory_order_release);
      t.owner = me;
      return t.record = &r;
    }
  }
  t.noRecord = true;
  return nullptr;
}

// Whether a frame of session runs on a thread other than this one.
// g_framesMu held.
bool ForeignFrame(const kxvisaSessionIO *session, uint32_t me) {
  for (HandlerFrame *f = g_frames; f; f = f->next)
    if (f->session == session && f->thread != me) return true;
  for (FrameRecord &r : g_records) {
    if (&r == t_this.record) continue;
    const unsigned depth = r.depth.load(std::memory_order_acquire);
    for (unsigned i = 0; i < depth && i < kRecordDepth; ++i)
      if (r.sessions[i].load(std::memory_order_acquire) == session &&
          OwnerRunning(r.owner.load(std::memory_order_acquire)))
        return true;
  }
  return false;
}

bool Closing(kxvisaSessionIO *session) { return std::atomic_ref<ViUInt16>(session->closing).load() != 0; }

class HandlerCall {
 public:
  explicit HandlerCall(kxvisaSessionIO *session) : HandlerCall(session, t_this) {}
  HandlerCall(kxvisaSessionIO *session, ThreadFrames &t)
      : frame_{session, t.frames, false, 0, nullptr, nullptr}, record_(Record(t)) {
    const unsigned depth = record_ ? record_->depth.load(std::memory_order_relaxed) : kRecordDepth;
    if (depth < kRecordDepth) {
      record_->sessions[depth].store(session, std::memory_order_relaxed);
      record_->depth.store(depth + 1, std::memory_order_release);
    } else {
      record_ = nullptr;
      frame_.thread = ThisThread();
      std::lock_guard<std::mutex> lock(g_framesMu);
      frame_.next = g_frames;
      if (g_frames) g_frames->prev = &frame_;
      g_frames = &frame_;
    }
    t.frames = &frame_;
  }
  ~HandlerCall() {
    t_this.frames = frame_.outer;
    kxvisaSessionIO *session = frame_.session;
    const bool freeNow = frame_.freeOnReturn;
    // The last use of the session by this frame: a closer may free it from
    // now on.
    if (record_) {
      const unsigned depth = record_->depth.load(std::memory_order_relaxed) - 1;
      record_->depth.store(depth, std::memory_order_release);
      record_->sessions[depth].store(nullptr, std::memory_order_release);
    } else {
      std::lock_guard<std::mutex> lock(g_framesMu);
      (frame_.prev ? frame_.prev->next : g_frames) = frame_.next;
      if (frame_.next) frame_.next->prev = frame_.prev;
    }
    if (g_closersWaiting.load(std::memory_order_relaxed) != 0) {
      { std::lock_guard<std::mutex> lock(g_framesMu); }
      FrameEnded().notify_all();
    }
    if (freeNow) kxvisaFreeObject(KXVISA_KIND_SESSION_IO, session, session->handle);
  }
  HandlerCall(const HandlerCall &) = delete;
  HandlerCall &operator=(const HandlerCall &) = delete;
  // Whether the session was closed during the call, or is being closed.
  bool SessionGoing() const {
    return frame_.freeOnReturn || !Alive(frame_.session) || Closing(frame_.session);
  }

 private:
  HandlerFrame frame_;
  FrameRecord *record_;
};

enum class Back { kOk, kSessionGone, kLockLost };

// Calls one handler with the event lock let go (as *flag says) and takes it
// back. kSessionGone: the session was closed or began closing, and the lock
// is not held; the session may be gone and must not be touched again.
Back CallHandler(kxvisaSessionIO *session, ViHndlr handler, ViSession vi, ViEventType type, ViEvent context,
                 ViAddr userHandle, ViBoolean *flag, ViStatus *status) {
  HandlerCall call(session);
  const bool released = *flag != 0;
  ReleaseEventLock(session, flag);
  *status = handler(vi, type, context, userHandle);
  if (call.SessionGoing()) return Back::kSessionGone;
  if (released && visaSemAcquire(session->eventSem, lib::SemTimeout(), flag) != VI_SUCCESS) return Back::kLockLost;
  if (Closing(session)) {
    ReleaseEventLock(session, flag);
    return Back::kSessionGone;
  }
  return Back::kOk;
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

    ViStatus status = VI_SUCCESS;
    Back back = CallHandler(session, pair.handler, vi, type, context, pair.userHandle, flag, &status);
    if (back == Back::kSessionGone) return Delivery::kSessionGone;
    if (back == Back::kLockLost) {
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

bool ProvidedToRunningThread(kxvisaEventNode *node) {
  const os::ThreadStamp *mark = MarkOf(node->table, node);
  return mark && node->state == KXVISA_NODE_ALLOCATED && os::ThreadStampRunning(*mark);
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
  if (Closing(session)) return VI_ERROR_ALLOC;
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
  if (Closing(session)) return VI_ERROR_ALLOC;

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
    Raise(queueNode);
    queueNode->table->raisedCount = ViUInt16(queueNode->table->raisedCount + 1);
    QueueRaised(session);
  }
  if (handlerNode) Raise(handlerNode);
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
  {
    std::unique_lock<std::mutex> lock(g_framesMu);
    const uint32_t me = ThisThread();
    while (ForeignFrame(session, me)) {
      g_closersWaiting.fetch_add(1);
      FrameEnded().wait_for(lock, std::chrono::milliseconds(1));
      g_closersWaiting.fetch_sub(1);
    }
  }
  HandlerFrame *outermost = nullptr;
  for (HandlerFrame *f = t_this.frames; f; f = f->outer) {
    if (f->session == session) outermost = f;
  }
  if (!outermost) return kxvisaFreeObject(KXVISA_KIND_SESSION_IO, session, session->handle);
  session->header.tag = 0;
  session->header.kind = 0;
  outermost->freeOnReturn = true;
  return VI_SUCCESS;
}

}  // extern "C"
