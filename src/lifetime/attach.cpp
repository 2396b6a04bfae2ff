// SPDX-License-Identifier: MIT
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

#include <cerrno>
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
#include "section/section.h"
#include "lifetime/read_settings.h"
#include "section/settings.h"
#include "section/state.h"
#include "lock/lock_internal.h"
#include "match/rsrc.h"
#include "objects/ledger.h"
#include "objects/lists.h"
#include "objects/resource_table.h"
#include "platform/mutex.h"
#include "platform/os.h"
#include "platform/shm.h"
#include "sem/tables.h"

namespace kxvisa::lib {
namespace {

constexpr char kRegistryKeyPath[] = "SOFTWARE\\Velantix\\KX-VISA for Windows CE";
// The registry value that gives the group of the named objects.
constexpr char kAccessGroupValue[] = "AccessGroup";

// Trivially destructible: detach runs at process exit after the C++ static
// destructors.
std::mutex g_statusMutex;
ViStatus g_status = VI_ERROR_INV_SETUP;                                  // guarded by g_statusMutex
char g_reason[KXVISA_ATTACH_REASON_MAX] = "the library is not attached";  // guarded by g_statusMutex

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

// The object lists forget their locks before the process semaphore table,
// which closes every process semaphore, is taken down.
void TakeDownProcessTable(bool release = true) {
  objects::ForgetLists();
  sem::TakeDownProcessTable(release);
}

void Undo(Progress &p) {
  TakeDownProcessTable();
  config::ForgetSemaphore();
  sem::TakeDownSystemTable();
  rsrc::DetachLedger(true);
  rsrc::CloseTableLock();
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

// The file of the mutex table that holds the global mutex.
constexpr char kMutexTableName[] = "KX-VISA Named Mutexes";

// The reason of an attach that found no registry key: the file is missing,
// or it lacks the key's section.
std::string RegistryKeyMissing(const std::string &file, bool fromEnvironment) {
  const std::string section = "[HKEY_LOCAL_MACHINE\\" + std::string(kRegistryKeyPath) + "]";
  const std::string buildTree = "a build tree has one in build/etc/kxvisa/registry.ini";
  os::FileProblem why;
  if (FILE *f = os::OpenForRead(file.c_str(), &why)) {
    fclose(f);
  } else if (why.kind == os::FileProblem::kMissing) {
    if (fromEnvironment)
      return "the registry file " + file + " named by KXVISA_REGISTRY is missing (" + strerror(why.error) +
             "); to fix it, point KXVISA_REGISTRY at an existing registry file (" + buildTree +
             "), or unset it to use the installed one, " KXVISA_DEFAULT_REGISTRY;
    return "the registry file " + file + " is missing (" + strerror(why.error) +
           "): the library is not installed; to fix it, install it, or point KXVISA_REGISTRY at a registry file (" +
           buildTree + ")";
  }
  return "registry key HKEY_LOCAL_MACHINE\\" + std::string(kRegistryKeyPath) + " not found in " + file +
         "; to fix it, add the section " + section + " with an InstDir value to it, or point KXVISA_REGISTRY at a " +
         "registry file that has one (" + buildTree + ")";
}

// The reason of an attach that gave up waiting for another process.
std::string HeldTooLong(const std::string &what) {
  return "another process has held " + what + " for more than " + std::to_string(os::HoldTimeoutMs()) +
         " ms (a process hung or stopped inside the library)";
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

// ---- fork ------------------------------------------------------------------
//
// A forked child of an attached process is attached in its own right: the
// section and the mutex table become its own (its own descriptions of their
// files, holding their own users marks, so that its parent's detach never
// removes them under it), and it claims an attachment slot of its own. Its
// attach count is recounted, as any process's, at the next attach or
// detach. Nothing here waits for another process: the child's only thread
// must not block on a lock that a thread of its parent held at the fork.
// A child that cannot be given its own attachment refuses every export
// that touches shared state, and kxvisaGetAttachStatus says why.

void BeforeFork() {
  os::PrepareNamedMutexFork();
  SectionPrepareFork();
}

void AfterForkInParent() {
  SectionForkedParent();
  os::NamedMutexesForkedParent();
}

void AfterForkInChild() {
  objects::ForkedChild();
  bool table = os::NamedMutexesForkedChild();
  bool section = SectionForkedChild();
  if (!ServicesBlock()) return;
  if (table && section && SectionClaimSlot()) return;
  sem::Retain(ResourceMutexTable());  // its handles are still the parent's copies
  SetServices(nullptr, 0, nullptr);
  sem::RefuseSystemSemaphores();
  ForgetSharedState();
  SetStatus(VI_ERROR_SYSTEM_ERROR,
            "this forked child could not get an attachment of its own (no file descriptor or memory at the fork)");
}

constexpr os::ForkHooks kForkHooks = {BeforeFork, AfterForkInParent, AfterForkInChild};

}  // namespace

bool Attach() {
  SetUnloading(false);
  if (ServicesBlock()) return false;  // attached already; nothing to undo
  Progress p;

  std::string registryProblem;
  os::RegistryKey *key = os::RegistryOpen(kRegistryKeyPath, &registryProblem);
  if (!key) {
    if (!registryProblem.empty())
      return Fail(p, VI_ERROR_FILE_ACCESS, "the registry file " + registryProblem);
    bool env = false;
    std::string file = os::RegistryFile(&env);
    return Fail(p, VI_ERROR_INV_SETUP, RegistryKeyMissing(file, env));
  }
  SetRegistryKey(key);

  // The access setting decides the names of the named objects, so it is
  // chosen before the first is opened. Administrators set it for every
  // program in the registry file; a KXVISA_GROUP of the environment wins.
  std::string group, accessProblem;
  bool haveGroup = os::RegistryQuery(key, kAccessGroupValue, &group);
  const std::string groupSource = "the value AccessGroup of the registry file " + os::RegistryFile(nullptr);
  if (!os::SetObjectAccess(haveGroup ? group.c_str() : nullptr, groupSource.c_str(), &accessProblem))
    return Fail(p, VI_ERROR_INV_SETUP, accessProblem);
  // The namespace and the access tag make the file names; one that cannot
  // be a file name is said so here rather than as a failed create below.
  for (const char *name : {kMutexTableName, KXVISA_SHARED_SECTION_NAME}) {
    std::string nameProblem = os::NameProblem(name);
    if (!nameProblem.empty()) return Fail(p, VI_ERROR_INV_SETUP, nameProblem);
  }

  if (!ConfigPathAvailable()) return Fail(p, VI_ERROR_INV_SETUP, "the configuration file path is not available");
  // Every key is read here, before the global mutex is taken: a slow or
  // odd file must never stall the other processes of the namespace.
  std::string configProblem;
  if (!ReadSettings(&configProblem)) return Fail(p, VI_ERROR_FILE_ACCESS, configProblem);
  const Settings &settings = CurrentSettings();

  int32_t sharedMemSize = settings.sharedMemSize;
  int32_t maxNumResources = settings.maxNumResources;
  int32_t numSystemSems = settings.numSystemSems;
  // The mutex table, made with the global mutex if this process is the
  // first, needs a name for every system semaphore and the global mutex.
  if (numSystemSems > 0) os::ReserveNamedMutexes(uint32_t(numSystemSems) + 1u);

  if (!GlobalMutexOpen()) {
    int error = errno;
    if (!os::SegmentProblem().empty()) return Fail(p, VI_ERROR_NPERMISSION, os::SegmentProblem());
    const std::string table = "the mutex table /dev/shm/" + os::NamespacedName(kMutexTableName);
    if (error == ETIMEDOUT) return Fail(p, VI_ERROR_TMO, HeldTooLong(table));
    return Fail(p, VI_ERROR_SYSTEM_ERROR, "cannot create the global mutex in " + table + ": " + strerror(error));
  }
  if (!sem::CreateProcessLock()) return Fail(p, VI_ERROR_SYSTEM_ERROR, "cannot create the process lock");
  if (!rsrc::OpenTableLock()) return Fail(p, VI_ERROR_SYSTEM_ERROR, "cannot create the resource table lock");

  // 32-bit unsigned arithmetic, as every process computes it.
  uint32_t sectionSize = uint32_t(sharedMemSize) + 104u * uint32_t(numSystemSems);
  if (maxNumResources < 0 || uint64_t(maxNumResources) * 312u + 320u > 0x7FFFFFF8u)
    return Fail(p, VI_ERROR_INV_SETUP, "MaxNumResources is out of range");

  p.resourceMutexes = static_cast<kxvisaSemHandle *>(
      visaCalloc(uint32_t(maxNumResources ? maxNumResources : 1), sizeof(kxvisaSemHandle)));
  if (!p.resourceMutexes) return Fail(p, VI_ERROR_ALLOC, "no memory for the resource mutex table");

  if (!GlobalLock()) {
    if (GlobalLockTimedOut()) return Fail(p, VI_ERROR_TMO, HeldTooLong("the global mutex \"KX-VISA Global Mutex Lock\""));
    return Fail(p, VI_ERROR_SYSTEM_ERROR, "cannot take the global mutex");
  }
  p.globalLocked = true;

  bool first = false;
  if (!SectionOpen(sectionSize, &first)) {
    int error = errno;
    if (!os::SegmentProblem().empty()) return Fail(p, VI_ERROR_NPERMISSION, os::SegmentProblem());
    const std::string file = "/dev/shm/" + os::NamespacedName(KXVISA_SHARED_SECTION_NAME);
    if (error == ETIMEDOUT) return Fail(p, VI_ERROR_TMO, HeldTooLong("the guard lock of the section " + file));
    return Fail(p, VI_ERROR_SYSTEM_ERROR,
                "cannot create or map the shared section " + file + " of " + std::to_string(sectionSize) +
                    " bytes: " + strerror(error));
  }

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
    services->minAsyncCount = settings.minAsyncCount;
  }

  if (!sem::SetUpSystemTable()) return Fail(p, VI_ERROR_ALLOC, "cannot set up the system semaphore table");
  // The list locks are allocated like any other semaphore, so outside the
  // process lock.
  if (!sem::SetUpProcessTable() || !objects::SetUpLists())
    return Fail(p, VI_ERROR_ALLOC, "cannot set up the process semaphore table and the object-list locks");

  if (!SectionClaimSlot())
    return Fail(p, VI_ERROR_SYSTEM_ERROR, "cannot claim an attachment slot in the shared section");
  if (!rsrc::AttachLedger(uint32_t(maxNumResources), uint32_t(SectionSlot())))
    return Fail(p, VI_ERROR_ALLOC, "cannot claim the resource ledger \"" KXVISA_RSRC_LEDGER_NAME "\"");
  services->attachCount = NewAttachCount(services->attachCount, +1);
  GlobalUnlock();
  p.globalLocked = false;
  SetServices(static_cast<uint8_t *>(block), uint32_t(maxNumResources), p.resourceMutexes);
  os::SetForkHooks(&kForkHooks);
  // What processes that are gone left counted on the records goes now.
  lock::SweepGone(false);
  SetStatus(VI_SUCCESS, "");
  return true;
}

bool Detach() {
  SetUnloading(true);
  visaGetIniString("", "", "", nullptr, nullptr);  // drops the configuration cache
  // Memory that other threads might still touch is only released when this
  // thread is alone; otherwise it stays until the process exits.
  bool release = !os::OtherThreadsRunning();
  if (release) match::ReleaseExpressionCache();
  uint8_t *block = ServicesBlock();
  kxvisaSemHandle *resourceMutexes = ResourceMutexTable();
  if (!block || !SectionView()) {
    TakeDownProcessTable(release);
    if (release) config::ForgetSemaphore();
    if (release)
      visaFree(resourceMutexes);
    else
      sem::Retain(resourceMutexes);
    return false;
  }
  // This process's own counts go with it, as do those of processes found
  // gone; while other threads may still use its sessions, only the latter.
  lock::SweepGone(release);
  rsrc::DetachLedger(release);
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
  TakeDownProcessTable(release);
  // The INI service semaphore went with the process table. While other
  // threads run its handle is retained and stays valid (waits on it give up
  // at once), so that no query then runs on the cache without it.
  if (release) config::ForgetSemaphore();
  sem::TakeDownSystemTable(release);
  rsrc::CloseTableLock(release);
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
  return kxvisaGetAttachReason(reason, KXVISA_ATTACH_REASON_SIZE);
}

extern "C" KXVISA_EXPORT ViStatus kxvisaGetAttachReason(ViChar *reason, ViUInt32 size) {
  std::lock_guard<std::mutex> lock(kxvisa::lib::g_statusMutex);
  if (reason && size) {
    // Cut to fit: a longer reason is meant to be cut for a short buffer.
    size_t n = strnlen(kxvisa::lib::g_reason, size - 1);
    memcpy(reason, kxvisa::lib::g_reason, n);
    reason[n] = '\0';
  }
  return kxvisa::lib::g_status;
}

extern "C" KXVISA_EXPORT ViStatus kxvisaGetObjectFile(ViConstString name, ViChar path[KXVISA_OBJECT_FILE_SIZE]) {
  if (!name || !path) return VI_ERROR_USER_BUF;
  std::string file = "/dev/shm/" + kxvisa::os::NamespacedName(name);
  if (file.size() >= KXVISA_OBJECT_FILE_SIZE) return VI_ERROR_INV_PARAMETER;
  memcpy(path, file.c_str(), file.size() + 1);
  return VI_SUCCESS;
}
