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
constexpr uint32_t kSlots = 4096;
// "KXMT" plus the size of a pthread mutex: a process whose mutexes are laid
// out differently (another word size) refuses the table instead of
// corrupting it.
constexpr uint32_t kMagic = 0x4B584D00u | uint32_t(sizeof(pthread_mutex_t));

struct Slot {
  char name[NamedMutex::kMaxName + 1];
  uint32_t used;
  uint32_t refs;
  pthread_mutex_t mutex;
};

struct Table {
  pthread_mutex_t guard;
  uint32_t slots;
  uint32_t magic;
  Slot slot[kSlots];
};

std::mutex g_tableMutex;
SharedSegment *g_segment = nullptr;  // guarded by g_tableMutex
uint32_t g_handles = 0;              // guarded by g_tableMutex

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

bool InitTable(uint8_t *data, size_t size, void *) {
  if (size < sizeof(Table)) return false;
  auto *t = reinterpret_cast<Table *>(data);
  if (!InitMutex(&t->guard, false)) return false;
  t->slots = kSlots;
  t->magic = kMagic;
  return true;
}

// The guard is only held for a few instructions, so a dead holder can only
// have left a slot whose used flag is not yet set: taking over is safe.
void LockGuard(Table *t) {
  if (pthread_mutex_lock(&t->guard) == EOWNERDEAD) pthread_mutex_consistent(&t->guard);
}

uint32_t Hash(const char *s) {
  uint32_t h = 2166136261u;
  for (; *s; ++s) h = (h ^ uint8_t(*s)) * 16777619u;
  return h;
}

// Maps the table for one more handle; null when it cannot be opened.
Table *AddHandle() {
  if (!g_segment) {
    bool created = false;
    g_segment = SharedSegment::Open(kTableName, sizeof(Table), &created, InitTable);
    if (!g_segment) return nullptr;
    if (g_segment->size() < sizeof(Table) || TableOf(g_segment)->magic != kMagic) {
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
  LockGuard(t);
  Slot *found = nullptr;
  uint32_t start = Hash(name) % kSlots;
  for (uint32_t k = 0; k < kSlots; ++k) {
    Slot *s = &t->slot[(start + k) % kSlots];
    if (!s->used) {
      memset(s->name, 0, sizeof s->name);
      strcpy(s->name, name);
      if (!InitMutex(&s->mutex, true)) break;
      s->refs = 0;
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
  return handle;
}

void NamedMutex::Close(NamedMutex *mutex) {
  if (!mutex) return;
  std::lock_guard<std::mutex> process(g_tableMutex);
  if (g_segment) {
    Table *t = TableOf(g_segment);
    LockGuard(t);
    auto *s = static_cast<Slot *>(mutex->slot_);
    if (s->refs) --s->refs;
    pthread_mutex_unlock(&t->guard);
    DropHandle();
  }
  DeleteObject(mutex);
}

NamedMutex::Result NamedMutex::Lock(uint32_t ms) {
  pthread_mutex_t *m = &static_cast<Slot *>(slot_)->mutex;
  int r;
  if (ms == 0xFFFFFFFFu) {
    r = pthread_mutex_lock(m);
  } else if (ms == 0) {
    r = pthread_mutex_trylock(m);
  } else {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += time_t(ms / 1000);
    deadline.tv_nsec += long(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    do {
      r = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline);
    } while (r == EINTR);
  }
  switch (r) {
    case 0:
      return Result::kAcquired;
    case EOWNERDEAD:
      // The owner died holding it. Mark the mutex usable again at once; the
      // caller owns it, once.
      pthread_mutex_consistent(m);
      return Result::kAbandoned;
    case EBUSY:
    case ETIMEDOUT:
      return Result::kTimeout;
    default:
      return Result::kFailed;
  }
}

bool NamedMutex::Unlock() {
  pthread_mutex_t *m = &static_cast<Slot *>(slot_)->mutex;
#if defined(__GLIBC__) && defined(__SANITIZE_THREAD__)
  // The unlock refuses a non-owner by itself (EPERM, the mutex is
  // recursive), but ThreadSanitizer reports the attempt; glibc keeps the
  // owner's thread identifier in the mutex, so refuse it here first.
  if (m->__data.__owner != int(CurrentThreadId())) return false;
#endif
  return pthread_mutex_unlock(m) == 0;
}

void RetireNamedMutexes() {
  std::lock_guard<std::mutex> process(g_tableMutex);
  if (!g_segment) return;
  SharedSegment::Close(g_segment, false);
  g_segment = nullptr;
  g_handles = 0;
}

bool RobustMutexesSupported() {
  void *head = nullptr;
  size_t len = 0;
  return syscall(SYS_get_robust_list, 0, &head, &len) == 0 || errno != ENOSYS;
}

}  // namespace kxvisa::os
