// SPDX-License-Identifier: MIT
// Auto-reset events on a pthread mutex and a condition variable whose timed
// waits use CLOCK_MONOTONIC.
#include "platform/event.h"

#include <cerrno>
#include <ctime>
#include <new>
#include <pthread.h>

#include "platform/syscalls.h"

namespace kxvisa::os {

// The mutex guards set; the condition variable only wakes waiters, which then look at set again.
struct Event::Impl {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool set = false;
};

Event *Event::Create() {
  auto *impl = NewObject<Impl>();
  if (!impl) return nullptr;
  pthread_condattr_t attr;
  bool ok = pthread_condattr_init(&attr) == 0;
  if (ok) {
    // The clock must be the one Wait reads for its deadline, or timed waits would end at the wrong
    // moment.
    ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && g_syscalls.condInit(&impl->cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
  }
  if (!ok) {
    DeleteObject(impl);
    return nullptr;
  }
  // From here on each failure also undoes what was already made, in reverse order.
  if (g_syscalls.mutexInit(&impl->mutex, nullptr) != 0) {
    pthread_cond_destroy(&impl->cond);
    DeleteObject(impl);
    return nullptr;
  }
  void *room = g_syscalls.malloc(sizeof(Event));
  auto *event = room ? new (room) Event : nullptr;
  if (!event) {
    pthread_mutex_destroy(&impl->mutex);
    pthread_cond_destroy(&impl->cond);
    DeleteObject(impl);
    return nullptr;
  }
  event->impl_ = impl;
  return event;
}

void Event::Destroy(Event *event) {
  if (!event) return;
  pthread_mutex_destroy(&event->impl_->mutex);
  pthread_cond_destroy(&event->impl_->cond);
  DeleteObject(event->impl_);
  DeleteObject(event);
}

void Event::Set() {
  pthread_mutex_lock(&impl_->mutex);
  // The flag stays up until a wait takes it, so two calls with no wait between them release one
  // waiter, not two.
  impl_->set = true;
  pthread_cond_signal(&impl_->cond);
  pthread_mutex_unlock(&impl_->mutex);
}

// step runs with the mutex held, so it must be short and must not call this event's methods, which
// would lock the mutex again.
bool Event::SetIf(bool (*step)(void *), void *context) {
  pthread_mutex_lock(&impl_->mutex);
  bool doSet = step(context);
  if (doSet) {
    impl_->set = true;
    pthread_cond_signal(&impl_->cond);
  }
  pthread_mutex_unlock(&impl_->mutex);
  return doSet;
}

bool Event::Wait(uint32_t ms, void (*undo)(void *), void *context) {
  pthread_mutex_lock(&impl_->mutex);
  if (ms == kInfinite) {
    while (!impl_->set) pthread_cond_wait(&impl_->cond, &impl_->mutex);
  } else if (!impl_->set && ms != 0) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += time_t(ms / 1000);
    deadline.tv_nsec += long(ms % 1000) * 1000000L;
    // Carries into the seconds, as a timed wait rejects tv_nsec of a full second or more: 10.7 s
    // plus 1500 ms gives 11 s and 1200000000 ns, hence 12.2 s.
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    // A wake-up may be spurious, or another waiter may have taken the event first. The deadline is
    // absolute, so waiting again does not extend it.
    while (!impl_->set) {
      if (pthread_cond_timedwait(&impl_->cond, &impl_->mutex, &deadline) == ETIMEDOUT) break;
    }
  }
  // Read after a time-out too: a Set that got in before the mutex was regained counts as success,
  // and undo does not run.
  bool taken = impl_->set;
  if (taken)
    impl_->set = false;
  else if (undo)
    undo(context);
  pthread_mutex_unlock(&impl_->mutex);
  return taken;
}

bool Event::IsSet() {
  pthread_mutex_lock(&impl_->mutex);
  bool set = impl_->set;
  pthread_mutex_unlock(&impl_->mutex);
  return set;
}

}  // namespace kxvisa::os
