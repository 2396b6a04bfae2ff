// SPDX-License-Identifier: MIT
// The operation gate: admission of a session's operation by the lock state
// of its resource, and the counts that let lock requests drain.
//
// The uncontended entry takes no lock at all: it counts the operation
// (ledger, record, session, in the order the mutex path uses) and then
// checks that the resource mutex is free, that no recovery ran meanwhile,
// and that the lock state admits the session. Every decision that refuses
// operations from then on (a grant, a recovery) is made under the mutex,
// and reads the record's count after taking it; the mutex's acquisition
// and the raise of the count are both full barriers, so either that
// decision sees this operation or the check sees the mutex held. A check
// that fails takes the count back (as an exit does) and enters under the
// mutex as before.
//
// Lock order: validation takes no lock (the list lock only while the
// library unloads or a free waits for that lock, released before anything
// else); the resource mutex is the only lock the gate takes, and it never
// waits for a lock to be released.
#include "kxvisa/lock.h"
#include "lock/lock_internal.h"
#include "objects/ledger.h"
#include "objects/resource_table.h"
#include "sem/tables.h"

namespace kxvisa::lock {
namespace {

using rsrc::Load;

enum class Admission { kAdmit, kRefuse, kCorrupt };

// The mutex of the record is held. A refusal with reconcile true first
// takes back what processes that are gone left counted, and decides again.
Admission Decide(kxvisaRsrcRecord *r, const kxvisaSessionIO *s, bool reconcile) {
  for (;;) {
    switch (Load(r->lockState)) {
      case KXVISA_LOCK_NONE:
        // A pending lock request is waiting for running operations to
        // finish; new ones would starve it. A request of a process that is
        // gone would keep every operation out for good: now and then a
        // refusal looks for one.
        if (Load(r->lockWaiters) == 0) return Admission::kAdmit;
        if (reconcile && Reconcile(r, false, false, false)) {
          reconcile = false;
          continue;
        }
        return Admission::kRefuse;
      case KXVISA_LOCK_EXCLUSIVE_STATE:
        if (IsExclusiveHolder(r, s)) return Admission::kAdmit;
        if (RecoverDeadHolder(r)) continue;
        return Admission::kRefuse;
      case KXVISA_LOCK_SHARED_STATE:
        if (s->sharedLockCount != 0) return Admission::kAdmit;
        // Shared holders that are all gone would keep the rest out.
        if (reconcile && Reconcile(r, false, false, false)) {
          reconcile = false;
          continue;
        }
        return Admission::kRefuse;
      default:
        return Admission::kCorrupt;
    }
  }
}

// What the entry without the mutex checks, before and after it counts.
[[gnu::always_inline]] inline bool AdmitsWithoutMutex(const kxvisaRsrcRecord *r, const kxvisaSessionIO *s, kxvisaSemHandle mutex) {
  if (!sem::SystemSemaphoreFree(mutex)) return false;
  switch (Load(r->lockState)) {
    case KXVISA_LOCK_NONE:
      return Load(r->lockWaiters) == 0;
    case KXVISA_LOCK_EXCLUSIVE_STATE:
      return IsExclusiveHolder(r, s);
    default:
      return false;  // shared locks are decided under the mutex
  }
}

// The counts of an admission, raised and lowered in the mutex path's
// order (objects/ledger.h): ledger, record, session up; session, record,
// ledger down.
void CountOperation(kxvisaRsrcRecord *r, kxvisaSessionIO *s, kxvisaRsrcLedgerEntry *e) {
  if (e) rsrc::Add(e->opsInProgress, 1u);
  Stored();
  rsrc::Add(r->opsInProgress, 1u);
  Stored();
  rsrc::Add(s->opsInProgress, 1u);
  Stored();
}
void UncountOperation(kxvisaRsrcRecord *r, kxvisaSessionIO *s, kxvisaRsrcLedgerEntry *e) {
  rsrc::DecrementAboveZero(s->opsInProgress);
  rsrc::DecrementAboveZero(r->opsInProgress);
  if (e) rsrc::DecrementAboveZero(e->opsInProgress);
}

// The entry without the mutex; false (nothing counted) when it must take
// the mutex path. The recovery sequence is read before the mutex: a
// recovery advances it only while it holds the mutex, so one that is
// under way at the first check shows as the mutex held, and one that
// starts after it shows as the sequence changed at the second.
bool EnterWithoutMutex(kxvisaRsrcRecord *r, int64_t pos, kxvisaSessionIO *s, kxvisaSemHandle mutex) {
  if (!mutex) return false;
  uint16_t recoveries = rsrc::Recoveries(r);
  if (!AdmitsWithoutMutex(r, s, mutex)) return false;
  // Without an entry of its own in the ledger yet, the process claims one
  // under the table lock, in the mutex path.
  kxvisaRsrcLedgerEntry *e = rsrc::MyEntry(pos);
  if (!e) return false;
  CountOperation(r, s, e);
  if (rsrc::Recoveries(r) == recoveries && AdmitsWithoutMutex(r, s, mutex)) return true;
  UncountOperation(r, s, e);
  return false;
}

}  // namespace
}  // namespace kxvisa::lock

using namespace kxvisa;
using namespace kxvisa::lock;

extern "C" {

KXVISA_EXPORT ViStatus kxvisaEnterLockOperImpl(ViSession vi, ViUInt16 *entered, kxvisaSessionIO **sessionOut) {
  if (!entered) return VI_ERROR_USER_BUF;
  *entered = 0;
  kxvisaSessionIO *s = kxvisaValidateIoSession(vi, KXVISA_VALIDATE_USE | KXVISA_VALIDATE_NCLOSING);
  if (!s) return VI_ERROR_INV_OBJECT;

  kxvisaRsrcRecord *r = s->rsrcRecord;
  kxvisaSemHandle handle = nullptr;
  int64_t pos = -1;
  if (rsrc::Resolve(r, &handle, &pos) && EnterWithoutMutex(r, pos, s, handle)) {
    if (sessionOut) *sessionOut = s;
    *entered = 1;
    return VI_SUCCESS;  // the use taken by validation stays until the exit
  }
  rsrc::MutexHold mutex(handle);
  if (!mutex.Take(VI_TMO_INFINITE)) {
    kxvisaReleaseIoSession(s);
    return VI_ERROR_RSRC_LOCKED;
  }
  if (mutex.abandoned()) Reconcile(r, true, false, false);
  Admission decision = Decide(r, s, false);
  if (decision == Admission::kRefuse && rsrc::AuditDue(rsrc::PositionOf(r))) {
    // Now and then a refusal looks, without the mutex (liveness queries are
    // system calls), for counts that only a gone process explains; then it
    // takes them back and decides again.
    mutex.Release();
    bool gone = HasGoneContributor(r) || HasLeftover(r);
    if (gone && !mutex.Take(VI_TMO_INFINITE)) {
      kxvisaReleaseIoSession(s);
      return VI_ERROR_RSRC_LOCKED;
    }
    if (gone && mutex.abandoned()) Reconcile(r, true, false, false);
    if (gone) decision = Decide(r, s, true);
  }
  switch (decision) {
    case Admission::kAdmit:
      CountOperation(r, s, rsrc::MyEntryForChange(rsrc::PositionOf(r)));
      if (sessionOut) *sessionOut = s;
      *entered = 1;
      return VI_SUCCESS;  // the use taken by validation stays until the exit
    case Admission::kRefuse:
      mutex.Release();  // when still held
      kxvisaReleaseIoSession(s);
      return VI_ERROR_RSRC_LOCKED;
    case Admission::kCorrupt:
    default:
      mutex.Release();
      kxvisaReleaseIoSession(s);
      return VI_ERROR_SYSTEM_ERROR;
  }
}

KXVISA_EXPORT ViStatus visaEnterLockOper(ViSession vi, ViUInt16 *entered) {
  return kxvisaEnterLockOperImpl(vi, entered, nullptr);
}

KXVISA_EXPORT ViStatus kxvisaExitLockOperImpl(kxvisaSessionIO *session, ViUInt32 entered) {
  if ((entered & 0xFFFFu) == 0) return VI_SUCCESS;
  if (!session) return VI_ERROR_INV_OBJECT;
  // The counts fall without the resource mutex, by atomic decrements that
  // stop at 0. Only admissions (under the mutex) raise them, so a count
  // read by a lock request's decision can only be too high, never too
  // low: at worst the request polls once more; it never passes an
  // operation that is still running. The session's count falls before the
  // record's, and decisions read the record's first, which keeps that so.
  // This halves the cost of a gate passage and means an exit never waits.
  // The ledger's count falls last (see objects/ledger.h).
  rsrc::DecrementAboveZero(session->opsInProgress);
  kxvisaRsrcRecord *r = session->rsrcRecord;
  int64_t pos = rsrc::PositionOf(r);
  if (pos >= 0 && Load(r->inUse) != 0) {
    rsrc::DecrementAboveZero(r->opsInProgress);
    if (kxvisaRsrcLedgerEntry *e = rsrc::MyEntry(pos)) rsrc::DecrementAboveZero(e->opsInProgress);
  }
  return kxvisaReleaseIoSession(session);
}

KXVISA_EXPORT ViStatus visaExitLockOper(kxvisaSessionIO *session, ViUInt32 entered) {
  return kxvisaExitLockOperImpl(session, entered);
}

}  // extern "C"
