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
#include "objects/resource_table.h"

namespace kxvisa::lock {
namespace {

using rsrc::Load;

enum class Admission { kAdmit, kRefuse, kCorrupt };

// The mutex of the record is held.
Admission Decide(kxvisaRsrcRecord *r, const kxvisaSessionIO *s) {
  for (;;) {
    switch (Load(r->lockState)) {
      case KXVISA_LOCK_NONE:
        // A pending lock request is waiting for running operations to
        // finish; new ones would starve it.
        return Load(r->lockWaiters) == 0 ? Admission::kAdmit : Admission::kRefuse;
      case KXVISA_LOCK_EXCLUSIVE_STATE:
        if (IsExclusiveHolder(r, s)) return Admission::kAdmit;
        if (RecoverDeadHolder(r)) continue;
        return Admission::kRefuse;
      case KXVISA_LOCK_SHARED_STATE:
        return s->sharedLockCount != 0 ? Admission::kAdmit : Admission::kRefuse;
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
  switch (Decide(r, s)) {
    case Admission::kAdmit:
      rsrc::Add(r->opsInProgress, 1u);
      rsrc::Add(s->opsInProgress, 1u);
      if (sessionOut) *sessionOut = s;
      *entered = 1;
      return VI_SUCCESS;  // the use taken by validation stays until the exit
    case Admission::kRefuse:
      mutex.Release();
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
  rsrc::DecrementAboveZero(session->opsInProgress);
  kxvisaRsrcRecord *r = session->rsrcRecord;
  if (rsrc::IsValid(r)) rsrc::DecrementAboveZero(r->opsInProgress);
  return kxvisaReleaseIoSession(session);
}

KXVISA_EXPORT ViStatus visaExitLockOper(kxvisaSessionIO *session, ViUInt32 entered) {
  return kxvisaExitLockOperImpl(session, entered);
}

}  // extern "C"
