// SPDX-License-Identifier: MIT
// A test passport: plays the parts of the VISA core library and of an
// interface passport that the services library expects around it, so that
// tests (and demos) can open I/O sessions, declare and enable events,
// install handlers, raise events and close sessions as a real stack would.
//
//   TestPassport   registers the vector table "KXVISA Test Passport" with a
//                  close function (the passport's viClose, which event
//                  deletion calls for every event it ends) and opens
//                  sessions on it.
//
// Sessions are made as the core makes them: an object of kind ViSessionIO
// whose handle is its address, a recursive process semaphore as eventSem,
// queueLength nodes per event table, and a resource record counted for the
// session (sessions with the same rsrcId share one). Event state changes
// are made under the session's event lock, as the core makes them.
//
// Needs the library attached (kxvisa::test::LibraryTest).
#ifndef KXVISA_TESTS_SUPPORT_TEST_PASSPORT_H
#define KXVISA_TESTS_SUPPORT_TEST_PASSPORT_H

#include <initializer_list>

#include "host.h"
#include "kxvisa/events.h"
#include "kxvisa/objects.h"
#include "kxvisa/registry.h"

namespace kxvisa::test {

// The attribute words a raiser fills into the nodes of an event.
using EventWords = passport::EventWords;

class TestPassport {
 public:
  static constexpr const char *kName = "KXVISA Test Passport";

  // Registers the vector table (once per process; later instances share it).
  TestPassport();

  kxvisaVectorTable *table() const { return host_.table(); }

  // Calls of the passport's close function, in this process, so far.
  static int CloseCalls();
  // The event context of the last close call.
  static ViEvent LastClosed();

  // Opens a session: null when an object or semaphore cannot be had.
  // rsrcId distinguishes resources (sessions with the same id share one
  // resource record).
  kxvisaSessionIO *Open(ViUInt16 queueLength = 8, ViUInt32 rsrcId = 1) { return host_.Open(queueLength, rsrcId); }
  // Closes as viClose does: marks the session closing, frees its event
  // tables and handler lists under the event lock, frees the event lock,
  // drops the resource record's count and frees the session object (later,
  // when called from a handler of the session; see kxvisa/events.h).
  // VI_ERROR_INV_OBJECT for a session that is not open.
  ViStatus Close(kxvisaSessionIO *session) { return host_.Close(session); }

  // Declares event types, with this passport as the one that raises them.
  ViStatus Support(kxvisaSessionIO *session, std::initializer_list<ViEventType> types) {
    return host_.Support(session, types);
  }
  // Enables mechanisms for a type, creating its tables as needed. VI_HNDLR
  // and VI_SUSPEND_HNDLR exclude each other: enabling one clears the other
  // (the handler table and its backlog stay).
  ViStatus Enable(kxvisaSessionIO *session, ViEventType type, ViUInt16 mech) {
    return host_.Enable(session, type, mech);
  }
  // Disables mechanisms; a table that no mechanism uses any more is freed.
  ViStatus Disable(kxvisaSessionIO *session, ViEventType type, ViUInt16 mech) {
    return host_.Disable(session, type, mech);
  }
  // Installs a handler (it goes to the highest position and is called
  // first); removes one, the most recently installed equal pair.
  ViStatus Install(kxvisaSessionIO *session, ViEventType type, ViHndlr handler, ViAddr userHandle) {
    return host_.Install(session, type, handler, userHandle);
  }
  ViStatus Uninstall(kxvisaSessionIO *session, ViEventType type, ViHndlr handler, ViAddr userHandle) {
    return host_.Uninstall(session, type, handler, userHandle);
  }

  // Creates the nodes for one event, fills them with words and raises them.
  // Returns visaCreateEvent's status on failure, else visaRaiseEvent's.
  ViStatus Raise(kxvisaSessionIO *session, ViEventType type, const EventWords &words = {}) {
    return passport::Raise(session, type, &words);
  }
  // The oldest raised event of the queue table, now delivered, as the
  // core's viWaitOnEvent with time-out 0 hands it out; VI_ERROR_TMO if none.
  ViStatus Wait(kxvisaSessionIO *session, ViEventType type, ViEvent *context) {
    return host_.Wait(session, type, context);
  }
  // Ends an event context (viClose on an event).
  ViStatus CloseEvent(kxvisaSessionIO *session, ViEvent context) { return host_.CloseEvent(session, context); }

  // The event index of a type, -1 when the session does not support it.
  static int IndexOf(const kxvisaSessionIO *session, ViEventType type) {
    return passport::SessionHost::IndexOf(session, type);
  }

 private:
  passport::SessionHost host_;
};

// The event lock of a session, held for a scope (as the core holds it,
// with the library's own semaphore time-out).
class EventLockGuard : public passport::EventLock {
 public:
  explicit EventLockGuard(kxvisaSessionIO *session);
};

}  // namespace kxvisa::test

#endif  // KXVISA_TESTS_SUPPORT_TEST_PASSPORT_H
