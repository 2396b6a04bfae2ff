// SPDX-License-Identifier: MIT
// The raise side of waiting for queued events (wait.cpp).
#ifndef KXVISA_SRC_EVENTS_WAIT_INTERNAL_H
#define KXVISA_SRC_EVENTS_WAIT_INTERNAL_H

#include "kxvisa/objects.h"

namespace kxvisa::events {

// A node of the session was raised into a queue table: moves the queue
// sequence on and wakes the session's waiters.
void QueueRaised(kxvisaSessionIO *session);

}  // namespace kxvisa::events

#endif
