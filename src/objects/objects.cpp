// SPDX-License-Identifier: MIT
// Per-process object lists and handle validation.
//
// Four doubly linked lists, one per kind, newest first. Every walk and every
// change of a list head, `next` and `prev` happens under the kind's list
// lock: a recursive process semaphore, taken with the library's semaphore
// time-out (so it gives up at once while unloading). Lock order: a
// session's event semaphore, then a resource mutex, then the ViSessionIO
// list lock.
//
// Beside each list, an index of its objects by address (an open-addressing
// hash set, changed only under the list lock) lets validation find a handle
// without the lock and without walking the list. A validation that reads
// the object itself does so inside a read section (two counters per kind);
// a free takes the object out of the index and waits until every read
// section that began before has ended before the memory goes, so no
// validation ever reads freed memory. A session's use is counted with an
// atomic increment followed by a look at `closing`; the closer sets
// `closing` before it waits for the uses to drain, so of a closer and a
// validator racing either the validator sees the flag (and takes no use)
// or the closer sees the use (and waits for it).
//
// While the library unloads, or while an object freed under another
// thread's list lock waits to leave its list, validation takes the list
// lock as before (and so gives up at once when another thread holds it);
// so does the validation that marks a session closing, since readers that
// hold the list lock read the mark plainly.
#include <atomic>
#include <cstddef>
#include <new>

#include "kxvisa/events.h"
#include "kxvisa/objects.h"
#include "kxvisa/platform.h"
#include "kxvisa/sem.h"
#include "section/state.h"
#include "objects/lists.h"
#include "platform/os.h"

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

// ---- index ----------------------------------------------------------------

constexpr uintptr_t kEmpty = 0;
constexpr uintptr_t kRemoved = 1;  // objects are at least 8-aligned: never a key
constexpr uint32_t kFirstCapacity = 256;

struct IndexTable {
  uint32_t mask;   // capacity - 1, a power of two minus one
  uint32_t used;   // slots not empty (live and removed); list lock
  uint32_t live;   // list lock
  std::atomic<uintptr_t> *keys;
};

std::atomic<uintptr_t> g_firstKeys[kKinds][kFirstCapacity];
IndexTable g_firstTables[kKinds] = {{kFirstCapacity - 1, 0, 0, g_firstKeys[0]},
                                    {kFirstCapacity - 1, 0, 0, g_firstKeys[1]},
                                    {kFirstCapacity - 1, 0, 0, g_firstKeys[2]},
                                    {kFirstCapacity - 1, 0, 0, g_firstKeys[3]}};
std::atomic<IndexTable *> g_index[kKinds] = {&g_firstTables[0], &g_firstTables[1], &g_firstTables[2],
                                             &g_firstTables[3]};

uint32_t SlotOf(uintptr_t key, uint32_t mask) {
  return uint32_t((uint64_t(key >> 3) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

// Whether key is in t. Any thread; a writer keeps at least a quarter of
// the slots empty. Inside a read section the keys (and the table pointer,
// see Indexed) are read with sequentially consistent loads: the section's
// increment and these loads on one side, a free's removal, fence and
// reads of the counters on the other, so that either the free sees the
// section or the section misses the key. An acquire load could be
// satisfied before the increment is visible (ARM's RCpc loads may pass an
// earlier store-release), and the free would then not wait for a reader
// that found the object. On x86 and ARMv7 the code is the same.
bool Contains(const IndexTable *t, uintptr_t key) {
  for (uint32_t i = SlotOf(key, t->mask), n = 0; n <= t->mask; i = (i + 1) & t->mask, ++n) {
    uintptr_t k = t->keys[i].load(std::memory_order_seq_cst);
    if (k == key) return true;
    if (k == kEmpty) return false;
  }
  return false;
}

// Read sections: a reader counts itself in the counter of the current
// phase; a free flips the phase twice and waits each time for the
// counter of the phase it left to drain, so that every section that began
// before the object left the index has ended (and every later one misses
// the object), while sections that begin meanwhile never hold it up.
struct alignas(64) Readers {
  std::atomic<uint32_t> count[2];
  std::atomic<uint32_t> phase;
};
Readers g_readers[kKinds];

class ReadSection {
 public:
  explicit ReadSection(ViUInt32 kind)
      : counter_(&g_readers[kind].count[g_readers[kind].phase.load(std::memory_order_relaxed) & 1]) {
    counter_->fetch_add(1, std::memory_order_seq_cst);
  }
  ~ReadSection() { counter_->fetch_sub(1, std::memory_order_release); }
  ReadSection(const ReadSection &) = delete;
  ReadSection &operator=(const ReadSection &) = delete;

 private:
  std::atomic<uint32_t> *counter_;
};

// List lock held (or no lock left at all). Sections last a few
// instructions and never wait, so the wait is short.
void WaitForReaders(ViUInt32 kind) {
  Readers &r = g_readers[kind];
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (int flip = 0; flip < 2; ++flip) {
    uint32_t left = r.phase.load(std::memory_order_relaxed) & 1;
    r.phase.store(left ^ 1, std::memory_order_seq_cst);
    for (unsigned spins = 0; r.count[left].load(std::memory_order_seq_cst) != 0; ++spins) {
      if (spins < 1000)
        os::SpinPause();
      else
        os::Sleep(0);
    }
  }
}

// List lock held. Replaces the kind's table by one of room for at least
// twice its live keys (all removed slots dropped); false without memory.
bool Rebuild(ViUInt32 kind) {
  IndexTable *old = g_index[kind].load(std::memory_order_relaxed);
  uint32_t capacity = kFirstCapacity;
  while (capacity / 2 < old->live + 1) capacity *= 2;
  auto *t = static_cast<IndexTable *>(visaCalloc(1, sizeof(IndexTable)));
  auto *keys = static_cast<std::atomic<uintptr_t> *>(visaCalloc(capacity, sizeof(std::atomic<uintptr_t>)));
  if (!t || !keys) {
    visaFree(t);
    visaFree(keys);
    return false;
  }
  t->mask = capacity - 1;
  t->keys = keys;
  for (uint32_t i = 0; i <= old->mask; ++i) {
    uintptr_t k = old->keys[i].load(std::memory_order_relaxed);
    if (k == kEmpty || k == kRemoved) continue;
    uint32_t j = SlotOf(k, t->mask);
    while (t->keys[j].load(std::memory_order_relaxed) != kEmpty) j = (j + 1) & t->mask;
    t->keys[j].store(k, std::memory_order_relaxed);
    ++t->used;
    ++t->live;
  }
  g_index[kind].store(t, std::memory_order_release);
  if (old >= &g_firstTables[0] && old < &g_firstTables[kKinds]) {
    // The first table is static storage: empty it for a later return.
    WaitForReaders(kind);
    for (uint32_t i = 0; i <= old->mask; ++i) old->keys[i].store(kEmpty, std::memory_order_relaxed);
    old->used = old->live = 0;
    return true;
  }
  WaitForReaders(kind);
  visaFree(old->keys);
  visaFree(old);
  return true;
}

// List lock held. Adds o; false when the index cannot grow.
bool IndexAdd(ViUInt32 kind, uintptr_t o) {
  IndexTable *t = g_index[kind].load(std::memory_order_relaxed);
  if ((t->used + 1) * 4 > (t->mask + 1) * 3) {
    if (!Rebuild(kind)) return false;
    t = g_index[kind].load(std::memory_order_relaxed);
  }
  uint32_t i = SlotOf(o, t->mask);
  for (;;) {
    uintptr_t k = t->keys[i].load(std::memory_order_relaxed);
    if (k == kEmpty || k == kRemoved) {
      if (k == kEmpty) ++t->used;
      ++t->live;
      t->keys[i].store(o, std::memory_order_release);
      return true;
    }
    i = (i + 1) & t->mask;
  }
}

// Takes o out of the index (list lock held, or no lock left at all; an
// object not in it is left alone). The caller waits for readers before it
// frees the memory.
void IndexRemove(ViUInt32 kind, uintptr_t o) {
  IndexTable *t = g_index[kind].load(std::memory_order_relaxed);
  for (uint32_t i = SlotOf(o, t->mask), n = 0; n <= t->mask; i = (i + 1) & t->mask, ++n) {
    uintptr_t k = t->keys[i].load(std::memory_order_relaxed);
    if (k == kEmpty) return;
    if (k != o) continue;
    uintptr_t expected = o;
    if (t->keys[i].compare_exchange_strong(expected, kRemoved, std::memory_order_seq_cst)) --t->live;
    return;
  }
}

bool Indexed(ViUInt32 kind, const void *object) {
  return Contains(g_index[kind].load(std::memory_order_seq_cst), uintptr_t(object));
}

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
  for (PendingFree *q = p; q; q = q->next) {
    if (InList(kind, q->object)) {
      IndexRemove(kind, uintptr_t(q->object));
      Unlink(kind, q->object);
    }
  }
  WaitForReaders(kind);
  while (p) {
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

// Whether object is in the list of kind. Caller holds the list lock; the
// index holds exactly the listed objects.
bool InList(ViUInt32 kind, const void *object) { return object && Indexed(kind, object); }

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


// Validation may skip the list lock: the library is not unloading and no
// object of the kind waits to leave its list (the next taker of the lock
// does that first).
bool FastPathOpen(ViUInt32 kind) {
  return !lib::Unloading() && !g_pending[kind].load(std::memory_order_relaxed) && g_locks[kind].load(std::memory_order_relaxed);
}

// The listed session s, checked against flags; inside a read section or
// under the list lock.
kxvisaSessionIO *CheckSession(kxvisaSessionIO *s, ViUInt32 flags) {
  if (flags == 0) return s;
  if (std::atomic_ref<ViUInt16>(s->header.tag).load(std::memory_order_relaxed) != KXVISA_OBJECT_TAG ||
      std::atomic_ref<ViUInt16>(s->header.kind).load(std::memory_order_relaxed) != KXVISA_KIND_SESSION_IO)
    return nullptr;
  std::atomic_ref<ViUInt16> closing(s->closing);
  std::atomic_ref<ViUInt32> uses(s->useCount);
  if (flags & KXVISA_VALIDATE_CLOSE) {
    // Of two closers only one finds the flag clear. Raisers and
    // validations read it without the lock.
    if (flags & KXVISA_VALIDATE_NCLOSING) {
      if (closing.exchange(1, std::memory_order_seq_cst) != 0) return nullptr;
    } else {
      closing.store(1, std::memory_order_seq_cst);
    }
    if (flags & KXVISA_VALIDATE_USE) uses.fetch_add(1, std::memory_order_seq_cst);
    return s;
  }
  if ((flags & KXVISA_VALIDATE_NCLOSING) && closing.load(std::memory_order_relaxed)) return nullptr;
  if (flags & KXVISA_VALIDATE_USE) {
    uses.fetch_add(1, std::memory_order_seq_cst);
    // The closer sets the flag and then reads the uses: either it sees
    // this use, or this load sees its flag.
    if ((flags & KXVISA_VALIDATE_NCLOSING) && closing.load(std::memory_order_seq_cst)) {
      uses.fetch_sub(1, std::memory_order_relaxed);
      return nullptr;
    }
  }
  return s;
}

}  // namespace

void ForkedChild() {
  // Threads of the parent that were inside a read section are not in the
  // child: their counts go with them.
  for (Readers &r : g_readers) {
    r.count[0].store(0, std::memory_order_relaxed);
    r.count[1].store(0, std::memory_order_relaxed);
  }
}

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
  // Stamped before the index publishes it: a validation that finds the
  // object reads its header.
  o->kind = ViUInt16(kind);
  std::atomic_ref<ViUInt16>(o->tag).store(KXVISA_OBJECT_TAG, std::memory_order_relaxed);
  {
    ListLock lock(kind);
    if (!lock.ok() || !objects::IndexAdd(kind, uintptr_t(o))) {
      lock.Release();
      visaFree(o);
      return nullptr;
    }
    if (handleOut) *handleOut = ViObject(o);
    o->next = objects::g_heads[kind];
    if (o->next) o->next->prev = o;
    objects::g_heads[kind] = o;
  }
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
    std::atomic_ref<ViUInt16>(o->tag).store(0, std::memory_order_relaxed);
    std::atomic_ref<ViUInt16>(o->kind).store(0, std::memory_order_relaxed);
    objects::IndexRemove(kind, uintptr_t(o));
    objects::Unlink(kind, o);
    objects::WaitForReaders(kind);
    patient.Release();
    lock.Release();
    visaFree(o);
    return VI_SUCCESS;
  }
  // The holder does not let go (or the lock is gone): the next taker of
  // the lock unlinks and frees the object. Without memory for that, unlink
  // without the lock and keep the memory, since a walk in progress may
  // stand on it.
  std::atomic_ref<ViUInt16>(o->tag).store(0, std::memory_order_relaxed);
  std::atomic_ref<ViUInt16>(o->kind).store(0, std::memory_order_relaxed);
  if (auto *p = new (std::nothrow) objects::PendingFree{o, objects::g_pending[kind].load(std::memory_order_relaxed)}) {
    while (!objects::g_pending[kind].compare_exchange_weak(p->next, p, std::memory_order_release,
                                                         std::memory_order_relaxed)) {
    }
    return VI_SUCCESS;
  }
  objects::IndexRemove(kind, uintptr_t(o));
  objects::Unlink(kind, o);
  return VI_SUCCESS;
}

KXVISA_EXPORT kxvisaSessionIO *kxvisaValidateIoSession(ViSession vi, ViUInt32 flags) {
  if (!vi) return nullptr;
  auto *s = reinterpret_cast<kxvisaSessionIO *>(vi);
  constexpr ViUInt32 kKind = KXVISA_KIND_SESSION_IO;
  // The closing mark changes under the list lock (readers that hold the
  // lock read it plainly); other validations need no lock.
  if ((flags & KXVISA_VALIDATE_CLOSE) || !objects::FastPathOpen(kKind)) {
    ListLock lock(kKind);
    if (!lock.ok() || !objects::InList(kKind, s)) return nullptr;
    return objects::CheckSession(s, flags);
  }
  objects::ReadSection section(kKind);
  if (!objects::Indexed(kKind, s)) return nullptr;
  return objects::CheckSession(s, flags);
}

KXVISA_EXPORT ViStatus kxvisaReleaseIoSession(kxvisaSessionIO *session) {
  if (!session) return VI_SUCCESS;
  if (!objects::FastPathOpen(KXVISA_KIND_SESSION_IO)) {
    // While unloading, as the use was taken: under the list lock, which
    // gives up at once when another thread holds it.
    ListLock lock(KXVISA_KIND_SESSION_IO);
    if (!lock.ok()) return lock.status();
  }
  std::atomic_ref<ViUInt32>(session->useCount).fetch_sub(1, std::memory_order_release);
  return VI_SUCCESS;
}

KXVISA_EXPORT void *kxvisaValidateRM(ViObject object) {
  if (!object) return nullptr;
  if (!objects::FastPathOpen(KXVISA_KIND_RSRC_MANAGER)) {
    ListLock lock(KXVISA_KIND_RSRC_MANAGER);
    if (!lock.ok() || !objects::InList(KXVISA_KIND_RSRC_MANAGER, reinterpret_cast<void *>(object))) return nullptr;
    return reinterpret_cast<void *>(object);
  }
  objects::ReadSection section(KXVISA_KIND_RSRC_MANAGER);
  return objects::Indexed(KXVISA_KIND_RSRC_MANAGER, reinterpret_cast<void *>(object)) ? reinterpret_cast<void *>(object)
                                                                                      : nullptr;
}

KXVISA_EXPORT void *kxvisaValidateFindList(ViObject object) {
  if (!object) return nullptr;
  if (!objects::FastPathOpen(KXVISA_KIND_FIND_LIST)) {
    ListLock lock(KXVISA_KIND_FIND_LIST);
    if (!lock.ok() || !objects::InList(KXVISA_KIND_FIND_LIST, reinterpret_cast<void *>(object))) return nullptr;
    return reinterpret_cast<void *>(object);
  }
  objects::ReadSection section(KXVISA_KIND_FIND_LIST);
  return objects::Indexed(KXVISA_KIND_FIND_LIST, reinterpret_cast<void *>(object)) ? reinterpret_cast<void *>(object)
                                                                                 : nullptr;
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
