// SPDX-License-Identifier: MIT
#include "core/handles.h"

#include <pthread.h>

namespace kxvisa::core {

namespace {
constexpr uint32_t kGenerationMask = 0xFFF;
constexpr size_t kReuseReserve = 4096;

uint32_t Compose(Kind kind, uint32_t generation, uint32_t index) {
  return uint32_t(kind) << 28 | (generation & kGenerationMask) << 16 | index;
}
}  // namespace

uint32_t HandleTable::Insert(Kind kind, std::shared_ptr<void> object) {
  std::lock_guard<std::mutex> lock(mu_);
  uint32_t index;
  // A freed slot is reused only once kReuseReserve others wait behind it
  // (or the table is full): a slot then comes back after that many other
  // frees at least, and a closed handle meets its generation again only
  // after kReuseReserve * 4096 frees, not 4096.
  if (!free_.empty() && (free_.size() > kReuseReserve || slots_.size() >= kMaxSlots)) {
    index = free_.front();
    free_.pop_front();
  } else {
    if (slots_.size() >= kMaxSlots) return 0;
    index = uint32_t(slots_.size());
    slots_.emplace_back();
  }
  Slot &slot = slots_[index];
  slot.kind = kind;
  slot.object = std::move(object);
  return Compose(kind, slot.generation, index);
}

HandleTable::Slot *HandleTable::Locate(uint32_t handle, Kind kind) {
  uint32_t index = handle & 0xFFFF;
  if (KindOf(handle) != uint32_t(kind) || index >= slots_.size()) return nullptr;
  Slot &slot = slots_[index];
  if (!slot.object || slot.kind != kind || (slot.generation & kGenerationMask) != ((handle >> 16) & kGenerationMask))
    return nullptr;
  return &slot;
}

std::shared_ptr<void> HandleTable::Find(uint32_t handle, Kind kind) {
  std::lock_guard<std::mutex> lock(mu_);
  Slot *slot = Locate(handle, kind);
  return slot ? slot->object : nullptr;
}

std::shared_ptr<void> HandleTable::Remove(uint32_t handle, Kind kind) {
  std::lock_guard<std::mutex> lock(mu_);
  Slot *slot = Locate(handle, kind);
  if (!slot) return nullptr;
  std::shared_ptr<void> object = std::move(slot->object);
  slot->object.reset();
  // Generation 0 never appears, so that no handle of a live object is 0
  // in its generation bits alone.
  slot->generation = (slot->generation + 1) & kGenerationMask;
  if (slot->generation == 0) slot->generation = 1;
  free_.push_back(uint32_t(slot - slots_.data()));
  return object;
}

void HandleTable::AfterForkInChild() {
  // The parent's objects are kept as they are, never destroyed here: their
  // destructors could meet locks that the parent's other threads held.
  static auto *inherited = new std::vector<std::shared_ptr<void>>;
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot &slot = slots_[i];
    if (!slot.object) continue;
    inherited->push_back(std::move(slot.object));
    slot.object.reset();
    slot.generation = (slot.generation + 1) & kGenerationMask;
    if (slot.generation == 0) slot.generation = 1;
    free_.push_back(uint32_t(i));
  }
  mu_.unlock();
}

HandleTable &Handles() {
  // Never destroyed: handles may still be used by threads while the
  // process exits.
  static HandleTable *table = [] {
    auto *t = new HandleTable;
    pthread_atfork([] { Handles().BeforeFork(); }, [] { Handles().AfterForkInParent(); },
                   [] { Handles().AfterForkInChild(); });
    return t;
  }();
  return *table;
}

}  // namespace kxvisa::core
