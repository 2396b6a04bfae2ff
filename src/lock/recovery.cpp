// SPDX-License-Identifier: MIT
// Recovery of what processes that are gone contributed to resource
// records, from the ledger (objects/ledger.h), and the repair of a record
// whose resource mutex was taken over from a holder that died.
//
// A record's counts are brought back to what living processes account
// for: sharedHolders (changed only under the resource mutex) to the sum of
// the living processes' entries, lockWaiters and opsInProgress (lowered
// without the mutex as well) down to that sum, never up; sessionCount,
// under the table lock, likewise down. The entries of the processes found
// gone are then freed and what they held is logged. Entries of living
// processes are never changed, so a survivor's counts stay as they are.
//
// Lock order: the record's resource mutex, then the table lock.
#include <vector>

#include "kxvisa/platform.h"
#include "section/state.h"
#include "lock/lock_internal.h"
#include "objects/ledger.h"
#include "objects/resource_table.h"
#include "platform/os.h"

namespace kxvisa::lock {
namespace {

using rsrc::Load;
using rsrc::Store;

bool ProcessGone(uint32_t pid) {
  if (pid == 0) return false;
  ViBoolean alive = VI_TRUE;
  return visaProcIsAlive(pid, &alive) >= 0 && !alive;
}

// Lowers a count that others may lower concurrently (atomic decrements)
// to at most limit.
template <typename T>
void LowerTo(T &field, T limit) {
  T cur = Load(field);
  while (cur > limit && !__atomic_compare_exchange_n(&field, &cur, limit, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
}

struct Scan {
  uint64_t shared = 0, waiters = 0, ops = 0, sessions = 0;
  std::vector<kxvisaRsrcLedgerEntry *> gone;
  std::vector<uint32_t> goneProcess;  // the process each gone entry belonged to
};

// Whether entry e, now of process p, is one that an earlier scan found gone.
bool FoundGone(const Scan &earlier, const kxvisaRsrcLedgerEntry *e, uint32_t p) {
  for (size_t i = 0; i < earlier.gone.size(); ++i)
    if (earlier.gone[i] == e && earlier.goneProcess[i] == p) return true;
  return false;
}

// The entries of the record at pos: sums over living processes and the
// entries of processes that are gone (this one too with includeSelf).
// With `earlier`, only the entries that scan found gone count as gone: a
// process that died since is left, with its counts, for the next recovery,
// since the counts taken back were computed from the earlier scan.
Scan ScanRecord(int64_t pos, bool includeSelf, const Scan *earlier = nullptr) {
  Scan s;
  kxvisaRsrcLedgerEntry *entries = rsrc::LedgerEntries();
  uint32_t n = rsrc::LedgerEntryCount();
  uint32_t me = os::CurrentProcessId();
  for (uint32_t i = 0; i < n; ++i) {
    kxvisaRsrcLedgerEntry *e = &entries[i];
    uint32_t p = Load(e->process);
    if (p == 0 || Load(e->record) != uint32_t(pos)) continue;
    if (earlier ? FoundGone(*earlier, e, p) : (p == me ? includeSelf : ProcessGone(p))) {
      s.gone.push_back(e);
      s.goneProcess.push_back(p);
      continue;
    }
    s.shared += Load(e->sharedHolders);
    s.waiters += Load(e->lockWaiters);
    s.ops += Load(e->opsInProgress);
    s.sessions += uint64_t(Load(e->sessions) > 0 ? Load(e->sessions) : 0);
  }
  return s;
}

uint32_t Clamp(uint64_t v) { return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(v); }

// Lowers the record's operation count to what the living account for, the
// entries found gone by `found` excluded. Gate entries raise their ledger
// count and then the record's without the mutex, so a sum taken before
// the record's count is read may miss a raise whose record part the
// lowering then takes away (the entry's later exit or take-back would
// then lower someone else's count). So the ledger is summed after the
// count is read, and the count is lowered only if it did not change
// meanwhile: a raise in the count read happened before the sum, whose
// ledger part the sum therefore holds. True when it lowered the count.
bool LowerOpsToLiving(kxvisaRsrcRecord *r, int64_t pos, const Scan &found) {
  uint32_t cur = Load(r->opsInProgress);
  for (;;) {
    uint32_t limit = Clamp(ScanRecord(pos, false, &found).ops);
    if (cur <= limit) return false;
    if (__atomic_compare_exchange_n(&r->opsInProgress, &cur, limit, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      return true;
  }
}

}  // namespace

bool Reconcile(kxvisaRsrcRecord *r, bool repair, bool freeIfUnused, bool includeSelf) {
  int64_t pos = rsrc::PositionOf(r);
  if (pos < 0 || Load(r->inUse) == 0) return false;
  uint32_t me = os::CurrentProcessId();
  bool ledger = rsrc::Ledger() != nullptr;
  // A gate entry without the mutex raises its counts and then reads this
  // word: either the scan below sees its ledger count, or it sees the word
  // changed and enters under the mutex instead (lock/gate.cpp).
  rsrc::AdvanceRecoveries(r);
  Scan lock = ledger ? ScanRecord(pos, includeSelf) : Scan{};

  uint32_t state = Load(r->lockState);
  uint32_t holder = Load(r->exclusiveProcess);
  bool clearExclusive = state == KXVISA_LOCK_EXCLUSIVE_STATE &&
                        ((holder == me ? includeSelf : ProcessGone(holder)) ||
                         (repair && (holder == 0 || r->exclusiveCount == 0)));
  if (lock.gone.empty() && !repair && !clearExclusive) {
    // Nobody gone now, but counts above what the living account for are
    // left-overs of a process recovered earlier while a living one was
    // between its two decrements (record first, ledger second): the record
    // never counts less than the ledger while everyone lives, so lowering
    // to the living sums takes nothing from anybody.
    if (!ledger) return false;
    bool lowered = false;
    if (r->sharedHolders > lock.shared) {
      r->sharedHolders = Clamp(lock.shared);
      lowered = true;
    }
    if (Load(r->lockWaiters) > lock.waiters) {
      LowerTo(r->lockWaiters, Clamp(lock.waiters));
      lowered = true;
    }
    if (Load(r->opsInProgress) > lock.ops && LowerOpsToLiving(r, pos, lock)) lowered = true;
    if (lowered && Load(r->lockState) == KXVISA_LOCK_SHARED_STATE && r->sharedHolders == 0)
      Store(r->lockState, KXVISA_LOCK_NONE);
    return lowered;
  }

  if (ledger && (!lock.gone.empty() || repair)) {
    r->sharedHolders = Clamp(lock.shared);
    LowerTo(r->lockWaiters, Clamp(lock.waiters));
    LowerOpsToLiving(r, pos, lock);
  }
  if (clearExclusive) ClearExclusive(r);
  state = Load(r->lockState);
  if (state == KXVISA_LOCK_SHARED_STATE && r->sharedHolders == 0) Store(r->lockState, KXVISA_LOCK_NONE);
  if (repair && state == KXVISA_LOCK_NONE && r->sharedHolders != 0) Store(r->lockState, KXVISA_LOCK_SHARED_STATE);

  rsrc::TableHold table;
  if (!table.held()) return true;
  // Sessions change under the table lock only: counted again under it.
  Scan sessions = ledger ? ScanRecord(pos, includeSelf, &lock) : Scan{};
  int32_t before = Load(r->sessionCount);
  if (ledger && !sessions.gone.empty() && before > 0 && uint64_t(before) > sessions.sessions)
    Store(r->sessionCount, ViInt32(sessions.sessions));
  bool freed = freeIfUnused && Load(r->sessionCount) <= 0 && Load(r->lockState) == KXVISA_LOCK_NONE &&
               Load(r->opsInProgress) == 0 && Load(r->lockWaiters) == 0;
  bool loggedExclusive = false;
  for (kxvisaRsrcLedgerEntry *e : sessions.gone) {
    kxvisaRsrcRecovery rec{};
    rec.process = Load(e->process);
    rec.slot = e->slot;
    rec.record = uint32_t(pos);
    rec.sessions = Load(e->sessions);
    rec.sharedHolders = Load(e->sharedHolders);
    rec.lockWaiters = Load(e->lockWaiters);
    rec.opsInProgress = Load(e->opsInProgress);
    rec.exclusive = clearExclusive && rec.process == holder;
    rec.recoveredBy = me;
    rec.freed = freed;
    loggedExclusive |= rec.exclusive != 0;
    if (rec.sessions || rec.sharedHolders || rec.lockWaiters || rec.opsInProgress || rec.exclusive)
      rsrc::LogRecovery(rec);
    rsrc::FreeEntry(e);
  }
  if (clearExclusive && !loggedExclusive && ledger) {
    kxvisaRsrcRecovery rec{};
    rec.process = holder;
    rec.slot = 0xFFFFFFFFu;
    rec.record = uint32_t(pos);
    rec.exclusive = 1;
    rec.recoveredBy = me;
    rsrc::LogRecovery(rec);
  }
  if (freed) rsrc::FreeRecordLocked(r);
  return true;
}

bool HasGoneContributor(const kxvisaRsrcRecord *r) {
  int64_t pos = rsrc::PositionOf(r);
  kxvisaRsrcLedgerEntry *entries = rsrc::LedgerEntries();
  uint32_t n = rsrc::LedgerEntryCount();
  if (pos < 0 || !entries) return false;
  for (uint32_t i = 0; i < n; ++i) {
    const kxvisaRsrcLedgerEntry *e = &entries[i];
    uint32_t p = Load(e->process);
    if (p == 0 || Load(e->record) != uint32_t(pos)) continue;
    if (Load(e->sharedHolders) == 0 && Load(e->lockWaiters) == 0 && Load(e->opsInProgress) == 0) continue;
    if (p != os::CurrentProcessId() && ProcessGone(p)) return true;
  }
  return false;
}

bool HasLeftover(const kxvisaRsrcRecord *r) {
  int64_t pos = rsrc::PositionOf(r);
  kxvisaRsrcLedgerEntry *entries = rsrc::LedgerEntries();
  uint32_t n = rsrc::LedgerEntryCount();
  if (pos < 0 || !entries) return false;
  uint64_t shared = 0, waiters = 0, ops = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const kxvisaRsrcLedgerEntry *e = &entries[i];
    if (Load(e->process) == 0 || Load(e->record) != uint32_t(pos)) continue;
    shared += Load(e->sharedHolders);
    waiters += Load(e->lockWaiters);
    ops += Load(e->opsInProgress);
  }
  return Load(r->sharedHolders) > shared || Load(r->lockWaiters) > waiters || Load(r->opsInProgress) > ops;
}

void SweepGone(bool includeSelf) {
  kxvisaRsrcLedgerEntry *entries = rsrc::LedgerEntries();
  uint32_t n = rsrc::LedgerEntryCount();
  uint32_t records = lib::MaxNumResources();
  if (!entries || records == 0) return;
  uint32_t me = os::CurrentProcessId();
  std::vector<bool> due(records, false);
  bool any = false;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t p = Load(entries[i].process);
    uint32_t rec = Load(entries[i].record);
    if (p == 0 || rec >= records) continue;
    if (p == me ? includeSelf : ProcessGone(p)) due[rec] = any = true;
  }
  if (!any) return;
  for (uint32_t pos = 0; pos < records; ++pos) {
    if (!due[pos]) continue;
    kxvisaRsrcRecord *r = rsrc::RecordAtPosition(pos);
    if (!r) continue;
    if (Load(r->inUse) == 0) {
      // The record went with its last session: only the entries remain.
      rsrc::TableHold table;
      if (!table.held()) continue;
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t p = Load(entries[i].process);
        if (p != 0 && Load(entries[i].record) == pos && (p == me ? includeSelf : ProcessGone(p)))
          rsrc::FreeEntry(&entries[i]);
      }
      continue;
    }
    rsrc::MutexHold mutex(rsrc::EnsureMutex(pos));
    if (!mutex.Take(VI_TMO_INFINITE)) continue;
    Reconcile(r, mutex.abandoned(), true, includeSelf);
  }
}

}  // namespace kxvisa::lock
