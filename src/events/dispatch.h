// SPDX-License-Identifier: MIT
// Internals of event support, handler dispatch and raising, shared between
// dispatch.cpp and its tests.
#ifndef KXVISA_SRC_EVENTS_DISPATCH_H
#define KXVISA_SRC_EVENTS_DISPATCH_H

#include <cstdint>

#include "kxvisa/events.h"

namespace kxvisa::events {

// Whether node is marked as provided by visaCreateEvent, and not raised
// yet, to a thread that still runs; such a node is being filled in there
// and is not provided to another thread. See dispatch.cpp.
bool ProvidedToRunningThread(kxvisaEventNode *node);

}  // namespace kxvisa::events

#endif  // KXVISA_SRC_EVENTS_DISPATCH_H
