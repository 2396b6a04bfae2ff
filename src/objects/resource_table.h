// SPDX-License-Identifier: MIT
// The table of resource records in the services shared block and this
// process's resource mutexes, as the lock code and the gate reach them.
//
// Shared-memory access. Records are read and written by threads of many
// processes. Fields that are read outside the resource mutex (lockState,
// opsInProgress, lockWaiters, exclusiveProcess while polling; inUse and
// sessionCount, which take no lock at all) and the session's
// opsInProgress are accessed only through the atomic helpers below; every
// other lock field is touched only under the record's resource mutex.
#ifndef KXVISA_SRC_OBJECTS_RESOURCE_TABLE_H
#define KXVISA_SRC_OBJECTS_RESOURCE_TABLE_H

#include <cstdint>

#include "kxvisa/resource.h"
#include "kxvisa/sem.h"
#include "section/state.h"

namespace kxvisa::rsrc {

template <typename T>
inline T Load(const T &field) {
  return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}
template <typename T>
inline void Store(T &field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}
// Sequentially consistent: the gate's entry without the mutex raises its
// counts with this and then reads the resource mutex's word, and a
// decision under the mutex fences and then reads the counts; only with
// both sides in the single total order must one of them see the other.
// The same instructions as acquire-release on x86, ARMv7 and AArch64.
template <typename T>
inline void Add(T &field, T delta) {
  __atomic_fetch_add(&field, delta, __ATOMIC_SEQ_CST);
}
// Decrements a counter unless it is already 0; returns whether it did.
template <typename T>
inline bool DecrementAboveZero(T &field) {
  T cur = Load(field);
  while (cur != 0) {
    if (__atomic_compare_exchange_n(&field, &cur, T(cur - 1), false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      return true;
  }
  return false;
}

// The record's recovery sequence (the word at 0x11A): advanced, with the
// resource mutex held, by every recovery that may lower its counts, before
// it reads the ledger.
inline uint16_t Recoveries(const kxvisaRsrcRecord *r) { return __atomic_load_n(&r->reserved11A, __ATOMIC_SEQ_CST); }
inline void AdvanceRecoveries(kxvisaRsrcRecord *r) {
  __atomic_store_n(&r->reserved11A, uint16_t(__atomic_load_n(&r->reserved11A, __ATOMIC_RELAXED) + 1), __ATOMIC_SEQ_CST);
}

// Position of a record in the table, or -1 when the address is not the
// start of one of the table's records (or there is no table).
inline int64_t PositionOf(const kxvisaRsrcRecord *record) {
  const uint8_t *block = lib::ServicesBlock();
  uint32_t n = lib::MaxNumResources();
  if (!record || !block || n == 0) return -1;
  uintptr_t first = uintptr_t(block) + KXVISA_RSRC_TABLE_OFFSET;
  uintptr_t at = uintptr_t(record);
  if (at < first) return -1;
  uintptr_t delta = at - first;
  uintptr_t pos = delta / KXVISA_RSRC_RECORD_SIZE;  // one division for both tests
  if (pos * KXVISA_RSRC_RECORD_SIZE != delta || pos >= n) return -1;
  return int64_t(pos);
}
// A record of the table whose inUse is not 0.
bool IsValid(const kxvisaRsrcRecord *record);
// This process's resource mutex for the record, or null when the process
// has none (it never counted a session on the record) or the record is not
// one of the table's.
kxvisaSemHandle MutexOf(const kxvisaRsrcRecord *record);

// IsValid and MutexOf in one step: false for an invalid record; otherwise
// *mutex is this process's resource mutex for it, or null, and *pos (if
// given) the record's position.
inline bool Resolve(const kxvisaRsrcRecord *record, kxvisaSemHandle *mutex, int64_t *posOut = nullptr) {
  *mutex = nullptr;
  int64_t pos = PositionOf(record);
  if (posOut) *posOut = pos;
  if (pos < 0 || Load(record->inUse) == 0) return false;
  if (kxvisaSemHandle *table = lib::ResourceMutexTable()) *mutex = Load(table[pos]);
  return true;
}

// The cross-process lock of the record table (see resource.cpp), opened at
// attach and closed at detach (release false: other threads may still be
// in the table code, so the handle is dropped, not closed).
bool OpenTableLock();
void CloseTableLock(bool release = true);

// This process's ledger entry for the record at pos, claimed (under the
// table lock) when it has none; for changes of the lock counts, made with
// the record's resource mutex held. Null without a ledger or room in it.
kxvisaRsrcLedgerEntry *MyEntryForChange(int64_t pos);
// The record at a position of the table, or null.
kxvisaRsrcRecord *RecordAtPosition(uint32_t pos);
// This process's resource mutex for the record at pos, allocated when it
// has none yet (takes the global mutex: never call it with the table lock
// held); null when it cannot be allocated.
kxvisaSemHandle EnsureMutex(int64_t pos);
// Frees a record (inUse first, then the rest); the table lock is held.
void FreeRecordLocked(kxvisaRsrcRecord *record);

// Holds the table lock for a scope. held() is false only when the lock
// could not be taken; the caller then changes nothing.
class TableHold {
 public:
  TableHold();
  ~TableHold();
  TableHold(const TableHold &) = delete;
  TableHold &operator=(const TableHold &) = delete;
  bool held() const { return held_; }

 private:
  void *named_ = nullptr;
  bool held_ = false;
};

// Holds a resource mutex for a scope. Take() may be called again after
// Release(); the destructor releases a mutex still held.
class MutexHold {
 public:
  explicit MutexHold(kxvisaSemHandle mutex) : mutex_(mutex) {}
  ~MutexHold() { Release(); }
  MutexHold(const MutexHold &) = delete;
  MutexHold &operator=(const MutexHold &) = delete;

  // Waits at most timeoutMs (VI_TMO_INFINITE: forever); false when there is
  // no mutex or it could not be taken in time.
  bool Take(uint32_t timeoutMs);
  void Release();
  bool held() const { return acquired_ != 0; }
  // The last Take took the mutex over from a holder that died: the record
  // may be half changed.
  bool abandoned() const { return abandoned_; }

 private:
  kxvisaSemHandle mutex_;
  ViBoolean acquired_ = VI_FALSE;
  bool abandoned_ = false;
};

}  // namespace kxvisa::rsrc

#endif  // KXVISA_SRC_OBJECTS_RESOURCE_TABLE_H
