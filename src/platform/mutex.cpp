// SPDX-License-Identifier: MIT
// Named recursive mutexes in a shared table of named slots.
//
// Table layout (segment "KX-VISA Named Mutexes"; private to this library,
// so pthread types may live in it - but only processes of one word size can
// share it):
//   header: guard mutex (robust, process-shared), slot count, magic
//   slots:  name, used flag, reference count, the mutex (robust,
//           process-shared, recursive, no priority inheritance: with
//           priority inheritance glibc aborts on some targets once an
//           owner has died)
// A slot is found by hashing its name and probing linearly. Slots are never
// given back while the table exists, so probing always finds a name that
// was placed. The guard is held only to find or claim a slot.
//
// In this process the table is mapped once and shared by all handles; it is
// unmapped when the last handle closes. Lock order: g_tableMutex (process),
// then the table's guard.
#include "platform/mutex.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/os.h"
#include "platform/shm.h"
#include "platform/syscalls.h"

namespace kxvisa::os {
namespace {

constexpr char kTableName[] = "KX-VISA Named Mutexes";
// "KX", the layout's version and the size of a pthread mutex: a process
// whose slots are laid out differently (another word size, another
// version) refuses the table instead of corrupting it.
constexpr uint32_t kMagic = 0x4B580000u | (2u << 8) | uint32_t(sizeof(pthread_mutex_t));
// The largest table: its size must fit the address space of a 32-bit
// process with room to spare.
constexpr uint64_t kMaxTableBytes = 0x40000000u;

struct Slot {
  char name[NamedMutex::kMaxName + 1];
  uint32_t used;
  uint32_t refs;
  // Set by an owner that gave the mutex up as abandoned (Abandon), just
  // before its last unlock; taken by the next owner, who reports kAbandoned.
  uint32_t abandoned;
  pthread_mutex_t mutex;
};

// The table's header; its slots follow it.
struct Table {
  pthread_mutex_t guard;
  uint32_t slots;
  uint32_t magic;
};

constexpr size_t kSlotsAt = (sizeof(Table) + alignof(Slot) - 1) / alignof(Slot) * alignof(Slot);

uint64_t TableBytes(uint32_t slots) { return kSlotsAt + uint64_t(slots) * sizeof(Slot); }

Slot *SlotAt(Table *t, uint32_t i) {
  return reinterpret_cast<Slot *>(reinterpret_cast<uint8_t *>(t) + kSlotsAt) + i;
}

std::mutex g_tableMutex;
SharedSegment *g_segment = nullptr;    // guarded by g_tableMutex
uint32_t g_handles = 0;                // guarded by g_tableMutex
uint32_t g_room = kDefaultNamedMutexRoom;  // guarded by g_tableMutex

Table *TableOf(SharedSegment *seg) { return reinterpret_cast<Table *>(seg->data()); }

bool InitMutex(pthread_mutex_t *m, bool recursive) {
  pthread_mutexattr_t a;
  if (pthread_mutexattr_init(&a) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_NONE) == 0 &&
            pthread_mutexattr_settype(&a, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_NORMAL) == 0 &&
            g_syscalls.mutexInit(m, &a) == 0;
  pthread_mutexattr_destroy(&a);
  return ok;
}

// context: the slot count.
bool InitTable(uint8_t *data, size_t size, void *context) {
  uint32_t slots = *static_cast<uint32_t *>(context);
  if (size < TableBytes(slots)) return false;
  auto *t = reinterpret_cast<Table *>(data);
  if (!InitMutex(&t->guard, false)) return false;
  t->slots = slots;
  t->magic = kMagic;
  return true;
}

// Locks m, waiting at most ms milliseconds (neither 0 nor infinite): the
// lock's result, ETIMEDOUT when the wait ran out.
int TimedLock(pthread_mutex_t *m, uint32_t ms) {
  int r;
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not know pthread_mutex_clocklock (it would take the
  // mutex for unlocked); under it the wall clock bounds the wait.
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
#else
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
#endif
  deadline.tv_sec += time_t(ms / 1000);
  deadline.tv_nsec += long(ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  do {
#if defined(__SANITIZE_THREAD__)
    r = pthread_mutex_timedlock(m, &deadline);
#else
    r = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline);
#endif
  } while (r == EINTR);
  return r;
}

// The guard is only held for a few instructions, so a dead holder can only
// have left a slot whose used flag is not yet set: taking over is safe. A
// live holder that keeps it past HoldTimeoutMs is wedged: false.
bool LockGuard(Table *t) {
  uint32_t ms = HoldTimeoutMs();
  int r = ms == 0 ? pthread_mutex_trylock(&t->guard) : TimedLock(&t->guard, ms);
  if (r == EOWNERDEAD) pthread_mutex_consistent(&t->guard);
  return r == 0 || r == EOWNERDEAD;
}

// Whether the calling thread owns m. glibc keeps the owner's thread
// identifier in the mutex (the kernel's robust-list protocol needs it
// there); it is read atomically, as other threads may be locking.
bool OwnedByCaller(pthread_mutex_t *m) {
  return uint32_t(__atomic_load_n(&m->__data.__owner, __ATOMIC_RELAXED)) == CurrentThreadId();
}

uint32_t Hash(const char *s) {
  uint32_t h = 2166136261u;
  for (; *s; ++s) h = (h ^ uint8_t(*s)) * 16777619u;
  return h;
}

// Maps the table for one more handle; null when it cannot be opened.
Table *AddHandle() {
  if (!g_segment) {
    // Half as many slots again as names are expected, so that probing stays
    // short in a nearly full table.
    uint64_t slots = uint64_t(g_room) + g_room / 2;
    if (slots > 0xFFFFFFFFu || TableBytes(uint32_t(slots)) > kMaxTableBytes) return nullptr;
    uint32_t count = uint32_t(slots);
    bool created = false;
    g_segment = SharedSegment::Open(kTableName, size_t(TableBytes(count)), &created, InitTable, &count);
    if (!g_segment) return nullptr;
    if (g_segment->size() < sizeof(Table) || TableOf(g_segment)->magic != kMagic ||
        g_segment->size() < TableBytes(TableOf(g_segment)->slots)) {
      SharedSegment::Close(g_segment);
      g_segment = nullptr;
      return nullptr;
    }
  }
  ++g_handles;
  return TableOf(g_segment);
}

void DropHandle() {
  if (--g_handles == 0 && g_segment) {
    SharedSegment::Close(g_segment);
    g_segment = nullptr;
  }
}

}  // namespace

NamedMutex *NamedMutex::Open(const char *name) {
  if (!name || strnlen(name, kMaxName + 1) > size_t(kMaxName)) return nullptr;
  void *room = g_syscalls.malloc(sizeof(NamedMutex));
  auto *handle = room ? new (room) NamedMutex : nullptr;
  if (!handle) return nullptr;
  std::lock_guard<std::mutex> process(g_tableMutex);
  Table *t = AddHandle();
  if (!t) {
    DeleteObject(handle);
    return nullptr;
  }
  if (!LockGuard(t)) {
    DropHandle();
    DeleteObject(handle);
    errno = ETIMEDOUT;
    return nullptr;
  }
  Slot *found = nullptr;
  uint32_t slots = t->slots;
  uint32_t start = Hash(name) % slots;
  for (uint32_t k = 0; k < slots; ++k) {
    Slot *s = SlotAt(t, uint32_t((uint64_t(start) + k) % slots));
    if (!s->used) {
      memset(s->name, 0, sizeof s->name);
      strcpy(s->name, name);
      if (!InitMutex(&s->mutex, true)) break;
      s->refs = 0;
      s->abandoned = 0;
      s->used = 1;
      found = s;
      break;
    }
    if (strcmp(s->name, name) == 0) {
      found = s;
      break;
    }
  }
  if (found) ++found->refs;
  pthread_mutex_unlock(&t->guard);
  if (!found) {
    DropHandle();
    DeleteObject(handle);
    return nullptr;
  }
  handle->slot_ = found;
  handle->mutex_ = &found->mutex;
  handle->abandoned_ = &found->abandoned;
  return handle;
}

void NamedMutex::Close(NamedMutex *mutex) {
  if (!mutex) return;
  mutex->Abandon();
  std::lock_guard<std::mutex> process(g_tableMutex);
  if (g_segment) {
    Table *t = TableOf(g_segment);
    if (LockGuard(t)) {
      auto *s = static_cast<Slot *>(mutex->slot_);
      if (s->refs) --s->refs;
      pthread_mutex_unlock(&t->guard);
    }
    DropHandle();
  }
  DeleteObject(mutex);
}

int NamedMutex::WaitLock(uint32_t ms) { return TimedLock(mutex_, ms); }

bool NamedMutex::Owned() const { return OwnedByCaller(mutex_); }

NamedMutex::Result NamedMutex::Settle(int r) {
  switch (r) {
    case 0:
      if (__atomic_load_n(abandoned_, __ATOMIC_RELAXED) != 0 && __atomic_exchange_n(abandoned_, 0, __ATOMIC_ACQ_REL))
        return Result::kAbandoned;
      return Result::kAcquired;
    case EOWNERDEAD:
      // The owner died holding it. Mark the mutex usable again at once; the
      // caller owns it, once.
      pthread_mutex_consistent(mutex_);
      __atomic_store_n(abandoned_, 0, __ATOMIC_RELAXED);
      return Result::kAbandoned;
    case EBUSY:
    case ETIMEDOUT:
      return Result::kTimeout;
    default:
      return Result::kFailed;
  }
}

bool NamedMutex::Abandon() {
  auto *slot = static_cast<Slot *>(slot_);
  pthread_mutex_t *m = &slot->mutex;
  if (!OwnedByCaller(m)) return false;
  // Nobody else can lock before the last unlock below, which publishes the
  // mark to the next owner.
  __atomic_store_n(&slot->abandoned, 1, __ATOMIC_RELAXED);
  while (OwnedByCaller(m) && pthread_mutex_unlock(m) == 0) {
  }
  return true;
}

void ReserveNamedMutexes(uint32_t names) {
  std::lock_guard<std::mutex> process(g_tableMutex);
  g_room = names > kDefaultNamedMutexRoom ? names : kDefaultNamedMutexRoom;
}

void RetireNamedMutexes() {
  std::lock_guard<std::mutex> process(g_tableMutex);
  if (!g_segment) return;
  SharedSegment::Close(g_segment, false);
  g_segment = nullptr;
  g_handles = 0;
}

void PrepareNamedMutexFork() {
  g_tableMutex.lock();  // held across the fork, released by the handlers below
  if (g_segment) g_segment->PrepareFork();
}

void NamedMutexesForkedParent() {
  if (g_segment) g_segment->ForkedParent();
  g_tableMutex.unlock();
}

bool NamedMutexesForkedChild() {
  bool own = !g_segment || g_segment->ForkedChild();
  g_tableMutex.unlock();
  return own;
}

bool RobustMutexesSupported() {
  void *head = nullptr;
  size_t len = 0;
  return syscall(SYS_get_robust_list, 0, &head, &len) == 0 || errno != ENOSYS;
}

}  // namespace kxvisa::os
