// SPDX-License-Identifier: MIT
// Waiting for queued events: the session's queue sequence and the sleep on
// it. Waiters are counted (queueWaiters), so that raising an event costs
// no system call while nobody waits.
#include <atomic>

#include "events/wait_internal.h"
#include "kxvisa/events.h"
#include "platform/wait_word.h"

namespace kxvisa::events {

void QueueRaised(kxvisaSessionIO *session) {
  std::atomic_ref<ViUInt32>(session->queueSequence).fetch_add(1, std::memory_order_seq_cst);
  // Paired with the waiter's increment before it reads the sequence: a
  // waiter not counted here reads the new sequence and does not sleep.
  if (std::atomic_ref<ViUInt32>(session->queueWaiters).load(std::memory_order_seq_cst) != 0)
    os::WakeAll(&session->queueSequence);
}

}  // namespace kxvisa::events

extern "C" {

KXVISA_EXPORT ViUInt32 kxvisaQueueSequence(kxvisaSessionIO *session) {
  return session ? std::atomic_ref<ViUInt32>(session->queueSequence).load(std::memory_order_seq_cst) : 0;
}

KXVISA_EXPORT ViStatus kxvisaWaitQueueChange(kxvisaSessionIO *session, ViUInt32 seen, ViUInt32 timeout) {
  if (!session) return VI_ERROR_INV_OBJECT;
  std::atomic_ref<ViUInt32> waiters(session->queueWaiters);
  waiters.fetch_add(1, std::memory_order_seq_cst);
  bool changed = kxvisa::os::WaitWhileEqual(&session->queueSequence, seen, timeout);
  waiters.fetch_sub(1, std::memory_order_seq_cst);
  return changed ? VI_SUCCESS : VI_ERROR_TMO;
}

KXVISA_EXPORT void kxvisaWakeQueueWaiters(kxvisaSessionIO *session) {
  if (session) kxvisa::events::QueueRaised(session);
}

}  // extern "C"
