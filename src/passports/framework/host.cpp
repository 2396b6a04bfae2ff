// SPDX-License-Identifier: MIT
#include "host.h"

#include <cstdio>
#include <cstring>

#include "kxvisa/platform.h"
#include "kxvisa/resource.h"

namespace kxvisa::passport {

// Plays the core's role for callers that have none: it builds session objects, keeps their event
// tables and handler lists, and takes them down again. Open comes first, and a type must be
// declared through it or Support before Enable, Install or Wait accept it. Those calls go through
// WithEventLock, which turns the type into an index and runs the change under the session's
// semaphore. That index selects the same slot in the mechanism mask, queue table, handler table
// and handler list. Wait hands out an event's handle and CloseEvent later deletes the node behind
// it.
EventLock::EventLock(kxvisaSessionIO *session, ViUInt32 timeout) : sem_(session->eventSem) {
  status_ = visaSemAcquire(sem_, timeout, &flag_);
}

EventLock::~EventLock() {
  // flag_ tells whether the acquire took hold, so a wait that timed out releases nothing.
  if (flag_) visaSemRelease(sem_, &flag_);
}

SessionHost::SessionHost(kxvisaVectorTable *table, ViUInt16 rsrcIdA, const char *semPrefix,
                         ViUInt32 (*lockTimeout)())
    : table_(table), rsrcIdA_(rsrcIdA), semPrefix_(semPrefix), lockTimeout_(lockTimeout) {}

// The index is looked up before the lock is taken, so an unsupported type fails with
// VI_ERROR_INV_EVENT at once, without waiting. The guard lives until change has returned, and
// change's status is passed on.
template <class F>
ViStatus SessionHost::WithEventLock(kxvisaSessionIO *session, ViEventType type, F change) {
  int i = IndexOf(session, type);
  if (i < 0) return VI_ERROR_INV_EVENT;
  EventLock lock(session, LockTimeout());
  if (lock.status() != VI_SUCCESS) return lock.status();
  return change(i);
}

int SessionHost::IndexOf(const kxvisaSessionIO *session, ViEventType type) {
  // The second bound keeps the index inside the per-type arrays, even if eventTypeCount were
  // larger than they are.
  for (unsigned i = 0; i < session->eventTypeCount && i < KXVISA_MAX_EVENT_TYPES; ++i)
    if (session->eventTypes[i] == type) return int(i);
  return -1;
}

kxvisaSessionIO *SessionHost::Open(ViUInt16 queueLength, ViUInt32 rsrcId, std::initializer_list<ViEventType> events) {
  if (!table_) return nullptr;
  ViObject handle = 0;
  auto *s = static_cast<kxvisaSessionIO *>(
      kxvisaCreateObject(KXVISA_KIND_SESSION_IO, sizeof(kxvisaSessionIO), &handle));
  if (!s) return nullptr;
  s->handle = handle;
  s->queueLength = queueLength;
  s->ownerProcess = visaProcGetID();
  s->rsrcIdA = rsrcIdA_;
  s->rsrcIdB = 1;
  visaSetSessionInfo(s, table_, 0, rsrcId, 0);
  // One semaphore per session: the name carries the session's address.
  char name[64];
  // The address keeps the names of two live sessions apart, so they don't end up sharing one event
  // lock.
  snprintf(name, sizeof name, "%s %p", semPrefix_, static_cast<void *>(s));
  if (visaSemAlloc(name, 0, 1, &s->eventSem) != VI_SUCCESS) {
    // Nothing but the bare object exists yet, so freeing it undoes the whole open; the resource
    // record is counted only at the end.
    kxvisaFreeObject(KXVISA_KIND_SESSION_IO, s, handle);
    return nullptr;
  }
  if (events.size()) Support(s, events);
  kxvisaRsrcOpenSession(s);
  return s;
}

ViStatus SessionHost::Close(kxvisaSessionIO *session, const std::function<void(kxvisaSessionIO *)> &closing) {
  kxvisaSessionIO *s =
      kxvisaValidateIoSession(ViSession(session), KXVISA_VALIDATE_NCLOSING | KXVISA_VALIDATE_CLOSE);
  if (!s) return VI_ERROR_INV_OBJECT;
  if (closing) closing(s);
  {
    // This scope ends before the session and its semaphore are freed: the guard's destructor still
    // needs the semaphore to release it.
    EventLock lock(s, LockTimeout());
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
  // The event lock goes last: a handler call of another thread may still
  // take it back until kxvisaFreeIoSession has returned.
  kxvisaSemHandle eventSem = s->eventSem;
  // The semaphore handle was copied out beforehand because s may no longer exist after this call.
  ViStatus status = kxvisaFreeIoSession(s);
  visaSemFree(eventSem);
  return status;
}

ViStatus SessionHost::Support(kxvisaSessionIO *session, std::initializer_list<ViEventType> types) {
  return visaSupportEvents(session, ViUInt16(types.size()), types.begin(), table_);
}

// Tables are created before the mask is written, so when one cannot be had the mechanisms stay as
// they were. A table that already exists is reused with its events.
ViStatus SessionHost::Enable(kxvisaSessionIO *session, ViEventType type, ViUInt16 mech) {
  return WithEventLock(session, type, [&](int i) {
    if ((mech & VI_QUEUE) && !session->eventQueue[i]) {
      if (!(session->eventQueue[i] = kxvisaCreateQueue(session, type))) return VI_ERROR_ALLOC;
    }
    if ((mech & (VI_HNDLR | VI_SUSPEND_HNDLR)) && !session->handlerQueue[i]) {
      if (!(session->handlerQueue[i] = kxvisaCreateQueue(session, type))) return VI_ERROR_ALLOC;
    }
    ViUInt16 now = session->eventMech[i];
    // For example, a mask of VI_QUEUE | VI_HNDLR with VI_SUSPEND_HNDLR enabled first loses
    // VI_HNDLR and ends as VI_QUEUE | VI_SUSPEND_HNDLR.
    if (mech & VI_HNDLR) now &= ViUInt16(~VI_SUSPEND_HNDLR);
    if (mech & VI_SUSPEND_HNDLR) now &= ViUInt16(~VI_HNDLR);
    session->eventMech[i] = ViUInt16(now | mech);
    return VI_SUCCESS;
  });
}

ViStatus SessionHost::Disable(kxvisaSessionIO *session, ViEventType type, ViUInt16 mech) {
  return WithEventLock(session, type, [&](int i) {
    session->eventMech[i] = ViUInt16(session->eventMech[i] & ~mech);
    if (!(session->eventMech[i] & VI_QUEUE) && session->eventQueue[i]) {
      kxvisaFreeQueue(session->eventQueue[i]);
      session->eventQueue[i] = nullptr;
    }
    // The two handler mechanisms share one table, so it goes only when neither bit is left.
    // Freeing a table drops the events still waiting in it.
    if (!(session->eventMech[i] & (VI_HNDLR | VI_SUSPEND_HNDLR)) && session->handlerQueue[i]) {
      kxvisaFreeQueue(session->handlerQueue[i]);
      session->handlerQueue[i] = nullptr;
    }
    return VI_SUCCESS;
  });
}

ViStatus SessionHost::Install(kxvisaSessionIO *session, ViEventType type, ViHndlr handler, ViAddr userHandle) {
  return WithEventLock(session, type, [&](int i) {
    ViInt16 n = session->handlerCount[i];
    auto *pairs = static_cast<kxvisaHandlerPair *>(
        visaRealloc(session->handlerList[i], ViUInt32(sizeof(kxvisaHandlerPair) * (n + 1))));
    // A failed reallocation leaves the old list and its count in place, so the handlers installed
    // before still work.
    if (!pairs) return VI_ERROR_ALLOC;
    pairs[n] = kxvisaHandlerPair{handler, userHandle};
    session->handlerList[i] = pairs;
    session->handlerCount[i] = ViInt16(n + 1);
    return VI_SUCCESS;
  });
}

ViStatus SessionHost::Uninstall(kxvisaSessionIO *session, ViEventType type, ViHndlr handler, ViAddr userHandle) {
  return WithEventLock(session, type, [&](int i) {
    kxvisaHandlerPair *pairs = session->handlerList[i];
    // Searching from the end finds the newest equal pair first. With three pairs and a match at 1,
    // one pair (3 - 1 - 1) moves down and the count becomes 2; the block itself keeps its size.
    for (int j = session->handlerCount[i] - 1; j >= 0; --j) {
      if (pairs[j].handler != handler || pairs[j].userHandle != userHandle) continue;
      std::memmove(&pairs[j], &pairs[j + 1], sizeof(kxvisaHandlerPair) * size_t(session->handlerCount[i] - 1 - j));
      session->handlerCount[i] = ViInt16(session->handlerCount[i] - 1);
      return VI_SUCCESS;
    }
    return VI_ERROR_INV_HNDLR_REF;
  });
}

ViStatus SessionHost::Wait(kxvisaSessionIO *session, ViEventType type, ViEvent *context) {
  return WithEventLock(session, type, [&](int i) {
    if (!session->eventQueue[i]) return VI_ERROR_NENABLED;
    kxvisaEventNode *node = nullptr;
    ViStatus status = kxvisaReadNodeAtStart(session->eventQueue[i], &node);
    if (status != VI_SUCCESS) return status;
    // The node is marked but not deleted here: the caller owns the context until it passes it to
    // CloseEvent.
    node->state = KXVISA_NODE_DELIVERED;
    *context = node->selfHandle;
    return VI_SUCCESS;
  });
}

ViStatus SessionHost::CloseEvent(kxvisaSessionIO *session, ViEvent context) {
  EventLock lock(session, LockTimeout());
  if (lock.status() != VI_SUCCESS) return lock.status();
  // The handle given out by Wait is the node's address, and the node names its own table, so no
  // event type is needed.
  auto *node = reinterpret_cast<kxvisaEventNode *>(context);
  return kxvisaDeleteNode(node->table, node);
}

}  // namespace kxvisa::passport
