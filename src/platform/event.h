// SPDX-License-Identifier: MIT
// Unnamed auto-reset events: a flag that one Set raises and one successful
// wait lowers again. Waits measure time on a monotonic clock, so a change of
// the wall clock neither shortens nor lengthens them.
//
// Counter-and-event constructions (process semaphores and the process lock)
// keep an atomic counter beside the event. Their consistency when a waiter's
// time-out meets a release rests on two calls here that run a caller's step
// under the event's internal mutex:
//   SetIf: the releaser's "decrement, and if someone is counted, set";
//   Wait with an undo step: a waiter whose time is up either finds the
//     event set (and takes it) or runs its undo ("decrement") - with no Set
//     able to slip in between.
// So a Set is never left behind with nobody counted to take it.
#ifndef KXVISA_SRC_PLATFORM_EVENT_H
#define KXVISA_SRC_PLATFORM_EVENT_H

#include <cstdint>

namespace kxvisa::os {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;

class Event {
 public:
  // A new event, not set; null when the system has no room for one.
  static Event *Create();
  // Destroys the event. Nobody may wait on it any more.
  static void Destroy(Event *event);

  void Set();
  // Runs step() under the event's mutex and sets the event when it returns
  // true. Returns what step returned.
  bool SetIf(bool (*step)(void *context), void *context);
  // Waits until the event is set (and lowers it: true) or ms milliseconds
  // have passed (false). kInfinite waits for ever, 0 only looks. On a
  // time-out, undo (when given) runs under the event's mutex before the
  // wait returns false.
  bool Wait(uint32_t ms, void (*undo)(void *context) = nullptr, void *context = nullptr);
  // Whether the event is set (for tests).
  bool IsSet();

 private:
  Event() = default;
  struct Impl;
  Impl *impl_ = nullptr;
};

}  // namespace kxvisa::os

#endif  // KXVISA_SRC_PLATFORM_EVENT_H
