// SPDX-License-Identifier: MIT
#include "section/state.h"

namespace kxvisa::lib {
namespace {
// Holds the process-wide values behind the accessors of state.h in separate atomics. Stores
// release and loads acquire, so a reader that sees a new pointer also sees what its writer stored
// before it.
std::atomic<uint32_t> g_semTimeout{VI_TMO_INFINITE};
std::atomic<os::RegistryKey *> g_registryKey{nullptr};
}  // namespace

namespace detail {
std::atomic<uint8_t *> g_servicesBlock{nullptr};
std::atomic<uint32_t> g_maxNumResources{0};
std::atomic<kxvisaSemHandle *> g_resourceMutexTable{nullptr};
std::atomic<bool> g_unloading{false};
}  // namespace detail
using detail::g_maxNumResources;
using detail::g_resourceMutexTable;
using detail::g_servicesBlock;
using detail::g_unloading;

uint32_t SemTimeout() { return g_semTimeout.load(std::memory_order_acquire); }

void SetUnloading(bool unloading) {
  g_unloading.store(unloading, std::memory_order_release);
  // Stored after the flag, so a thread that reads the time-out 0 set here also finds Unloading
  // true.
  g_semTimeout.store(unloading ? 0u : VI_TMO_INFINITE, std::memory_order_release);
}

os::RegistryKey *RegistryKey() { return g_registryKey.load(std::memory_order_acquire); }
void SetRegistryKey(os::RegistryKey *key) { g_registryKey.store(key, std::memory_order_release); }


void SetServices(uint8_t *servicesBlock, uint32_t maxNumResources, kxvisaSemHandle *resourceMutexTable) {
  g_maxNumResources.store(maxNumResources, std::memory_order_release);
  g_resourceMutexTable.store(resourceMutexTable, std::memory_order_release);
  // Published last: whoever reads the new block also sees the count and table stored above.
  g_servicesBlock.store(servicesBlock, std::memory_order_release);
}

}  // namespace kxvisa::lib
