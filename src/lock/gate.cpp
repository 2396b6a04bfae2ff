// SPDX-License-Identifier: MIT
// The operation gate: admission of a session's operation by the lock state
// of its resource, and the counts that let lock requests drain.
//
// Lock order: the entry takes the ViSessionIO list lock (inside
// validation) and releases it before taking the resource mutex; it drops
// the session's use only after releasing the resource mutex. The exit
// takes only the list lock. So the gate never holds the list lock and a
// resource mutex together, and it never waits for a lock to be released.
#include "kxvisa/lock.h"
#include "lock/lock_internal.h"
#include "objects/ledger.h"
#include "objects/resource_table.h"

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
  rsrc::Resolve(r, &handle);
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
      // In the ledger first (see objects/ledger.h).
      if (kxvisaRsrcLedgerEntry *e = rsrc::MyEntryForChange(rsrc::PositionOf(r))) rsrc::Add(e->opsInProgress, 1u);
      Stored();
      rsrc::Add(r->opsInProgress, 1u);
      Stored();
      rsrc::Add(s->opsInProgress, 1u);
      Stored();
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
