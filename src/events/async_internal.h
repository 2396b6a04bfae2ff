// SPDX-License-Identifier: MIT
// Internals shared by the worker (async_worker.cpp) and the emulations
// (async_fake.cpp): completion of a job through its event nodes, the
// parking of nodes that wait for the worker, and the threshold.
#ifndef KXVISA_SRC_EVENTS_ASYNC_INTERNAL_H
#define KXVISA_SRC_EVENTS_ASYNC_INTERNAL_H

#include <atomic>
#include <cstdint>

#include "kxvisa/async.h"

namespace kxvisa::async {

// State of a node provided for a job that waits for the worker. Such a node
// is neither free nor allocated to the table operations, so no other event
// creation is handed it before the worker raises it (an allocated node
// would be handed again to the thread it was provided to, which may start
// a synchronous transfer meanwhile).
constexpr ViUInt16 kNodeParked = 0xFFFE;

// "MinAsyncCount" from the services shared block (512 before attach).
uint32_t MinAsyncCount();

template <class T>
std::atomic_ref<T> At(T &field) {
  return std::atomic_ref<T>(field);
}

// Writes the completion attributes into each node that is given.
void FillNodes(kxvisaEventNode *queueNode, kxvisaEventNode *handlerNode, ViAttrState buffer, uint64_t retCount,
               ViJobId jobId, ViStatus status);
// Under the session's event lock, turns parked nodes into allocated ones
// (park false) or the reverse (park true). False when the lock is not
// available.
bool SetParked(kxvisaSessionIO *session, kxvisaEventNode *queueNode, kxvisaEventNode *handlerNode, bool park);
// Returns nodes that will not be raised to their tables' free lists.
void ReleaseNodes(kxvisaSessionIO *session, kxvisaEventNode *queueNode, kxvisaEventNode *handlerNode);
// Raises a filled completion. When it cannot be raised, the operation ends
// here all the same: its nodes are released, its gate admission ended and
// asyncJobId cleared. Returns visaRaiseEvent's status; VI_ERROR_INV_OBJECT
// means the session may be gone (a handler closed it) and must not be
// touched again.
ViStatus Complete(kxvisaSessionIO *session, kxvisaEventNode *queueNode, kxvisaEventNode *handlerNode);

// Workers whose threads have not ended yet in this process (for tests).
unsigned LiveWorkers();

}  // namespace kxvisa::async

#endif  // KXVISA_SRC_EVENTS_ASYNC_INTERNAL_H
