// SPDX-License-Identifier: MIT
// System and process semaphores.
//
// Divisions:
//   entries      field access and the fresh state of an entry
//   process lock the counter-and-event lock of the process table
//   tables       the two table descriptors, their set-up and take-down
//   exports      visaSemAlloc, visaSemAcquire, visaSemRelease, visaSemFree,
//                kxvisaSemCloseMutex
//
// A semaphore entry is read and written by several threads (and, in the
// system table, processes) at once: its lock counter by every acquirer and
// releaser, its owner fields and hold count by the thread that has just
// acquired or is releasing it and by the recursion test of every acquirer.
// All such accesses go through std::atomic_ref on the entry's words. The
// free flag, type and name change only under the table's lock.
//
// A process semaphore is a counter-and-event pair: the counter counts
// holders and waiters minus one. Acquiring a free semaphore and releasing
// one nobody waits for touch the counter only. When a waiter's time-out
// meets a release, the event's SetIf / Wait-with-undo (event.h) settle who
// gets the semaphore: either the release's Set reaches the waiter, or the
// waiter's undo runs before the releaser looks at the counter - never a Set
// that nobody takes, which would let a later acquirer in while the
// semaphore is held.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kxvisa/platform.h"
#include "kxvisa/sem.h"
#include "section/section.h"
#include "section/settings.h"
#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/os.h"
#include "sem/tables.h"

extern "C" ViStatus visaAllocShared(ViConstString name, ViUInt32 size, void **address, ViBoolean *created);

namespace kxvisa::sem {
namespace {

// ---- entries ----------------------------------------------------------------

constexpr uint32_t kNobody = 0xFFFFFFFFu;
constexpr int kMaxName = 79;
constexpr char kSystemTableName[] = "KXVISA_SYSTEM_SEMAPHORES";
constexpr char kSystemBlockName[] = "KX-VISA Win32 Mutex Shared Memory Section";

template <class T>
std::atomic_ref<T> At(T &field) {
  return std::atomic_ref<T>(field);
}

void MakeFresh(kxvisaSemEntry *e) {
  At(e->lockCounter).store(-1);
  At(e->freeFlag).store(1);
  At(e->ownerProcess).store(kNobody);
  At(e->ownerThread).store(kNobody);
  At(e->type).store(0);
  e->reserved = 0;
  At(e->holdCount).store(0);
}

// This process's handle of a semaphore. object is the named mutex of a
// system semaphore or the event of a process semaphore. holder is the
// thread of this process that holds a system semaphore (0: none): the
// recursion test of system semaphores uses it rather than the shared owner
// fields, which a dead process with a recycled identifier could match.
struct Sem {
  uint16_t shared = 0;
  kxvisaSemEntry *entry = nullptr;
  void *object = nullptr;
  std::atomic<uint32_t> holder{0};
};

os::Event *EventOf(Sem *s) { return static_cast<os::Event *>(s->object); }
os::NamedMutex *MutexOf(Sem *s) { return static_cast<os::NamedMutex *>(s->object); }

// ---- process lock -----------------------------------------------------------

std::atomic<os::Event *> g_processLockEvent{nullptr};
std::atomic<int32_t> g_processLockCounter{-1};

bool DecrementCounts(void *counter) { return static_cast<std::atomic<int32_t> *>(counter)->fetch_sub(1) - 1 >= 0; }

// ---- tables -------------------------------------------------------------------

struct Table {
  kxvisaSemEntry *entries = nullptr;
  uint16_t shared = 0;
  uint32_t count = 0;
  char name[80] = {};
  Sem **handles = nullptr;
};

// g_process is guarded by the process lock, g_system by the global mutex.
Table g_process;
Table g_system;
// Set while the process table is usable; read without the lock to refuse
// process allocations before attach or after detach.
std::atomic<bool> g_processReady{false};
// Set in a forked child whose system table is not the other processes'.
std::atomic<bool> g_systemRefused{false};

void CloseAll(Table &t, bool release);

}  // namespace

namespace {
// Blocks kept until the process exits (see Retain). Trivially destructible
// on purpose: detach runs after the C++ static destructors.
struct Retained {
  Retained *next;
  void *block;
};
std::atomic<Retained *> g_retained{nullptr};
}  // namespace

void RefuseSystemSemaphores() { g_systemRefused.store(true); }

void Retain(void *block) {
  if (!block) return;
  auto *r = static_cast<Retained *>(malloc(sizeof(Retained)));
  if (!r) return;
  r->block = block;
  r->next = g_retained.load();
  while (!g_retained.compare_exchange_weak(r->next, r)) {
  }
}

bool CreateProcessLock() {
  if (g_processLockEvent.load()) return true;
  os::Event *e = os::Event::Create();
  if (!e) return false;
  g_processLockCounter.store(-1);
  g_processLockEvent.store(e);
  return true;
}

void DestroyProcessLock() {
  // Another thread may still be about to use the event while the process
  // goes down; the event is only destroyed when this thread is alone.
  if (os::OtherThreadsRunning()) return;
  os::Event *e = g_processLockEvent.exchange(nullptr);
  os::Event::Destroy(e);
  g_processLockCounter.store(-1);
}

void LockProcess() {
  if (g_processLockCounter.fetch_add(1) + 1 >= 1) g_processLockEvent.load()->Wait(os::kInfinite);
}

void UnlockProcess() {
  int32_t expected = 0;
  if (g_processLockCounter.compare_exchange_strong(expected, -1)) return;
  if (g_processLockEvent.load()->SetIf(DecrementCounts, &g_processLockCounter)) os::Sleep(0);
}

namespace {

// Creates this process's handle of entry i of t (step 7 of an allocation).
// Caller holds the table's lock. Null when memory or the platform object
// cannot be had.
Sem *CreateHandle(Table &t, uint32_t i, uint16_t type) {
  t.handles[i] = nullptr;
  Sem *s = new (std::nothrow) Sem;
  if (!s) return nullptr;
  if (t.shared) {
    char name[96];
    snprintf(name, sizeof name, "%s #%ld", t.name, long(i));
    s->object = os::NamedMutex::Open(name);
  } else {
    s->object = os::Event::Create();
  }
  if (!s->object) {
    delete s;
    return nullptr;
  }
  s->shared = t.shared;
  s->entry = &t.entries[i];
  At(s->entry->freeFlag).store(0);
  At(s->entry->type).store(type);
  t.handles[i] = s;
  return s;
}

// A system semaphore that the calling thread holds, given up as abandoned
// (the next owner, in any process, takes it over): for a handle closed or a
// library unloaded under its holder, who can release it no more.
void GiveUpIfHeld(Sem *s) {
  if (!s->shared || s->holder.load(std::memory_order_relaxed) != os::CurrentThreadId()) return;
  kxvisaSemEntry *e = s->entry;
  At(e->holdCount).store(0, std::memory_order_relaxed);
  At(e->ownerProcess).store(kNobody, std::memory_order_relaxed);
  At(e->ownerThread).store(kNobody, std::memory_order_relaxed);
  s->holder.store(0, std::memory_order_relaxed);
  MutexOf(s)->Abandon();
}

void DestroyObject(Sem *s) {
  GiveUpIfHeld(s);
  if (s->shared)
    os::NamedMutex::Close(MutexOf(s));
  else
    os::Event::Destroy(EventOf(s));
}

// With release false only the calling thread's system semaphores are given
// up: the handles stay for the other threads, and what those threads hold
// goes to the next owner when they end (the mutex table stays mapped).
void CloseAll(Table &t, bool release) {
  if (!t.handles) return;
  if (!release) {
    for (uint32_t i = 0; i < t.count; ++i)
      if (t.handles[i]) GiveUpIfHeld(t.handles[i]);
    return;
  }
  for (uint32_t i = 0; i < t.count; ++i) {
    Sem *s = t.handles[i];
    t.handles[i] = nullptr;
    if (!s) continue;
    DestroyObject(s);
    delete s;
  }
}

bool SetUp(Table &t, bool shared) {
  const lib::Settings &settings = lib::CurrentSettings();
  int32_t count = shared ? settings.numSystemSems : settings.numProcessSems;
  if (count < 1) return false;
  auto **handles = static_cast<Sem **>(visaCalloc(uint32_t(count), sizeof(Sem *)));
  if (!handles) return false;
  kxvisaSemEntry *entries = nullptr;
  if (shared) {
    void *block = nullptr;
    ViBoolean created = 0;
    if (uint64_t(count) * sizeof(kxvisaSemEntry) > 0x7FFFFFF8u ||
        visaAllocShared(kSystemBlockName, uint32_t(count) * sizeof(kxvisaSemEntry), &block, &created) < 0) {
      visaFree(handles);
      return false;
    }
    entries = static_cast<kxvisaSemEntry *>(block);
    if (created)
      for (int32_t i = 0; i < count; ++i) MakeFresh(&entries[i]);
  } else {
    entries = static_cast<kxvisaSemEntry *>(visaCalloc(uint32_t(count), sizeof(kxvisaSemEntry)));
    if (!entries) {
      visaFree(handles);
      return false;
    }
    for (int32_t i = 0; i < count; ++i) MakeFresh(&entries[i]);
  }
  t.entries = entries;
  t.shared = shared ? 1 : 0;
  t.count = uint32_t(count);
  if (shared)
    snprintf(t.name, sizeof t.name, "%s", kSystemTableName);
  else
    snprintf(t.name, sizeof t.name, "%ld KXVISA_PROCESS_MUTEX", long(int32_t(os::CurrentProcessId())));
  t.handles = handles;
  return true;
}

void Clear(Table &t, bool release) {
  if (release) {
    if (!t.shared) visaFree(t.entries);
    visaFree(t.handles);
  } else {
    // Kept for threads that may still use them; the handle table keeps its
    // handles (and their events) reachable.
    if (!t.shared) Retain(t.entries);
    Retain(t.handles);
  }
  t.entries = nullptr;
  t.count = 0;
  t.name[0] = 0;
  t.handles = nullptr;
}

}  // namespace

bool SetUpSystemTable() {
  if (!lib::GlobalLock()) return false;
  bool ok = g_system.count != 0 || SetUp(g_system, true);
  lib::GlobalUnlock();
  return ok;
}

bool SetUpProcessTable() {
  if (!g_processLockEvent.load()) return false;
  LockProcess();
  bool ok = g_process.count != 0 || SetUp(g_process, false);
  UnlockProcess();
  if (!ok) return false;
  g_processReady.store(true);
  return true;
}

void TakeDownProcessTable(bool release) {
  g_processReady.store(false);
  if (!g_processLockEvent.load()) return;
  LockProcess();
  CloseAll(g_process, release);
  Clear(g_process, release);
  UnlockProcess();
}

void TakeDownSystemTable(bool release) {
  // Only this process's attach and detach change its table: without one
  // set up there is nothing to take down, and no need to wait for the
  // global mutex (which a failed attach may have failed to get).
  if (!g_system.handles) return;
  if (!lib::GlobalLock()) return;
  CloseAll(g_system, release);
  Clear(g_system, release);
  lib::GlobalUnlock();
}

uint32_t SystemTableCount() {
  if (!lib::GlobalLock()) return 0;
  uint32_t n = g_system.count;
  lib::GlobalUnlock();
  return n;
}

uint32_t ProcessTableCount() {
  if (!g_processReady.load()) return 0;
  LockProcess();
  uint32_t n = g_process.count;
  UnlockProcess();
  return n;
}

namespace {

ViStatus Alloc(Table &t, const char *name, uint16_t type, Sem **out) {
  if (t.count == 0) return VI_ERROR_ALLOC;
  size_t len = strlen(name);
  for (uint32_t i = 0; i < t.count; ++i) {
    kxvisaSemEntry *e = &t.entries[i];
    if (At(e->freeFlag).load() != 0) {
      // The name goes in before the entry is marked in use, so that a
      // process that dies in between leaves no nameless entry in use.
      memcpy(e->name, name, len + 1);
      Sem *s = CreateHandle(t, i, type);
      if (!s) return VI_ERROR_ALLOC;
      *out = s;
      return VI_SUCCESS;
    }
    if (memcmp(e->name, name, len + 1) == 0) {
      Sem *s = t.handles[i];
      if (!s) {
        // A process semaphore always has its handle; a system semaphore
        // that another process created gets this process's handle now.
        if (!t.shared) return VI_ERROR_ALLOC;
        s = CreateHandle(t, i, type);
        if (!s) return VI_ERROR_ALLOC;
      }
      *out = s;
      return VI_SUCCESS;
    }
  }
  return VI_ERROR_ALLOC;
}

// A recursive acquisition by the holder, who alone writes the hold count
// while it holds the semaphore.
ViStatus AcquireAgain(kxvisaSemEntry *e, ViBoolean *acquired) {
  At(e->holdCount).store(At(e->holdCount).load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (acquired) *acquired = VI_TRUE;
  return VI_SUCCESS;
}

// A process semaphore's counter: -1 free, 0 held, n > 0 held with n
// waiters. Taking a free one without waiters is the counter's step from -1
// to 0.
bool TakeFree(kxvisaSemEntry *e) {
  int32_t free = -1;
  return At(e->lockCounter).compare_exchange_strong(free, 0);
}

// Holds are short (list locks, event tables), so an acquirer that finds
// the semaphore held spins a while before it sleeps: a sleep and a wake-up
// cost tens of microseconds, most holds a fraction of one. The spin lasts
// at most about what one wake-up costs (so it never costs more than twice
// what sleeping at once would); it stops at once when others already sleep
// for it (they are handed the semaphore in turn, and a spinner must not
// pass them), and never spins where the process has one processor, as the
// holder cannot run meanwhile. The clock is read every few rounds only.
constexpr uint64_t kSpinMicros = 20;
constexpr int kSpinRoundsPerClockRead = 32;

bool SpinForFree(kxvisaSemEntry *e) {
  if (!os::SpinningCanHelp()) return false;
  uint64_t start = 0;
  for (int i = 1;; ++i) {
    int32_t c = At(e->lockCounter).load(std::memory_order_relaxed);
    if (c > 0) return false;
    if (c < 0 && TakeFree(e)) return true;
    os::SpinPause();
    if (i % kSpinRoundsPerClockRead == 0) {
      uint64_t now = os::MonotonicMicros();
      if (start == 0)
        start = now;
      else if (now - start >= kSpinMicros)
        return false;
    }
  }
}

struct CounterUndo {
  static void Run(void *entry) { At(static_cast<kxvisaSemEntry *>(entry)->lockCounter).fetch_sub(1); }
  static bool Release(void *entry) {
    return At(static_cast<kxvisaSemEntry *>(entry)->lockCounter).fetch_sub(1) - 1 >= 0;
  }
};

}  // namespace

namespace {

ViStatus AcquireAs(kxvisaSemHandle semaphore, uint32_t timeout, ViBoolean *acquired, bool *abandoned, bool spin) {
  *abandoned = false;
  Sem *s = static_cast<Sem *>(semaphore);
  kxvisaSemEntry *e = s->entry;
  uint32_t tid = os::CurrentThreadId();
  bool ok;
  if (s->shared) {
    if (g_systemRefused.load(std::memory_order_relaxed)) [[unlikely]] {
      if (acquired) *acquired = VI_FALSE;
      return VI_ERROR_INV_OBJECT;
    }
    // Recursion. A system semaphore's owner is always admitted again (the
    // platform mutex would admit it anyway) and the acquisition is
    // counted, so that the owner's releases in the end free the mutex.
    if (s->holder.load(std::memory_order_relaxed) == tid) return AcquireAgain(e, acquired);
    os::NamedMutex::Result r = MutexOf(s)->Lock(timeout);
    ok = r == os::NamedMutex::Result::kAcquired || r == os::NamedMutex::Result::kAbandoned;
    *abandoned = r == os::NamedMutex::Result::kAbandoned;
    if (ok) s->holder.store(tid, std::memory_order_relaxed);
  } else {
    if (At(e->type).load(std::memory_order_relaxed) == 1 &&
        At(e->ownerThread).load(std::memory_order_relaxed) == tid &&
        At(e->ownerProcess).load(std::memory_order_relaxed) == os::CurrentProcessId())
      return AcquireAgain(e, acquired);
    ok = TakeFree(e) || (spin && timeout != 0 && SpinForFree(e)) || At(e->lockCounter).fetch_add(1) + 1 <= 0 ||
         EventOf(s)->Wait(timeout, CounterUndo::Run, e);
  }
  if (!ok) {
    if (acquired) *acquired = VI_FALSE;
    return VI_ERROR_TMO;
  }
  At(e->ownerProcess).store(os::CurrentProcessId(), std::memory_order_relaxed);
  At(e->ownerThread).store(tid, std::memory_order_relaxed);
  At(e->holdCount).store(1, std::memory_order_relaxed);
  if (acquired) *acquired = VI_TRUE;
  return VI_SUCCESS;
}

}  // namespace

ViStatus Acquire(kxvisaSemHandle semaphore, uint32_t timeout, ViBoolean *acquired, bool *abandoned) {
  return AcquireAs(semaphore, timeout, acquired, abandoned, true);
}

ViStatus AwaitSignal(kxvisaSemHandle semaphore, uint32_t timeout, ViBoolean *acquired) {
  if (!semaphore) return VI_ERROR_INV_OBJECT;
  bool abandoned;
  return AcquireAs(semaphore, timeout, acquired, &abandoned, false);
}

bool SystemSemaphoreFree(kxvisaSemHandle semaphore) {
  Sem *s = static_cast<Sem *>(semaphore);
  if (!s || !s->shared || g_systemRefused.load(std::memory_order_relaxed)) return false;
  return MutexOf(s)->Free();
}

}  // namespace kxvisa::sem

using namespace kxvisa;
using sem::At;
using sem::Sem;

extern "C" {

KXVISA_EXPORT ViStatus visaSemAlloc(ViConstString name, ViUInt16 system, ViUInt16 type,
                                    kxvisaSemHandle *semaphore) {
  if (!name || !semaphore) return VI_ERROR_USER_BUF;
  if (strnlen(name, sem::kMaxName + 1) > size_t(sem::kMaxName)) return VI_ERROR_INV_PARAMETER;
  Sem *s = nullptr;
  ViStatus status;
  if (system) {
    if (!lib::GlobalLock()) return VI_ERROR_ALLOC;
    status = sem::Alloc(sem::g_system, name, type, &s);
    lib::GlobalUnlock();
  } else {
    if (!sem::g_processReady.load()) return VI_ERROR_ALLOC;
    sem::LockProcess();
    status = sem::Alloc(sem::g_process, name, type, &s);
    sem::UnlockProcess();
  }
  if (status == VI_SUCCESS) *semaphore = s;
  return status;
}

KXVISA_EXPORT ViStatus visaSemAcquire(kxvisaSemHandle semaphore, ViUInt32 timeout, ViBoolean *acquired) {
  if (!semaphore) return VI_ERROR_INV_OBJECT;
  bool abandoned;
  return sem::Acquire(semaphore, timeout, acquired, &abandoned);
}

KXVISA_EXPORT ViStatus visaSemRelease(kxvisaSemHandle semaphore, ViBoolean *acquired) {
  if (!semaphore) return VI_ERROR_INV_OBJECT;
  if (acquired && *acquired == 0) return VI_SUCCESS;
  Sem *s = static_cast<Sem *>(semaphore);
  kxvisaSemEntry *e = s->entry;
  if (acquired) *acquired = VI_FALSE;

  // Only the owning thread can unlock a platform mutex: refuse before
  // anything changes.
  if (s->shared && s->holder.load(std::memory_order_relaxed) != os::CurrentThreadId()) {
    return At(e->holdCount).load(std::memory_order_relaxed) == 0 ? VI_ERROR_SESN_NLOCKED : VI_ERROR_SYSTEM_ERROR;
  }
  // The hold count is the holder's: only the thread releasing the holder's
  // acquisition writes it (releasing one acquisition from two threads at
  // once is the caller's race).
  uint32_t held = At(e->holdCount).load(std::memory_order_relaxed);
  if (held == 0) return VI_ERROR_SESN_NLOCKED;
  At(e->holdCount).store(held - 1, std::memory_order_relaxed);
  if (held > 1) return VI_SUCCESS;

  At(e->ownerProcess).store(sem::kNobody, std::memory_order_relaxed);
  At(e->ownerThread).store(sem::kNobody, std::memory_order_relaxed);
  if (s->shared) {
    s->holder.store(0, std::memory_order_relaxed);
    if (!sem::MutexOf(s)->Unlock()) return VI_ERROR_SYSTEM_ERROR;
    return VI_SUCCESS;
  }
  int32_t alone = 0;
  if (At(e->lockCounter).compare_exchange_strong(alone, -1)) return VI_SUCCESS;
  if (sem::EventOf(s)->SetIf(sem::CounterUndo::Release, e)) os::Sleep(0);
  return VI_SUCCESS;
}

KXVISA_EXPORT ViBoolean kxvisaSemCloseMutex(kxvisaSemHandle semaphore) {
  Sem *s = static_cast<Sem *>(semaphore);
  if (!s || !s->entry || !s->object) return VI_FALSE;
  sem::Table &t = s->shared ? sem::g_system : sem::g_process;
  if (s->shared) {
    if (!lib::GlobalLock()) return VI_FALSE;
  } else {
    if (!sem::g_processLockEvent.load()) return VI_FALSE;
    sem::LockProcess();
    sem::MakeFresh(s->entry);
  }
  for (uint32_t i = 0; t.handles && i < t.count; ++i) {
    if (t.handles[i] == s) {
      t.handles[i] = nullptr;
      break;
    }
  }
  if (s->shared)
    lib::GlobalUnlock();
  else
    sem::UnlockProcess();
  sem::DestroyObject(s);
  delete s;
  return VI_TRUE;
}

KXVISA_EXPORT ViStatus visaSemFree(kxvisaSemHandle semaphore) {
  if (!semaphore) return VI_ERROR_INV_OBJECT;
  if (static_cast<Sem *>(semaphore)->shared) return VI_ERROR_NSUP_OPER;
  return kxvisaSemCloseMutex(semaphore) ? VI_SUCCESS : VI_ERROR_CLOSING_FAILED;
}

}  // extern "C"
