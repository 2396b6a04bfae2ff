// SPDX-License-Identifier: MIT
// The asynchronous worker thread of a session.
//
//   1. Completion helpers shared with the emulations (async_internal.h).
//   2. The control block: what a worker and its session share, and the
//      phases that say when the worker may be cut off.
//   3. Carrying out a job: read, write, the chunked move.
//   4. The thread procedure.
//   5. Exports: kxvisaAsyncThreadQueue, kxvisaAsyncThreadCleanup.
//
// Locks: the ViSessionIO list lock guards the creation of a worker and
// every change of asyncJob by a queuing thread; a worker's control mutex
// (Worker::m) guards its phase and cut-off mark and is taken inside the
// list lock, never the other way round, and is never held while waiting
// for a semaphore or calling out. The worker clears asyncJob holding
// asyncSem (nobody queues while asyncJob is set).
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>

#include "events/async_internal.h"
#include "events/queue_internal.h"
#include "kxvisa/lock.h"
#include "kxvisa/platform.h"
#include "kxvisa/registry.h"
#include "kxvisa/sem.h"
#include "section/state.h"
#include "platform/os.h"
#include "platform/thread.h"
#include "sem/tables.h"

namespace kxvisa::async {

// ---- 1. Completion helpers -----------------------------------------------------

uint32_t MinAsyncCount() {
  // The services block's header: attach count (16 bits), 16 reserved bits,
  // then "MinAsyncCount", little-endian 32 bits.
  const uint8_t *block = lib::ServicesBlock();
  if (!block) return 512;
  return uint32_t(block[4]) | uint32_t(block[5]) << 8 | uint32_t(block[6]) << 16 | uint32_t(block[7]) << 24;
}

void FillNodes(kxvisaEventNode *queueNode, kxvisaEventNode *handlerNode, ViAttrState buffer, uint64_t retCount,
               ViJobId jobId, ViStatus status) {
  for (kxvisaEventNode *n : {queueNode, handlerNode}) {
    if (!n) continue;
    n->retCountLow = ViUInt32(retCount);
    n->retCountHigh = ViUInt32(retCount >> 32);
    n->buffer = buffer;
    n->status = status;
    n->jobId = jobId;
  }
}

namespace {

class EventLock {
 public:
  explicit EventLock(kxvisaSessionIO *s) : s_(s) {
    ok_ = s->eventLockHeld || visaSemAcquire(s->eventSem, lib::SemTimeout(), &flag_) == VI_SUCCESS;
  }
  ~EventLock() {
    if (flag_) visaSemRelease(s_->eventSem, &flag_);
  }
  EventLock(const EventLock &) = delete;
  EventLock &operator=(const EventLock &) = delete;
  bool ok() const { return ok_; }

 private:
  kxvisaSessionIO *s_;
  ViBoolean flag_ = VI_FALSE;
  bool ok_;
};

}  // namespace

bool SetParked(kxvisaSessionIO *session, kxvisaEventNode *queueNode, kxvisaEventNode *handlerNode, bool park) {
  EventLock lock(session);
  if (!lock.ok()) return false;
  const ViUInt16 from = park ? KXVISA_NODE_ALLOCATED : kNodeParked;
  const ViUInt16 to = park ? kNodeParked : KXVISA_NODE_ALLOCATED;
  for (kxvisaEventNode *n : {queueNode, handlerNode}) {
    if (!n || n->state != from) continue;
    n->state = to;
    // The thread that takes a node out of the parked state raises it; the
    // thread it was provided to may have ended meanwhile, which would let
    // the node go to another event.
    if (!park)
      if (os::ThreadStamp *mark = events::MarkOf(n->table, n)) *mark = os::CurrentThreadStamp();
  }
  return true;
}

void ReleaseNodes(kxvisaSessionIO *session, kxvisaEventNode *queueNode, kxvisaEventNode *handlerNode) {
  if (!queueNode && !handlerNode) return;
  EventLock lock(session);
  if (!lock.ok()) return;
  for (kxvisaEventNode *n : {queueNode, handlerNode}) {
    if (!n) continue;
    if (n->state == kNodeParked) n->state = KXVISA_NODE_ALLOCATED;
    // No job identity: the node ends without a call to the passport's
    // close, as this library's own completions do.
    n->jobId = 0;
    kxvisaDeleteNode(n->table, n);
  }
}

ViStatus Complete(kxvisaSessionIO *session, kxvisaEventNode *queueNode, kxvisaEventNode *handlerNode) {
  ViStatus status = VI_ERROR_TMO;
  if (SetParked(session, queueNode, handlerNode, false)) status = visaRaiseEvent(session, queueNode, handlerNode);
  if (status == VI_SUCCESS || status == VI_ERROR_INV_OBJECT) return status;
  ReleaseNodes(session, queueNode, handlerNode);
  visaExitLockOper(session, 1);
  At(session->asyncJobId).store(0);
  return status;
}

// ---- 2. The control block ----------------------------------------------------
//
// The session's asyncThread points to the Worker. It has two references:
// the session's (dropped by whoever forgets the worker, see Forget) and the
// thread's (dropped as the thread ends); a clean-up holds a third while it
// runs. Phases, as the clean-up sees them:
//   kStarting, kReporting   the worker uses the session: wait for it;
//   kTransfer               inside the passport's transfer, with copies of
//                           everything it needs: may be cut off;
//   kIdle                   waiting on asyncSem: may be cut off once it is
//                           woken and has left the wait;
//   kEnded                  touches nothing of the session any more.
// A cut-off worker never reads or writes the session, its nodes or its
// semaphore again; it frees its job record and ends.

namespace {

enum class Phase { kStarting, kTransfer, kReporting, kIdle, kEnded };

std::atomic<unsigned> g_liveWorkers{0};
// Workers cut off inside a transfer whose threads have not ended yet: the
// passport's call may still write into the caller's buffer.
std::atomic<unsigned> g_cutOffInTransfer{0};

struct Worker {
  std::mutex m;
  std::condition_variable changed;
  Phase phase = Phase::kStarting;  // guarded by m
  bool cutOff = false;             // guarded by m
  bool countedCutOff = false;      // guarded by m: counted in g_cutOffInTransfer
  std::atomic<int> refs{2};
  os::Thread *thread = nullptr;
  uint32_t threadId = 0;
  kxvisaSessionIO *session = nullptr;
  kxvisaSemHandle sem = nullptr;
  void *libraryReference = nullptr;
  // Queuing threads between their hand-off and their release of sem.
  std::atomic<int> releasing{0};
};

// Waits until no queuing thread is about to release the worker's semaphore
// (a matter of instructions: the releasers hold no lock of the library).
void Settle(Worker *w) {
  while (w->releasing.load() != 0) os::Sleep(0);
}

void Unref(Worker *w) {
  if (w->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  os::ThreadClose(w->thread);
  delete w;
}

// Moves the worker into phase unless it has been cut off (then false).
bool Enter(Worker *w, Phase phase) {
  std::lock_guard<std::mutex> lock(w->m);
  if (w->cutOff) return false;
  w->phase = phase;
  w->changed.notify_all();
  return true;
}

// The worker decides to end. A job queued meanwhile (the queue looks at the
// phase under the same mutex) keeps it going: false.
bool TryEnd(Worker *w) {
  std::lock_guard<std::mutex> lock(w->m);
  if (!w->cutOff && At(w->session->asyncJob).load()) return false;
  w->phase = Phase::kEnded;
  w->changed.notify_all();
  return true;
}

Worker *WorkerOf(kxvisaSessionIO *s) { return static_cast<Worker *>(At(s->asyncThread).load()); }

// ---- 3. Carrying out a job ---------------------------------------------------

struct Outcome {
  ViStatus status;
  uint64_t count;
};

template <class Proc>
Proc Slot(const kxvisaVectorTable *vt, unsigned slot) {
  return vt ? reinterpret_cast<Proc>(KXVISA_VT_SLOT(vt, slot)) : nullptr;
}

ViUInt32 Increment(ViSession vi, const kxvisaVectorTable *vt, ViUInt16 space, ViAttr attribute) {
  if (space == VI_LOCAL_SPACE) return 1;
  auto get = Slot<kxvisaGetAttributeProc>(vt, kxvisaSlotGetAttribute);
  ViUInt32 value = 1;
  if (!get || get(vi, attribute, &value) < 0) return 1;
  return value;
}

// The move in chunks of 65536 source bytes. The job's offsets advance in
// the record, where callers may watch them.
Outcome Move(ViSession vi, const kxvisaVectorTable *vt, kxvisaAsyncJob *job) {
  if (job->srcWidth == 0 || KXVISA_ASYNC_CHUNK_BYTES % job->srcWidth != 0) return {VI_ERROR_INV_PARAMETER, 0};
  auto move = Slot<kxvisaMoveProc>(vt, kxvisaSlotMove);
  auto moveEx = Slot<kxvisaMoveExProc>(vt, kxvisaSlotMoveEx);
  if (job->extended ? !moveEx : !move) return {VI_ERROR_NSUP_OPER, 0};
  const uint64_t srcStep = uint64_t(Increment(vi, vt, job->srcSpace, VI_ATTR_SRC_INCREMENT)) * KXVISA_ASYNC_CHUNK_BYTES;
  const uint64_t destStep = uint64_t(Increment(vi, vt, job->destSpace, VI_ATTR_DEST_INCREMENT)) * KXVISA_ASYNC_CHUNK_BYTES;
  const ViUInt32 chunk = KXVISA_ASYNC_CHUNK_BYTES / job->srcWidth;
  ViUInt32 remaining = job->count;
  uint64_t moved = 0;
  for (;;) {
    ViUInt32 n = remaining < chunk ? remaining : chunk;
    ViStatus status = job->extended
                          ? moveEx(vi, job->srcSpace, job->srcOffset, job->srcWidth, job->destSpace, job->destOffset,
                                   job->destWidth, n)
                          : move(vi, job->srcSpace, ViBusAddress(job->srcOffset), job->srcWidth, job->destSpace,
                                 ViBusAddress(job->destOffset), job->destWidth, n);
    if (status < 0) return {status, moved};
    moved += n;
    if (remaining <= chunk) return {status, moved};
    if (At(job->abort).load()) return {VI_ERROR_ABORT, moved};
    remaining -= chunk;
    job->srcOffset += srcStep;
    job->destOffset += destStep;
  }
}

Outcome Carry(ViSession vi, const kxvisaVectorTable *vt, ViUInt16 operation, kxvisaAsyncJob *job) {
  ViUInt32 ret = 0;
  switch (operation) {
    case kxvisaOperReadAsync: {
      auto read = Slot<kxvisaReadProc>(vt, kxvisaSlotRead);
      if (!read) return {VI_ERROR_NSUP_OPER, 0};
      ViStatus status = read(vi, reinterpret_cast<ViByte *>(job->buffer), job->count, &ret);
      return {status, ret};
    }
    case kxvisaOperWriteAsync: {
      auto write = Slot<kxvisaWriteProc>(vt, kxvisaSlotWrite);
      if (!write) return {VI_ERROR_NSUP_OPER, 0};
      ViStatus status = write(vi, reinterpret_cast<const ViByte *>(job->buffer), job->count, &ret);
      return {status, ret};
    }
    case kxvisaOperMoveAsync:
    case kxvisaOperMoveAsyncEx:
      return Move(vi, vt, job);
    default:
      return {VI_ERROR_SYSTEM_ERROR, 0};
  }
}

// ---- 4. The thread procedure -------------------------------------------------

// Ends the thread: drops the thread's reference on the control block, then
// the library reference, after the last instruction of this library ran.
[[noreturn]] void End(Worker *w) {
  void *library = w->libraryReference;
  bool counted;
  {
    std::lock_guard<std::mutex> lock(w->m);
    w->phase = Phase::kEnded;
    w->changed.notify_all();
    counted = w->countedCutOff;
  }
  if (counted) g_cutOffInTransfer.fetch_sub(1);
  Unref(w);
  g_liveWorkers.fetch_sub(1);
  os::ThreadExitReleasing(library, 0);
}

uint32_t WorkerMain(void *argument) {
  Worker *w = static_cast<Worker *>(argument);
  kxvisaSessionIO *s = w->session;
  kxvisaAsyncJob *job = nullptr;
  ViSession vi = 0;
  const kxvisaVectorTable *vt = nullptr;
  ViUInt16 operation = 0;
  {
    std::lock_guard<std::mutex> lock(w->m);
    if (!w->cutOff) job = At(s->asyncJob).load();
  }
  while (job) {
    // Everything the transfer needs is copied while the session is ours.
    vi = s->handle;
    vt = s->vectorTable;
    operation = KXVISA_OPER_CODE(At(s->asyncJobId).load());
    if (!Enter(w, Phase::kTransfer)) break;
    Outcome out = Carry(vi, vt, operation, job);
    if (!Enter(w, Phase::kReporting)) break;

    ViBoolean held = VI_FALSE;
    visaSemAcquire(w->sem, lib::SemTimeout(), &held);
    kxvisaEventNode *q = job->queueNode, *h = job->handlerNode;
    FillNodes(q, h, job->buffer, out.count, job->jobId, out.status);
    visaFree(job);
    job = nullptr;
    At(s->asyncJob).store(nullptr);
    // Handlers run here, in this thread; they may queue the next job.
    if (Complete(s, q, h) == VI_ERROR_INV_OBJECT) End(w);
    {
      std::lock_guard<std::mutex> lock(w->m);
      if (w->cutOff) break;  // closed from a handler on this thread
    }

    bool closing = true;
    if (kxvisaSemHandle list = kxvisaGetObjectListMutex(KXVISA_KIND_SESSION_IO)) {
      ViBoolean f = VI_FALSE;
      if (visaSemAcquire(list, lib::SemTimeout(), &f) == VI_SUCCESS) {
        closing = s->closing != 0;
        visaSemRelease(list, &f);
      }
    }
    if (closing) {
      visaSemRelease(w->sem, &held);
      if (TryEnd(w)) break;
    } else {
      if (!Enter(w, Phase::kIdle)) break;
      ViBoolean again = VI_FALSE;
      ViStatus woke = sem::AwaitSignal(w->sem, lib::SemTimeout(), &again);
      if (!Enter(w, Phase::kReporting)) break;
      if (woke == VI_SUCCESS) visaSemRelease(w->sem, &again);
      if (woke != VI_SUCCESS || !At(s->asyncJob).load()) {
        if (TryEnd(w)) break;
      }
    }
    job = At(s->asyncJob).load();
  }
  // A worker cut off inside its transfer still owns its job record.
  if (job) visaFree(job);
  End(w);
}

// Completes a job that cannot be handed to a worker (nothing for a bare
// wake-up).
ViStatus CompleteNow(kxvisaSessionIO *s, kxvisaAsyncJob *job, ViStatus status) {
  if (!job) return VI_SUCCESS;
  kxvisaEventNode *q = job->queueNode, *h = job->handlerNode;
  FillNodes(q, h, job->buffer, 0, job->jobId, status);
  visaFree(job);
  Complete(s, q, h);
  return VI_SUCCESS;
}

// Starts the session's worker for the job just stored in asyncJob. List
// lock held. False when no semaphore or thread could be had.
bool StartWorker(kxvisaSessionIO *s) {
  char name[64];
  snprintf(name, sizeof name, "Session 0x%08lX Async Semaphore", (unsigned long)(uintptr_t)s);
  kxvisaSemHandle sem = nullptr;
  if (visaSemAlloc(name, 0, 0, &sem) != VI_SUCCESS) return false;
  auto *w = new (std::nothrow) Worker;
  if (!w) {
    visaSemFree(sem);
    return false;
  }
  w->session = s;
  w->sem = sem;
  w->libraryReference = os::TakeLibraryReference();
  w->thread = os::ThreadCreateSuspended(WorkerMain, w, &w->threadId);
  if (!w->thread) {
    // Dropping the reference here is safe: the caller's own use of the
    // library keeps it loaded.
    if (w->libraryReference) visaLibFree(w->libraryReference);
    delete w;
    visaSemFree(sem);
    return false;
  }
  // Priorities count down to 0, the most urgent: the worker runs just above
  // a time-critical caller, else at time-critical itself.
  os::ThreadSetPriority(w->thread, os::CurrentThreadPriority() < os::kPriorityHighest ? os::kPriorityHighest
                                                                                     : os::kPriorityTimeCritical);
  s->asyncSem = sem;
  s->asyncThreadId = w->threadId;
  At(s->asyncThread).store(static_cast<void *>(w));
  g_liveWorkers.fetch_add(1);
  os::ThreadResume(w->thread);
  return true;
}

// Forgets the session's worker w: frees its semaphore and drops the
// session's reference on it. List lock held. Both a queue call that finds
// the worker ended and the clean-up come here; only the first finds the
// session still naming w and does the work, so the semaphore is freed and
// the reference dropped exactly once. Returns the status of freeing the
// semaphore, VI_SUCCESS when someone else had forgotten w already.
ViStatus Forget(kxvisaSessionIO *s, Worker *w) {
  if (WorkerOf(s) != w) return VI_SUCCESS;
  Settle(w);
  ViStatus status = visaSemFree(w->sem);
  s->asyncSem = nullptr;
  s->asyncThreadId = 0;
  At(s->asyncThread).store(nullptr);
  Unref(w);
  return status;
}

// The ViSessionIO list lock for a scope. While the library unloads (time-out
// 0) a busy lock is waited for a while all the same: forgetting a worker
// needs it. ok() false only when even that fails.
class ListLock {
 public:
  ListLock() : sem_(kxvisaGetObjectListMutex(KXVISA_KIND_SESSION_IO)) {
    if (!sem_) return;
    ok_ = visaSemAcquire(sem_, lib::SemTimeout(), &held_) == VI_SUCCESS ||
          visaSemAcquire(sem_, kPatienceMs, &held_) == VI_SUCCESS;
  }
  ~ListLock() {
    if (held_) visaSemRelease(sem_, &held_);
  }
  ListLock(const ListLock &) = delete;
  ListLock &operator=(const ListLock &) = delete;
  bool ok() const { return ok_; }

 private:
  static constexpr uint32_t kPatienceMs = 1000;
  kxvisaSemHandle sem_;
  ViBoolean held_ = VI_FALSE;
  bool ok_ = false;
};

}  // namespace

unsigned LiveWorkers() { return g_liveWorkers.load(); }

}  // namespace kxvisa::async

using namespace kxvisa;
using namespace kxvisa::async;

extern "C" {

KXVISA_EXPORT ViStatus kxvisaAsyncThreadQueue(kxvisaSessionIO *session, kxvisaAsyncJob *job) {
  if (!session) return VI_ERROR_INV_OBJECT;
  kxvisaSemHandle list = kxvisaGetObjectListMutex(KXVISA_KIND_SESSION_IO);
  ViBoolean locked = VI_FALSE;
  if (!list || visaSemAcquire(list, lib::SemTimeout(), &locked) != VI_SUCCESS)
    return CompleteNow(session, job, VI_ERROR_SYSTEM_ERROR);
  if (At(session->asyncJob).load()) {
    visaSemRelease(list, &locked);
    return CompleteNow(session, job, VI_ERROR_IN_PROGRESS);
  }
  Worker *w = WorkerOf(session);
  if (w) {
    std::unique_lock<std::mutex> lock(w->m);
    if (w->phase != Phase::kEnded) {
      // Stored under the worker's mutex: a worker deciding to end sees it.
      // The worker holds asyncSem from the end of its last job until its
      // wait: the release lets that wait pass, now or when it comes. It is
      // made outside the worker's mutex, which the woken worker needs next.
      // The release comes after the list lock too, which the woken worker
      // needs to end the operation's gate admission; until it is made, the
      // semaphore and the control block are not freed (Settle).
      At(session->asyncJob).store(job);
      w->releasing.fetch_add(1);
      lock.unlock();
      visaSemRelease(list, &locked);
      visaSemRelease(w->sem, nullptr);
      w->releasing.fetch_sub(1);
      return VI_SUCCESS;
    }
    lock.unlock();
    // It ended by itself (its wait gave up while the library was
    // unloading, after a bare wake-up, or after its last job for a closing
    // session): a job needs a new one.
    Forget(session, w);
  }
  if (!job) {
    visaSemRelease(list, &locked);
    return VI_SUCCESS;
  }
  At(session->asyncJob).store(job);
  if (!StartWorker(session)) {
    At(session->asyncJob).store(nullptr);
    visaSemRelease(list, &locked);
    return CompleteNow(session, job, VI_ERROR_QUEUE_ERROR);
  }
  visaSemRelease(list, &locked);
  return VI_SUCCESS;
}

KXVISA_EXPORT ViStatus kxvisaAsyncThreadCleanup(kxvisaSessionIO *session, ViUInt32 timeout) {
  if (!session) return VI_ERROR_INV_OBJECT;
  // The clean-up holds a reference of its own on the control block from
  // here to its end: the wake-up below may find the worker ended and forget
  // it, dropping the session's reference, while this call still looks at
  // the worker.
  Worker *w;
  {
    ListLock lock;
    w = WorkerOf(session);
    if (!w) return VI_SUCCESS;
    w->refs.fetch_add(1, std::memory_order_relaxed);
  }
  const bool self = w->threadId == os::CurrentThreadId();

  if (!self && os::ThreadExitCode(w->thread) == os::kStillActive && !lib::Unloading()) {
    kxvisaAsyncThreadQueue(session, nullptr);
    const uint32_t start = visaGetTickCount();
    while (os::ThreadExitCode(w->thread) == os::kStillActive) {
      visaSleep(5);
      if (visaGetTickCount() - start >= timeout) break;
    }
  }

  Phase was;
  {
    std::unique_lock<std::mutex> lock(w->m);
    // A worker that uses the session cannot be cut off before it is done
    // with it; on its own thread it is done once the handler returns.
    if (!self)
      w->changed.wait(lock, [w] { return w->phase != Phase::kStarting && w->phase != Phase::kReporting; });
    was = w->phase;
    w->cutOff = true;
    if (was == Phase::kTransfer) {
      w->countedCutOff = true;
      g_cutOffInTransfer.fetch_add(1);
    }
  }
  if (was == Phase::kTransfer) {
    // The cut-off job will never be raised: its operation ends here. Its
    // record stays the worker's; its nodes go with the session's tables.
    At(session->asyncJob).store(nullptr);
    visaExitLockOper(session, 1);
    At(session->asyncJobId).store(0);
  } else if (was == Phase::kIdle) {
    // Wake it and let it leave the semaphore before the semaphore goes.
    visaSemRelease(w->sem, nullptr);
    std::unique_lock<std::mutex> lock(w->m);
    w->changed.wait(lock, [w] { return w->phase != Phase::kIdle; });
  }
  ViStatus status;
  {
    // Without the lock (gone, or held for good while unloading) the worker
    // is forgotten all the same: the session is being freed.
    ListLock lock;
    status = Forget(session, w);
  }
  Unref(w);
  return status;
}

KXVISA_EXPORT ViStatus kxvisaAsyncWaitCutOffWorkers(ViUInt32 timeout) {
  const uint32_t start = visaGetTickCount();
  while (g_cutOffInTransfer.load() != 0) {
    if (timeout != VI_TMO_INFINITE && visaGetTickCount() - start >= timeout) return VI_ERROR_TMO;
    visaSleep(1);
  }
  return VI_SUCCESS;
}

}  // extern "C"
