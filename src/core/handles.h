// SPDX-License-Identifier: MIT
// The handle table: every 32-bit handle the core gives to applications
// (resource manager, session, find list, event) stands for an object of
// this process through {kind, index, generation}:
//
//   bits 31..28  kind (1..4), so that a handle of one kind is never taken
//                for another
//   bits 27..16  generation of the slot, advanced when the slot is freed,
//                so that a closed handle stays invalid after reuse
//   bits 15..0   slot index
//
// A handle that is stale, freed, of another kind or made up finds nothing.
// All members may be called from any thread; the table's mutex is held
// only inside them (and while a Find callback runs).
#ifndef KXVISA_CORE_HANDLES_H
#define KXVISA_CORE_HANDLES_H

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace kxvisa::core {

enum class Kind : uint32_t { kRm = 1, kSession = 2, kFindList = 3, kEvent = 4 };

class HandleTable {
 public:
  static constexpr uint32_t kMaxSlots = 0x10000;

  // A new handle for object, 0 when the table is full.
  uint32_t Insert(Kind kind, std::shared_ptr<void> object);
  // The object of a live handle of that kind, or null.
  std::shared_ptr<void> Find(uint32_t handle, Kind kind);
  // As Find, and runs take(object) under the table's lock, so that a
  // Remove cannot come between the lookup and what take does (take a use
  // of the object). take returns false to refuse: Find then gives null.
  template <class F>
  std::shared_ptr<void> FindAnd(uint32_t handle, Kind kind, F take) {
    std::lock_guard<std::mutex> lock(mu_);
    Slot *slot = Locate(handle, kind);
    if (!slot || !take(slot->object.get())) return nullptr;
    return slot->object;
  }
  // Frees the handle; returns its object (null when the handle was not live).
  std::shared_ptr<void> Remove(uint32_t handle, Kind kind);
  // The kind a handle claims, or 0 for a value that claims none.
  static uint32_t KindOf(uint32_t handle) { return handle >> 28; }

  // Around fork(): the table is held still while the process forks, and
  // the child starts with none of the parent's handles. The sessions,
  // locks and records behind them are the parent's; a child that closed
  // or used them would end or change them for the parent.
  void BeforeFork() { mu_.lock(); }
  void AfterForkInParent() { mu_.unlock(); }
  void AfterForkInChild();

 private:
  struct Slot {
    uint32_t generation = 1;
    Kind kind{};
    std::shared_ptr<void> object;
  };
  Slot *Locate(uint32_t handle, Kind kind);

  std::mutex mu_;
  std::vector<Slot> slots_;
  // Freed slots are reused oldest first, and only while enough others are
  // free, so that a stale handle meets its slot's generation again only
  // after many reuses of every free slot.
  std::deque<uint32_t> free_;
};

HandleTable &Handles();

}  // namespace kxvisa::core

#endif
