// Per-process object lists and handle validation.
//
// Four doubly linked lists, one per kind, newest first. Every walk and every
// change of a list head, `next`, `prev`, `useCount` and `closing` happens
// under the kind's list lock: a recursive process semaphore, taken with the
// library's semaphore time-out (so it gives up at once while unloading).
// Lock order: a session's event semaphore, then a resource mutex, then the
// ViSessionIO list lock.
#include <atomic>
#include <cstddef>
#include <new>

#include "kxvisa/events.h"
#include "kxvisa/objects.h"
#include "kxvisa/platform.h"
#include "kxvisa/sem.h"
#include "section/state.h"
#include "objects/lists.h"

namespace kxvisa::objects {
namespace {

constexpr ViUInt32 kKinds = 4;
constexpr const char *kLockNames[kKinds] = {"ViSessionIO List", "ViRsrcManager List", "ViFindList List",
                                            "ViEventTable List"};
// The order in which attach allocates the locks.
constexpr ViUInt32 kSetUpOrder[kKinds] = {KXVISA_KIND_RSRC_MANAGER, KXVISA_KIND_FIND_LIST, KXVISA_KIND_SESSION_IO,
                                          KXVISA_KIND_EVENT_TABLE};

std::atomic<kxvisaSemHandle> g_locks[kKinds];
// Guarded by the list lock of their kind.
kxvisaObjectHeader *g_heads[kKinds];

// Objects freed while the library unloads whose list lock another thread
// kept: they stay listed (dead, tag 0) so that the holder's walk stands on
// live memory, and the next taker of the lock unlinks and frees them.
struct PendingFree {
  kxvisaObjectHeader *object;
  PendingFree *next;
};
std::atomic<PendingFree *> g_pending[kKinds];

bool ValidKind(ViUInt32 kind) { return (kind & 0xFFFFu) < kKinds; }

// The smallest object of a kind: it must hold the fields that validation
// and enumeration read (a session's fields, an event table's capacity).
size_t MinSize(ViUInt32 kind) {
  switch (kind) {
    case KXVISA_KIND_SESSION_IO:
      return sizeof(kxvisaSessionIO);
    case KXVISA_KIND_EVENT_TABLE:
      return sizeof(kxvisaEventTable);
    default:
      return sizeof(kxvisaObjectHeader);
  }
}

void Unlink(ViUInt32 kind, kxvisaObjectHeader *o);
bool InList(ViUInt32 kind, const void *object);

// Unlinks and frees the pending objects of kind: list lock held, or no lock
// left at all (detach).
void FreePending(ViUInt32 kind) {
  if (!g_pending[kind].load(std::memory_order_relaxed)) return;
  PendingFree *p = g_pending[kind].exchange(nullptr, std::memory_order_acquire);
  while (p) {
    if (InList(kind, p->object)) Unlink(kind, p->object);
    visaFree(p->object);
    PendingFree *next = p->next;
    delete p;
    p = next;
  }
}

// Holds a list lock for a scope. ok() tells whether it was taken.
class ListLock {
 public:
  explicit ListLock(ViUInt32 kind, uint32_t timeout = lib::SemTimeout()) : sem_(g_locks[kind].load()) {
    status_ = sem_ ? visaSemAcquire(sem_, timeout, &acquired_) : VI_ERROR_INV_OBJECT;
    if (status_ == VI_SUCCESS) FreePending(kind);
  }
  ~ListLock() { Release(); }
  ListLock(const ListLock &) = delete;
  ListLock &operator=(const ListLock &) = delete;
  bool ok() const { return status_ == VI_SUCCESS; }
  ViStatus status() const { return status_; }
  ViStatus Release() {
    if (!acquired_) return VI_SUCCESS;
    return visaSemRelease(sem_, &acquired_);
  }

 private:
  kxvisaSemHandle sem_;
  ViBoolean acquired_ = 0;
  ViStatus status_;
};

// Whether object is in the list of kind. Caller holds the list lock.
bool InList(ViUInt32 kind, const void *object) {
  for (kxvisaObjectHeader *o = g_heads[kind]; o; o = o->next)
    if (o == object) return true;
  return false;
}

void Unlink(ViUInt32 kind, kxvisaObjectHeader *o) {
  if (!o->prev) {
    // Only the head has no prev; an object that is not the head and has no
    // prev is in no list, and the head stays.
    if (g_heads[kind] == o) {
      g_heads[kind] = o->next;
      if (o->next) o->next->prev = nullptr;
    }
  } else {
    o->prev->next = o->next;
    if (o->next) o->next->prev = o->prev;
  }
  o->next = o->prev = nullptr;
}


}  // namespace

bool SetUpLists() {
  for (ViUInt32 kind : kSetUpOrder) {
    kxvisaSemHandle h = nullptr;
    if (visaSemAlloc(kLockNames[kind], 0, 1, &h) != VI_SUCCESS) return false;
    g_locks[kind].store(h);
  }
  return true;
}

void ForgetLists() {
  for (auto &lock : g_locks) lock.store(nullptr);
  for (ViUInt32 kind = 0; kind < kKinds; ++kind) FreePending(kind);
}

}  // namespace kxvisa::objects

using namespace kxvisa;
using objects::ListLock;

extern "C" {

KXVISA_EXPORT kxvisaSemHandle kxvisaGetObjectListMutex(ViUInt32 kind) {
  if (!objects::ValidKind(kind)) return nullptr;
  return objects::g_locks[kind & 0xFFFFu].load();
}

KXVISA_EXPORT void *kxvisaGetFirstObject(ViUInt32 kind) {
  if (!objects::ValidKind(kind)) return nullptr;
  return objects::g_heads[kind & 0xFFFFu];
}

KXVISA_EXPORT void *kxvisaCreateObject(ViUInt32 kind, ViUInt32 size, ViObject *handleOut) {
  if (!objects::ValidKind(kind)) return nullptr;
  kind &= 0xFFFFu;
  if (size < objects::MinSize(kind)) return nullptr;
  auto *o = static_cast<kxvisaObjectHeader *>(visaCalloc(1, size));
  if (!o) return nullptr;
  {
    ListLock lock(kind);
    if (!lock.ok()) {
      visaFree(o);
      return nullptr;
    }
    if (handleOut) *handleOut = ViObject(o);
    o->next = objects::g_heads[kind];
    if (o->next) o->next->prev = o;
    objects::g_heads[kind] = o;
  }
  o->kind = ViUInt16(kind);
  o->tag = KXVISA_OBJECT_TAG;
  return o;
}

KXVISA_EXPORT ViStatus kxvisaFreeObject(ViUInt32 kind, void *object, ViObject) {
  if (!objects::ValidKind(kind)) return VI_ERROR_INV_OBJECT;
  if (!object) return VI_WARN_NULL_OBJECT;
  kind &= 0xFFFFu;
  auto *o = static_cast<kxvisaObjectHeader *>(object);
  ListLock lock(kind);
  // Unloading (time-out 0) and another thread holds the lock: wait for it a
  // while, since the object must leave its list.
  ListLock patient(kind, lock.ok() ? 0 : 1000);
  if (lock.ok() || patient.ok()) {
    // An object that is not in the list of that kind is not touched: its
    // links may belong to another list.
    if (!objects::InList(kind, o)) return VI_ERROR_INV_OBJECT;
    o->tag = 0;
    o->kind = 0;
    objects::Unlink(kind, o);
    patient.Release();
    lock.Release();
    visaFree(o);
    return VI_SUCCESS;
  }
  // The holder does not let go (or the lock is gone): the next taker of
  // the lock unlinks and frees the object. Without memory for that, unlink
  // without the lock and keep the memory, since a walk in progress may
  // stand on it.
  o->tag = 0;
  o->kind = 0;
  if (auto *p = new (std::nothrow) objects::PendingFree{o, objects::g_pending[kind].load(std::memory_order_relaxed)}) {
    while (!objects::g_pending[kind].compare_exchange_weak(p->next, p, std::memory_order_release,
                                                         std::memory_order_relaxed)) {
    }
    return VI_SUCCESS;
  }
  objects::Unlink(kind, o);
  return VI_SUCCESS;
}

KXVISA_EXPORT kxvisaSessionIO *kxvisaValidateIoSession(ViSession vi, ViUInt32 flags) {
  if (!vi) return nullptr;
  auto *s = reinterpret_cast<kxvisaSessionIO *>(vi);
  ListLock lock(KXVISA_KIND_SESSION_IO);
  if (!lock.ok() || !objects::InList(KXVISA_KIND_SESSION_IO, s)) return nullptr;
  if (flags == 0) return s;
  if (s->header.tag != KXVISA_OBJECT_TAG || s->header.kind != KXVISA_KIND_SESSION_IO) return nullptr;
  if ((flags & KXVISA_VALIDATE_NCLOSING) && s->closing) return nullptr;
  if (flags & KXVISA_VALIDATE_USE) ++s->useCount;
  // Raisers read the flag without the lock.
  if (flags & KXVISA_VALIDATE_CLOSE) std::atomic_ref<ViUInt16>(s->closing).store(1);
  return s;
}

KXVISA_EXPORT ViStatus kxvisaReleaseIoSession(kxvisaSessionIO *session) {
  if (!session) return VI_SUCCESS;
  ListLock lock(KXVISA_KIND_SESSION_IO);
  if (!lock.ok()) return lock.status();
  --session->useCount;
  return lock.Release();
}

KXVISA_EXPORT void *kxvisaValidateRM(ViObject object) {
  if (!object) return nullptr;
  ListLock lock(KXVISA_KIND_RSRC_MANAGER);
  if (!lock.ok() || !objects::InList(KXVISA_KIND_RSRC_MANAGER, reinterpret_cast<void *>(object))) return nullptr;
  return reinterpret_cast<void *>(object);
}

KXVISA_EXPORT void *kxvisaValidateFindList(ViObject object) {
  if (!object) return nullptr;
  ListLock lock(KXVISA_KIND_FIND_LIST);
  if (!lock.ok() || !objects::InList(KXVISA_KIND_FIND_LIST, reinterpret_cast<void *>(object))) return nullptr;
  return reinterpret_cast<void *>(object);
}

KXVISA_EXPORT ViEvent kxvisaValidateEvent(ViEvent event) {
  if (!event) return 0;
  ListLock lock(KXVISA_KIND_EVENT_TABLE);
  if (!lock.ok()) return 0;
  for (kxvisaObjectHeader *o = objects::g_heads[KXVISA_KIND_EVENT_TABLE]; o; o = o->next) {
    auto *table = reinterpret_cast<kxvisaEventTable *>(o);
    if (table->capacity == 0) continue;
    uintptr_t first = uintptr_t(KXVISA_EVENT_NODE(table, 1));
    uintptr_t last = uintptr_t(KXVISA_EVENT_NODE(table, table->capacity));
    if (event < first || event > last) continue;
    // Only node addresses count, and only a delivered node is a context.
    if ((event - first) % sizeof(kxvisaEventNode) != 0) return 0;
    return reinterpret_cast<kxvisaEventNode *>(event)->state == KXVISA_NODE_DELIVERED ? event : 0;
  }
  return 0;
}

KXVISA_EXPORT ViStatus visaEnumSessions(kxvisaEnumSessionsCallback callback, struct kxvisaVectorTable *vectorTable,
                                        ViAddr userData) {
  if (!callback) return VI_ERROR_INV_HNDLR_REF;
  ListLock lock(KXVISA_KIND_SESSION_IO);
  if (!lock.ok()) return VI_ERROR_SYSTEM_ERROR;
  ViStatus status = VI_SUCCESS;
  kxvisaObjectHeader *next;
  for (kxvisaObjectHeader *o = objects::g_heads[KXVISA_KIND_SESSION_IO]; o; o = next) {
    next = o->next;
    auto *s = reinterpret_cast<kxvisaSessionIO *>(o);
    if (s->closing) continue;
    if (vectorTable && s->vectorTable != vectorTable) continue;
    status = callback(s->handle, userData);
    if (status < 0 || status == VI_SUCCESS_NCHAIN) break;
    // The callback may have freed sessions (the lock is recursive): go on
    // from this session while it is listed, else from the one after it if
    // that still is; with both gone the walk has lost its place and ends.
    if (objects::InList(KXVISA_KIND_SESSION_IO, o))
      next = o->next;
    else if (!objects::InList(KXVISA_KIND_SESSION_IO, next))
      break;
  }
  return status;
}

}  // extern "C"
