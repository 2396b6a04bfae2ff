// SPDX-License-Identifier: MIT
// Resource records in the services shared block: lookup and claim, session
// counting, and this process's resource mutexes.
//
// The table lock. Finding or claiming a record, counting sessions on it and
// freeing it run under one cross-process lock, the named mutex
// "KX-VISA Resource Table Lock", held only for those few instructions, so
// that two processes opening one resource always meet on one record and a
// close that frees a record never races with an open that keeps it. Before
// attach (tests of the table alone) a lock of this process stands in.
//
// Lock order: a resource mutex may be held when the table lock is taken,
// never the other way round; nothing waits while holding the table lock.
//
// A holder killed inside the table lock leaves every record either free or
// complete: a claim writes the identity before it sets inUse, a free
// clears inUse before the rest.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kxvisa/platform.h"
#include "kxvisa/resource.h"
#include "kxvisa/sem.h"
#include "section/state.h"
#include "objects/ledger.h"
#include "objects/resource_table.h"
#include "platform/mutex.h"
#include "platform/os.h"
#include "sem/tables.h"

namespace kxvisa::rsrc {
namespace {

kxvisaRsrcRecord *RecordAt(uint8_t *block, uint32_t i) {
  return reinterpret_cast<kxvisaRsrcRecord *>(block + KXVISA_RSRC_TABLE_OFFSET + uintptr_t(i) * KXVISA_RSRC_RECORD_SIZE);
}

bool SameResource(const kxvisaRsrcRecord *r, const kxvisaSessionIO *s) {
  return r->rsrcIdA == s->rsrcIdA && r->rsrcIdB == s->rsrcIdB && r->rsrcIdC == s->rsrcIdC && r->rsrcIdD == s->rsrcIdD;
}

constexpr char kTableLockName[] = "KX-VISA Resource Table Lock";
std::atomic<os::NamedMutex *> g_tableLock{nullptr};
// Trivially destructible: records may be touched at process exit.
std::mutex g_localTableLock;

// The record with the session's identity, else the lowest free record
// claimed for it; null when the table is full. The table lock is held.
kxvisaRsrcRecord *FindOrClaim(uint8_t *block, uint32_t n, const kxvisaSessionIO *session) {
  // A match anywhere wins over a free record before it.
  for (uint32_t i = 0; i < n; ++i) {
    kxvisaRsrcRecord *r = RecordAt(block, i);
    if (Load(r->inUse) != 0 && SameResource(r, session)) return r;
  }
  for (uint32_t i = 0; i < n; ++i) {
    kxvisaRsrcRecord *r = RecordAt(block, i);
    if (Load(r->inUse) != 0) continue;
    // Whatever a holder killed inside a free left behind goes first.
    memset(reinterpret_cast<uint8_t *>(r), 0, KXVISA_RSRC_RECORD_SIZE);
    r->index = i;
    r->rsrcIdA = session->rsrcIdA;
    r->rsrcIdB = session->rsrcIdB;
    r->rsrcIdC = session->rsrcIdC;
    r->rsrcIdD = session->rsrcIdD;
    Store(r->inUse, ViUInt16(1));
    return r;
  }
  return nullptr;
}

// Counts one more session of this process on r, in the ledger first. False
// (nothing counted) when the ledger has no room for this process's entry.
bool CountSession(kxvisaRsrcRecord *r, int64_t pos) {
  bool full = false;
  kxvisaRsrcLedgerEntry *e = ClaimMyEntry(pos, &full);
  if (full) return false;
  if (e) Add(e->sessions, ViInt32(1));
  Add(r->sessionCount, ViInt32(1));
  return true;
}

// Counts one session less, in the record first; false when its count is
// already 0 or less.
bool UncountSession(kxvisaRsrcRecord *r, int64_t pos) {
  if (Load(r->sessionCount) <= 0) return false;
  Add(r->sessionCount, ViInt32(-1));
  if (kxvisaRsrcLedgerEntry *e = MyEntry(pos)) {
    DecrementAboveZero(e->sessions);
    ReleaseMyEntryIfIdle(pos);
  }
  return true;
}

// The table lock is held. Sessions that processes which are gone left
// counted on r leave the count (lowered to what the living account for);
// the entries of those processes go too unless they still have lock
// counts, which only a holder of the resource mutex may take back. True
// when the count was lowered.
bool DropGoneSessions(kxvisaRsrcRecord *r, int64_t pos) {
  kxvisaRsrcLedgerEntry *entries = LedgerEntries();
  uint32_t n = LedgerEntryCount();
  if (!entries) return false;
  uint32_t me = os::CurrentProcessId();
  int64_t living = 0;
  bool gone = false;
  for (uint32_t i = 0; i < n; ++i) {
    kxvisaRsrcLedgerEntry *e = &entries[i];
    uint32_t p = Load(e->process);
    if (p == 0 || Load(e->record) != uint32_t(pos)) continue;
    ViBoolean alive = VI_TRUE;
    if (p == me || visaProcIsAlive(p, &alive) < 0 || alive) {
      living += Load(e->sessions) > 0 ? Load(e->sessions) : 0;
      continue;
    }
    gone = true;
    if (Load(e->sharedHolders) || Load(e->lockWaiters) || Load(e->opsInProgress)) continue;
    kxvisaRsrcRecovery rec{};
    rec.process = p;
    rec.slot = e->slot;
    rec.record = uint32_t(pos);
    rec.sessions = Load(e->sessions);
    rec.recoveredBy = me;
    rec.freed = living == 0 && Load(r->sessionCount) <= rec.sessions;
    if (rec.sessions > 0) LogRecovery(rec);
    FreeEntry(e);
  }
  if (!gone || Load(r->sessionCount) <= living) return false;
  Store(r->sessionCount, ViInt32(living));
  return true;
}

}  // namespace

// The table lock is held.
void FreeRecordLocked(kxvisaRsrcRecord *record) {
  Store(record->inUse, ViUInt16(0));
  // Whatever the ledger still holds for the record went with it: the next
  // resource at this index starts with nothing counted.
  if (kxvisaRsrcLedgerEntry *entries = LedgerEntries()) {
    uint32_t pos = uint32_t(PositionOf(record));
    for (uint32_t i = 0, n = LedgerEntryCount(); i < n; ++i)
      if (Load(entries[i].process) != 0 && Load(entries[i].record) == pos) FreeEntry(&entries[i]);
  }
  auto *bytes = reinterpret_cast<uint8_t *>(record);
  constexpr size_t kInUse = offsetof(kxvisaRsrcRecord, inUse);
  constexpr size_t kAfter = kInUse + sizeof(record->inUse);
  memset(bytes, 0, kInUse);
  memset(bytes + kAfter, 0, KXVISA_RSRC_RECORD_SIZE - kAfter);
}

kxvisaRsrcLedgerEntry *MyEntryForChange(int64_t pos) {
  if (kxvisaRsrcLedgerEntry *e = MyEntry(pos)) return e;
  if (!Ledger()) return nullptr;
  // A session this process did not count itself (inherited across fork):
  // its changes get an entry of this process.
  TableHold hold;
  bool full = false;
  return hold.held() ? ClaimMyEntry(pos, &full) : nullptr;
}

kxvisaRsrcRecord *RecordAtPosition(uint32_t pos) {
  uint8_t *block = lib::ServicesBlock();
  return block && pos < lib::MaxNumResources() ? RecordAt(block, pos) : nullptr;
}

kxvisaSemHandle EnsureMutex(int64_t pos) {
  kxvisaSemHandle *table = lib::ResourceMutexTable();
  if (!table || pos < 0) return nullptr;
  if (kxvisaSemHandle m = Load(table[pos])) return m;
  char name[64];
  snprintf(name, sizeof name, KXVISA_RSRC_MUTEX_NAME, (unsigned short)pos);
  kxvisaSemHandle mutex = nullptr;
  // Threads of this process racing here get the same handle: a process
  // holds one handle per semaphore name.
  if (visaSemAlloc(name, 1, 1, &mutex) < 0 || !mutex) return nullptr;
  Store(table[pos], mutex);
  return mutex;
}

bool OpenTableLock() {
  if (g_tableLock.load()) return true;
  os::NamedMutex *m = os::NamedMutex::Open(kTableLockName);
  if (!m) return false;
  g_tableLock.store(m);
  return true;
}

void CloseTableLock(bool release) {
  os::NamedMutex *m = g_tableLock.exchange(nullptr);
  // While other threads may still be inside the table code the handle
  // stays open (detach retires the mutex table without unmapping it).
  if (release)
    os::NamedMutex::Close(m);
  else
    sem::Retain(m);
}

TableHold::TableHold() {
  named_ = g_tableLock.load(std::memory_order_acquire);
  if (!named_) {
    g_localTableLock.lock();
    held_ = true;
    return;
  }
  // Held for a few instructions only: an infinite wait always ends, and a
  // holder that died is taken over (the records are never half changed).
  os::NamedMutex::Result r = static_cast<os::NamedMutex *>(named_)->Lock(0xFFFFFFFFu);
  held_ = r == os::NamedMutex::Result::kAcquired || r == os::NamedMutex::Result::kAbandoned;
}

TableHold::~TableHold() {
  if (!held_) return;
  if (named_) static_cast<os::NamedMutex *>(named_)->Unlock();
  else g_localTableLock.unlock();
}

bool IsValid(const kxvisaRsrcRecord *record) { return PositionOf(record) >= 0 && Load(record->inUse) != 0; }

kxvisaSemHandle MutexOf(const kxvisaRsrcRecord *record) {
  int64_t pos = PositionOf(record);
  kxvisaSemHandle *table = lib::ResourceMutexTable();
  if (pos < 0 || !table) return nullptr;
  return Load(table[pos]);
}

bool MutexHold::Take(uint32_t timeoutMs) {
  if (!mutex_) return false;
  if (acquired_) return true;
  // An abandoned mutex (its holder died) is still acquired; the flag, not
  // the status, says whether this thread holds it now.
  sem::Acquire(mutex_, timeoutMs, &acquired_, &abandoned_);
  abandoned_ = abandoned_ && acquired_;
#if !defined(__x86_64__) && !defined(__i386__)
  // The gate's entry without the mutex relies on the acquisition ordering
  // this thread's later reads of the gate counts after its write of the
  // lock word; x86's locked instructions do, elsewhere a fence does.
  if (acquired_) __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
  return acquired_ != 0;
}

void MutexHold::Release() {
  if (acquired_) visaSemRelease(mutex_, &acquired_);
  acquired_ = VI_FALSE;
}

}  // namespace kxvisa::rsrc

using namespace kxvisa;
using namespace kxvisa::rsrc;


using namespace kxvisa;
using namespace kxvisa::rsrc;

extern "C" {

KXVISA_EXPORT kxvisaRsrcRecord *kxvisaRsrcCreateResource(kxvisaSessionIO *session) {
  uint8_t *block = lib::ServicesBlock();
  uint32_t n = lib::MaxNumResources();
  if (!session || !block || n == 0) return nullptr;
  TableHold hold;
  if (!hold.held()) return nullptr;
  kxvisaRsrcRecord *r = FindOrClaim(block, n, session);
  if (r) session->rsrcRecord = r;
  return r;
}

KXVISA_EXPORT ViUInt32 kxvisaRsrcFreeResource(kxvisaRsrcRecord *record) {
  if (PositionOf(record) < 0) return 0;
  TableHold hold;
  if (!hold.held() || Load(record->inUse) == 0) return 0;
  FreeRecordLocked(record);
  return 1;
}

KXVISA_EXPORT ViUInt32 kxvisaRsrcCreateSession(kxvisaRsrcRecord *record) {
  if (!IsValid(record)) return 0;
  // Allocated before the table lock is taken: the allocation takes the
  // global mutex, which is never taken inside the table lock.
  if (!EnsureMutex(PositionOf(record))) return 0;
  TableHold hold;
  if (!hold.held() || Load(record->inUse) == 0) return 0;
  return CountSession(record, PositionOf(record)) ? 1 : 0;
}

KXVISA_EXPORT ViUInt32 kxvisaRsrcFreeSession(kxvisaRsrcRecord *record) {
  if (PositionOf(record) < 0) return 0;
  TableHold hold;
  if (!hold.held() || Load(record->inUse) == 0) return 0;
  return UncountSession(record, PositionOf(record)) ? 1 : 0;
}

KXVISA_EXPORT kxvisaRsrcRecord *kxvisaRsrcOpenSession(kxvisaSessionIO *session) {
  uint8_t *block = lib::ServicesBlock();
  uint32_t n = lib::MaxNumResources();
  kxvisaSemHandle *mutexes = lib::ResourceMutexTable();
  if (!session || !block || n == 0 || !mutexes) return nullptr;
  for (;;) {
    int64_t pos;
    {
      TableHold hold;
      if (!hold.held()) return nullptr;
      kxvisaRsrcRecord *r = FindOrClaim(block, n, session);
      if (!r) return nullptr;
      pos = PositionOf(r);
      if (Load(mutexes[pos])) {
        if (!CountSession(r, pos)) {
          if (Load(r->sessionCount) == 0) FreeRecordLocked(r);  // claimed for nothing
          return nullptr;
        }
        session->rsrcRecord = r;
        return r;
      }
    }
    // First session of this process on that record: its resource mutex is
    // allocated outside the table lock, and the search runs again, since
    // the record may have been freed (and claimed for another resource)
    // meanwhile. A record claimed here and left without a session is
    // freed again when the mutex cannot be had.
    if (!EnsureMutex(pos)) {
      TableHold hold;
      kxvisaRsrcRecord *r = RecordAt(block, uint32_t(pos));
      if (hold.held() && Load(r->inUse) != 0 && SameResource(r, session) && Load(r->sessionCount) == 0)
        FreeRecordLocked(r);
      return nullptr;
    }
  }
}

KXVISA_EXPORT ViUInt32 kxvisaRsrcCloseSession(kxvisaRsrcRecord *record) {
  if (PositionOf(record) < 0) return 0;
  TableHold hold;
  if (!hold.held() || Load(record->inUse) == 0 || !UncountSession(record, PositionOf(record))) return 0;
  // Sessions left by processes that are gone must not keep the record.
  if (Load(record->sessionCount) > 0) DropGoneSessions(record, PositionOf(record));
  if (Load(record->sessionCount) > 0) return KXVISA_RSRC_CLOSED;
  FreeRecordLocked(record);
  return KXVISA_RSRC_CLOSED_LAST;
}

KXVISA_EXPORT ViUInt32 kxvisaRsrcGetSessionCount(kxvisaRsrcRecord *record) {
  if (!IsValid(record)) return KXVISA_RSRC_INVALID;
  return ViUInt32(Load(record->sessionCount));
}

KXVISA_EXPORT ViUInt32 kxvisaRsrcGetLockState(kxvisaRsrcRecord *record) {
  if (!IsValid(record)) return KXVISA_RSRC_INVALID;
  MutexHold hold(MutexOf(record));
  if (!hold.Take(VI_TMO_INFINITE)) return KXVISA_RSRC_INVALID;
  return Load(record->inUse) != 0 ? Load(record->lockState) : KXVISA_RSRC_INVALID;
}

}  // extern "C"
