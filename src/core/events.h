// SPDX-License-Identifier: MIT
// The core's part of events: what a session's events need from opening to
// closing, and the event objects (handles of Kind::kEvent) it gives out.
#ifndef KXVISA_CORE_EVENTS_H
#define KXVISA_CORE_EVENTS_H

#include "core/session.h"

namespace kxvisa::core {

// Declares the session's event types (VI_EVENT_IO_COMPLETION and the
// passport's own) and creates its event state. VI_ERROR_ALLOC on failure.
ViStatus EventsOpen(CoreSession *s);
// First step of closing: every mechanism off and every handler gone (so
// that no further handler call starts, also in a dispatch loop that is
// running), and threads waiting in viWaitOnEvent woken.
void EventsClosing(CoreSession *s);
// Last step of closing, once nothing uses the session: every event object
// the application did not close becomes invalid, and the tables, handler
// lists and registrations are freed.
void EventsFree(CoreSession *s);
// Fills the asynchronous read and write slots that a passport left empty
// with the services' emulations, so that every passport has them.
void AddAsyncEmulation(kxvisaVectorTable *table);
// Event objects (handles of Kind::kEvent): viGetAttribute, viSetAttribute
// (every event attribute is read-only) and viClose.
ViStatus GetEventAttribute(ViEvent event, ViAttr attr, void *value);
ViStatus SetEventAttribute(ViEvent event, ViAttr attr);
ViStatus CloseEvent(ViEvent event);
// What an operation on session vi returns: status itself. An error first
// goes to the session's exception handlers (VI_EVENT_EXCEPTION enabled for
// VI_HNDLR), called on this thread with the status and the operation's
// name (a string that lives as long as the library) before the operation
// returns. Successes and warnings cost one comparison.
inline ViStatus Reported(ViSession vi, const char *operation, ViStatus status);
ViStatus RaiseException(ViSession vi, const char *operation, ViStatus status);
inline ViStatus Reported(ViSession vi, const char *operation, ViStatus status) {
  return status < VI_SUCCESS ? RaiseException(vi, operation, status) : status;
}

}  // namespace kxvisa::core

#endif
