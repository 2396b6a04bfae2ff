// SPDX-License-Identifier: MIT
// The core's part for passports whose callers open sessions without the
// core (tests and benchmarks of the services library): session objects,
// their event lock and resource record, and their event tables, made and
// changed as the core makes and changes them.
//
// Sessions are objects of kind ViSessionIO whose handle is their address,
// with a recursive process semaphore as event lock, queueLength nodes per
// event table, and a resource record counted for the session (sessions
// with the same identity share one). Event state changes are made under the
// session's event lock.
//
// Needs the services library attached in the process.
#ifndef KXVISA_PASSPORTS_FRAMEWORK_HOST_H
#define KXVISA_PASSPORTS_FRAMEWORK_HOST_H

#include <functional>
#include <initializer_list>

#include "framework.h"
#include "kxvisa/objects.h"
#include "kxvisa/registry.h"
#include "kxvisa/sem.h"

namespace kxvisa::passport {

// A session's event lock, held for a scope.
class EventLock {
 public:
  EventLock(kxvisaSessionIO *session, ViUInt32 timeout);
  ~EventLock();
  EventLock(const EventLock &) = delete;
  EventLock &operator=(const EventLock &) = delete;
  ViStatus status() const { return status_; }
  ViBoolean *flag() { return &flag_; }

 private:
  kxvisaSemHandle sem_;
  ViBoolean flag_ = VI_FALSE;
  ViStatus status_;
};

class SessionHost {
 public:
  // Sessions on table, whose resources have identity word A rsrcIdA;
  // their event locks are named "<semPrefix> <address>". lockTimeout gives
  // the wait for an event lock (null: for ever).
  SessionHost(kxvisaVectorTable *table, ViUInt16 rsrcIdA, const char *semPrefix,
              ViUInt32 (*lockTimeout)() = nullptr);

  kxvisaVectorTable *table() const { return table_; }

  // Opens a session on the resource rsrcId (sessions with the same id
  // share a resource record), supporting the event types given, with this
  // passport raising them. Null when an object or semaphore cannot be had.
  kxvisaSessionIO *Open(ViUInt16 queueLength, ViUInt32 rsrcId, std::initializer_list<ViEventType> events = {});
  // Closes as viClose does: marks the session closing, calls closing (the
  // passport's own clean-up, the asynchronous worker's end), frees its event
  // tables and handler lists under the event lock, drops the resource
  // record's count, frees the session object (later, when called from a
  // handler of the session; see kxvisa/events.h) and last its event lock.
  // VI_ERROR_INV_OBJECT for a session that is not open.
  ViStatus Close(kxvisaSessionIO *session, const std::function<void(kxvisaSessionIO *)> &closing = {});

  // Declares event types, with this passport as the one that raises them.
  ViStatus Support(kxvisaSessionIO *session, std::initializer_list<ViEventType> types);
  // Enables mechanisms for a type, creating its tables as needed. VI_HNDLR
  // and VI_SUSPEND_HNDLR exclude each other: enabling one clears the other
  // (the handler table and its backlog stay).
  ViStatus Enable(kxvisaSessionIO *session, ViEventType type, ViUInt16 mech);
  // Disables mechanisms; a table that no mechanism uses any more is freed.
  ViStatus Disable(kxvisaSessionIO *session, ViEventType type, ViUInt16 mech);
  // Installs a handler (it goes to the highest position and is called
  // first); removes one, the most recently installed equal pair.
  ViStatus Install(kxvisaSessionIO *session, ViEventType type, ViHndlr handler, ViAddr userHandle);
  ViStatus Uninstall(kxvisaSessionIO *session, ViEventType type, ViHndlr handler, ViAddr userHandle);
  // The oldest raised event of the queue table, now delivered, as the
  // core's viWaitOnEvent with time-out 0 hands it out; VI_ERROR_TMO if none.
  ViStatus Wait(kxvisaSessionIO *session, ViEventType type, ViEvent *context);
  // Ends an event context (viClose on an event).
  ViStatus CloseEvent(kxvisaSessionIO *session, ViEvent context);

  // The event index of a type, -1 when the session does not support it.
  static int IndexOf(const kxvisaSessionIO *session, ViEventType type);

 private:
  // Runs change(index of type) under the session's event lock: the type
  // must be supported and the lock had.
  template <class F>
  ViStatus WithEventLock(kxvisaSessionIO *session, ViEventType type, F change);
  ViUInt32 LockTimeout() const { return lockTimeout_ ? lockTimeout_() : VI_TMO_INFINITE; }

  kxvisaVectorTable *table_;
  ViUInt16 rsrcIdA_;
  const char *semPrefix_;
  ViUInt32 (*lockTimeout_)();
};

}  // namespace kxvisa::passport

#endif  // KXVISA_PASSPORTS_FRAMEWORK_HOST_H
