// Attach and detach.
//
// Attach holds the global mutex from before the section is opened until the
// attach count is raised (or a step failed), so that no process sees the
// section, the services block or the system semaphore table before their
// creator has initialised them, and no change of the attach count is lost.
//
// The attach count is recounted at every attach and detach from the
// section's attachment slots, one held by each attached process, so that a
// process killed while attached drops out of it at the next attach or
// detach of any process.
//
// A failed attach takes down everything it set up (the load cannot be
// refused: the library stays loaded but inert) and keeps its reason for
// kxvisaGetAttachStatus.
#include "lifetime/attach.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "config/cache.h"
#include "kxvisa/config.h"
#include "kxvisa/lifetime.h"
#include "kxvisa/platform.h"
#include "kxvisa/sem.h"
#include "kxvisa/shared.h"
#include "lifetime/section.h"
#include "lifetime/settings.h"
#include "lifetime/state.h"
#include "platform/mutex.h"
#include "platform/os.h"
#include "sem/tables.h"

namespace kxvisa::lib {
namespace {

constexpr char kRegistryKeyPath[] = "SOFTWARE\\Velantix\\KX-VISA for Windows CE";

// Trivially destructible: detach runs at process exit after the C++ static
// destructors.
std::mutex g_statusMutex;
ViStatus g_status = VI_ERROR_INV_SETUP;                                  // guarded by g_statusMutex
char g_reason[KXVISA_ATTACH_REASON_SIZE] = "the library is not attached";  // guarded by g_statusMutex

void SetStatus(ViStatus status, const std::string &reason) {
  std::lock_guard<std::mutex> lock(g_statusMutex);
  g_status = status;
  snprintf(g_reason, sizeof g_reason, "%s", reason.c_str());
}

// The parts attach has set up, for the undoing of a failed attach.
struct Progress {
  kxvisaSemHandle *resourceMutexes = nullptr;
  bool globalLocked = false;
};

void Undo(Progress &p) {
  sem::TakeDownProcessTable();
  config::ForgetSemaphore();
  sem::TakeDownSystemTable();
  SectionClose(true);
  if (p.globalLocked) GlobalUnlock();
  GlobalMutexClose();
  sem::DestroyProcessLock();
  os::RegistryClose(RegistryKey());
  SetRegistryKey(nullptr);
  visaFree(p.resourceMutexes);
}

bool Fail(Progress &p, ViStatus status, const std::string &reason) {
  Undo(p);
  SetStatus(status, reason);
  return false;
}

// The attach count after this process's attach (change +1) or detach (-1),
// with the global mutex held: the slots held by living processes. When the
// kernel cannot count them the count moves by one, as far as it goes.
uint16_t NewAttachCount(uint16_t count, int change) {
  long slots = SectionCountSlots();
  if (slots >= 0) return uint16_t(slots > 0xFFFF ? 0xFFFF : slots);
  if (change > 0) return count < 0xFFFF ? uint16_t(count + 1) : count;
  return count > 0 ? uint16_t(count - 1) : 0;
}

}  // namespace

bool Attach() {
  SetUnloading(false);
  if (ServicesBlock()) return false;  // attached already; nothing to undo
  Progress p;

  os::RegistryKey *key = os::RegistryOpen(kRegistryKeyPath);
  if (!key) {
    bool env = false;
    std::string file = os::RegistryFile(&env);
    return Fail(p, VI_ERROR_INV_SETUP,
                "registry key HKEY_LOCAL_MACHINE\\" + std::string(kRegistryKeyPath) + " not found in " + file);
  }
  SetRegistryKey(key);

  if (!ConfigPathAvailable()) return Fail(p, VI_ERROR_INV_SETUP, "the configuration file path is not available");

  if (!GlobalMutexOpen()) return Fail(p, VI_ERROR_SYSTEM_ERROR, "cannot create the global mutex");
  if (!sem::CreateProcessLock()) return Fail(p, VI_ERROR_SYSTEM_ERROR, "cannot create the process lock");

  int32_t sharedMemSize = ConfigLong("SharedMemSize", 196608);
  int32_t maxNumResources = ConfigLong("MaxNumResources", 256);
  int32_t numSystemSems = ConfigLong("NumSystemSems", 512);
  // 32-bit unsigned arithmetic, as every process computes it.
  uint32_t sectionSize = uint32_t(sharedMemSize) + 104u * uint32_t(numSystemSems);
  if (maxNumResources < 0 || uint64_t(maxNumResources) * 312u + 320u > 0x7FFFFFF8u)
    return Fail(p, VI_ERROR_INV_SETUP, "MaxNumResources is out of range");

  p.resourceMutexes = static_cast<kxvisaSemHandle *>(
      visaCalloc(uint32_t(maxNumResources ? maxNumResources : 1), sizeof(kxvisaSemHandle)));
  if (!p.resourceMutexes) return Fail(p, VI_ERROR_ALLOC, "no memory for the resource mutex table");

  if (!GlobalLock()) return Fail(p, VI_ERROR_SYSTEM_ERROR, "cannot take the global mutex");
  p.globalLocked = true;

  bool first = false;
  if (!SectionOpen(sectionSize, &first))
    return Fail(p, VI_ERROR_SYSTEM_ERROR,
                "cannot create or map the shared section \"" KXVISA_SHARED_SECTION_NAME "\" of " +
                    std::to_string(sectionSize) + " bytes");

  void *block = nullptr;
  ViBoolean created = 0;
  uint32_t blockSize = KXVISA_SERVICES_BLOCK_SIZE(maxNumResources);
  ViStatus status = visaAllocShared(KXVISA_SERVICES_BLOCK_NAME, blockSize, &block, &created);
  if (status < 0) {
    char reason[200];
    snprintf(reason, sizeof reason,
             "cannot claim the services shared block of %u bytes (status 0x%08X): %s", blockSize,
             unsigned(status),
             status == VI_ERROR_SYSTEM_ERROR ? "it exists with another size (MaxNumResources differs)"
                                             : "no room in the shared section");
    return Fail(p, status, reason);
  }
  auto *services = static_cast<kxvisaServicesHeader *>(block);
  if (created) {
    services->attachCount = 0;
    services->minAsyncCount = ConfigLong("MinAsyncCount", 512);
  }

  if (!sem::SetUpSystemTable()) return Fail(p, VI_ERROR_ALLOC, "cannot set up the system semaphore table");
  if (!sem::SetUpProcessTable())
    return Fail(p, VI_ERROR_ALLOC, "cannot set up the process semaphore table and the object-list locks");

  if (!SectionClaimSlot())
    return Fail(p, VI_ERROR_SYSTEM_ERROR, "cannot claim an attachment slot in the shared section");
  services->attachCount = NewAttachCount(services->attachCount, +1);
  GlobalUnlock();
  p.globalLocked = false;
  SetServices(static_cast<uint8_t *>(block), uint32_t(maxNumResources), p.resourceMutexes);
  SetStatus(VI_SUCCESS, "");
  return true;
}

bool Detach() {
  SetUnloading(true);
  visaGetIniString("", "", "", nullptr, nullptr);  // drops the configuration cache
  // Memory that other threads might still touch is only released when this
  // thread is alone; otherwise it stays until the process exits.
  bool release = !os::OtherThreadsRunning();
  uint8_t *block = ServicesBlock();
  kxvisaSemHandle *resourceMutexes = ResourceMutexTable();
  if (!block || !SectionView()) {
    sem::TakeDownProcessTable(release);
    if (release) config::ForgetSemaphore();
    if (release)
      visaFree(resourceMutexes);
    else
      sem::Retain(resourceMutexes);
    return false;
  }
  SetServices(nullptr, 0, nullptr);
  SetStatus(VI_ERROR_INV_SETUP, "the library has been detached");

  if (GlobalLock()) {
    auto *services = reinterpret_cast<kxvisaServicesHeader *>(block);
    // This process's slot goes first, so that the count leaves it out (a
    // forked child keeps its parent's slot and leaves the count as it is).
    SectionReleaseSlot();
    services->attachCount = NewAttachCount(services->attachCount, -1);
    GlobalUnlock();
  }
  sem::TakeDownProcessTable(release);
  // The INI service semaphore went with the process table. While other
  // threads run its handle is retained and stays valid (waits on it give up
  // at once), so that no query then runs on the cache without it.
  if (release) config::ForgetSemaphore();
  sem::TakeDownSystemTable(release);
  if (release)
    GlobalMutexClose();
  sem::DestroyProcessLock();
  SectionClose(release);
  if (!release) os::RetireNamedMutexes();
  os::RegistryClose(RegistryKey());
  SetRegistryKey(nullptr);
  if (release)
    visaFree(resourceMutexes);
  else
    sem::Retain(resourceMutexes);
  return true;
}

}  // namespace kxvisa::lib

extern "C" KXVISA_EXPORT ViStatus kxvisaGetAttachStatus(ViChar reason[KXVISA_ATTACH_REASON_SIZE]) {
  std::lock_guard<std::mutex> lock(kxvisa::lib::g_statusMutex);
  if (reason) snprintf(reason, KXVISA_ATTACH_REASON_SIZE, "%s", kxvisa::lib::g_reason);
  return kxvisa::lib::g_status;
}
