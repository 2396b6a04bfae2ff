// Internals of event support, handler dispatch and raising, shared between
// dispatch.cpp and its tests.
#ifndef KXVISA_SRC_EVENTS_DISPATCH_H
#define KXVISA_SRC_EVENTS_DISPATCH_H

#include <cstdint>

#include "kxvisa/events.h"

namespace kxvisa::events {

// Nodes provided by visaCreateEvent and not raised yet, with the thread each
// was provided to. An allocated node that is recorded for another thread is
// being filled in there and is not provided again; see dispatch.cpp.
// Returns the thread of the record, 0 when the node has none.
uint32_t ProvidedTo(const kxvisaEventNode *node);

}  // namespace kxvisa::events

#endif  // KXVISA_SRC_EVENTS_DISPATCH_H
