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

// Every wait of the library on its own semaphores uses this time-out:
// infinite while the library is in use, 0 once it is unloading.
uint32_t SemTimeout();
bool Unloading();
// Enters (true) or leaves (false) the unloading mode: sets the unloading
// flag and the semaphore time-out together.
void SetUnloading(bool unloading);

// The registry key opened at attach, or null.
os::RegistryKey *RegistryKey();
void SetRegistryKey(os::RegistryKey *key);

// Set by attach, cleared by detach.
// The services shared block ("KX-VISA Services Shared Data") in this
// process's view of the section, or null before attach.
uint8_t *ServicesBlock();
// The number of resource records (configuration "MaxNumResources").
uint32_t MaxNumResources();
// This process's resource mutex table: MaxNumResources semaphore handles,
// null until the process first counts a session on that record.
kxvisaSemHandle *ResourceMutexTable();
void SetServices(uint8_t *servicesBlock, uint32_t maxNumResources, kxvisaSemHandle *resourceMutexTable);

}  // namespace kxvisa::lib

#endif  // KXVISA_SRC_SECTION_STATE_H
