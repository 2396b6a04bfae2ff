// SPDX-License-Identifier: MIT
#include "section/state.h"

namespace kxvisa::lib {
namespace {
std::atomic<uint32_t> g_semTimeout{VI_TMO_INFINITE};
std::atomic<bool> g_unloading{false};
std::atomic<os::RegistryKey *> g_registryKey{nullptr};
std::atomic<uint8_t *> g_servicesBlock{nullptr};
std::atomic<uint32_t> g_maxNumResources{0};
std::atomic<kxvisaSemHandle *> g_resourceMutexTable{nullptr};
}  // namespace

uint32_t SemTimeout() { return g_semTimeout.load(std::memory_order_acquire); }
bool Unloading() { return g_unloading.load(std::memory_order_acquire); }

void SetUnloading(bool unloading) {
  g_unloading.store(unloading, std::memory_order_release);
  g_semTimeout.store(unloading ? 0u : VI_TMO_INFINITE, std::memory_order_release);
}

os::RegistryKey *RegistryKey() { return g_registryKey.load(std::memory_order_acquire); }
void SetRegistryKey(os::RegistryKey *key) { g_registryKey.store(key, std::memory_order_release); }

uint8_t *ServicesBlock() { return g_servicesBlock.load(std::memory_order_acquire); }
uint32_t MaxNumResources() { return g_maxNumResources.load(std::memory_order_acquire); }
kxvisaSemHandle *ResourceMutexTable() { return g_resourceMutexTable.load(std::memory_order_acquire); }

void SetServices(uint8_t *servicesBlock, uint32_t maxNumResources, kxvisaSemHandle *resourceMutexTable) {
  g_maxNumResources.store(maxNumResources, std::memory_order_release);
  g_resourceMutexTable.store(resourceMutexTable, std::memory_order_release);
  g_servicesBlock.store(servicesBlock, std::memory_order_release);
}

}  // namespace kxvisa::lib
