// SPDX-License-Identifier: MIT
// Per-process library state that attach sets up and the other subsystems
// read: the library's semaphore time-out and unloading flag, the process
// identifier, the registry key, and the shared blocks claimed at attach.
#ifndef KXVISA_SRC_SECTION_STATE_H
#define KXVISA_SRC_SECTION_STATE_H

#include <atomic>
#include <cstdint>

#include "kxvisa/types.h"

namespace kxvisa::os {
struct RegistryKey;
}

namespace kxvisa::lib {

// Read on every lock request and gate passage: reached inline.
namespace detail {
extern std::atomic<uint8_t *> g_servicesBlock;
extern std::atomic<uint32_t> g_maxNumResources;
extern std::atomic<kxvisaSemHandle *> g_resourceMutexTable;
extern std::atomic<bool> g_unloading;
}  // namespace detail

// Every wait of the library on its own semaphores uses this time-out:
// infinite while the library is in use, 0 once it is unloading.
uint32_t SemTimeout();
inline bool Unloading() { return detail::g_unloading.load(std::memory_order_acquire); }
// Enters (true) or leaves (false) the unloading mode: sets the unloading
// flag and the semaphore time-out together.
void SetUnloading(bool unloading);

// The registry key opened at attach, or null.
os::RegistryKey *RegistryKey();
void SetRegistryKey(os::RegistryKey *key);

// Set by attach, cleared by detach.
// The services shared block ("KX-VISA Services Shared Data") in this
// process's view of the section, or null before attach.
inline uint8_t *ServicesBlock() { return detail::g_servicesBlock.load(std::memory_order_acquire); }
// The number of resource records (configuration "MaxNumResources").
inline uint32_t MaxNumResources() { return detail::g_maxNumResources.load(std::memory_order_acquire); }
// This process's resource mutex table: MaxNumResources semaphore handles,
// null until the process first counts a session on that record.
inline kxvisaSemHandle *ResourceMutexTable() {
  return detail::g_resourceMutexTable.load(std::memory_order_acquire);
}
void SetServices(uint8_t *servicesBlock, uint32_t maxNumResources, kxvisaSemHandle *resourceMutexTable);

}  // namespace kxvisa::lib

#endif  // KXVISA_SRC_SECTION_STATE_H
