// SPDX-License-Identifier: MIT
// Lock requests: kxvisaLock, kxvisaUnlock, kxvisaUnlockAllSessionLocks.
//
// Map of this file:
//   Deadline       the time keeping of a request (1 ms polls, 32-bit ticks)
//   LockRequest    one kxvisaLock call: drain, decide, wait, grant, join
//   exports        the three exported calls
//
// Lock order: the resource mutex is the only lock taken here, and it is
// released before every wait. Callers may hold a session's event semaphore
// (taken before it); nothing here takes the ViSessionIO list lock.
#include <atomic>
#include <cstring>

#include "kxvisa/lock.h"
#include "lock/lock_internal.h"
#include "objects/ledger.h"
#include "objects/resource_table.h"
#include "platform/os.h"
#include "platform/wait_word.h"

namespace kxvisa::lock {
namespace {

using rsrc::Load;
using rsrc::MutexHold;
using rsrc::Store;

// Every wait of a request is a 1 ms poll; each poll, and each take of the
// resource mutex that had to wait, is charged against the remaining time
// by the unsigned difference of 32-bit tick counts. The clock is first read
// when a wait begins: a request decided at once never reads it. A time-out
// of 0 still allows one poll.
class Deadline {
 public:
  static constexpr uint32_t kMutexFloorMs = 20;

  explicit Deadline(uint32_t timeoutMs) : infinite_(timeoutMs == VI_TMO_INFINITE), remaining_(timeoutMs) {}

  bool infinite() const { return infinite_; }

  // The longest a take of the resource mutex may wait now: the remaining
  // time, but never less than kMutexFloorMs. The mutex is held only for
  // decisions of a few microseconds, so a short wait for it always ends;
  // without the floor a request with little time left (time-out 0 makes
  // the take a mere try) would fail only because another request was
  // deciding at that moment, even a nested request of the lock's holder.
  uint32_t MutexWait() const {
    if (infinite_) return VI_TMO_INFINITE;
    return remaining_ > kMutexFloorMs ? remaining_ : kMutexFloorMs;
  }

  // A wait begins: from here on time is charged.
  void Begin() {
    if (infinite_ || started_) return;
    last_ = os::TickCount();
    started_ = true;
  }

  // Charges the time since the last charge; false once it used up the rest.
  bool Charge() {
    if (infinite_ || !started_) return true;
    uint32_t now = os::TickCount();
    uint32_t elapsed = now - last_;
    last_ = now;
    if (elapsed >= remaining_) {
      remaining_ = 0;
      return false;
    }
    remaining_ -= elapsed;
    return true;
  }

  // Waits one poll interval, then charges the time. While more than the
  // interval remains, the wait also ends early when the word at address no
  // longer holds seen or an unlock wakes its waiters (the caller checks
  // again and polls on); the last poll always runs its full interval, so
  // that what a request finds when its time runs out is what it found
  // with plain polls.
  bool Poll(const uint32_t *address, uint32_t seen) {
    Begin();
    if (infinite_ || remaining_ > 1)
      os::WaitWhileEqualShared(address, seen, 1);
    else
      os::Sleep(1);
    return Charge();
  }

 private:
  bool infinite_;
  bool started_ = false;
  uint32_t remaining_;
  uint32_t last_ = 0;
};

// While waiting for an exclusive lock to change, the holder's process is
// asked about every this many polls, so that a waiter notices a holder that
// died after the wait began.
constexpr unsigned kLivenessEveryPolls = 16;

// Requests waiting for a lock state to change sleep on the record's
// lockState word as well as polling (Deadline::Poll). An unlock that changed
// the state wakes them once it has released the resource mutex: declared
// before the MutexHold, this runs after its release.
class WakeWaitersOnChange {
 public:
  explicit WakeWaitersOnChange(kxvisaRsrcRecord *r) : r_(r) {}
  ~WakeWaitersOnChange() {
    if (armed_ && Load(r_->lockState) != before_ && Load(r_->lockWaiters) != 0) os::WakeAllShared(&r_->lockState);
  }
  WakeWaitersOnChange(const WakeWaitersOnChange &) = delete;
  WakeWaitersOnChange &operator=(const WakeWaitersOnChange &) = delete;
  // The mutex is held: the state from which a change counts.
  void Arm() {
    before_ = Load(r_->lockState);
    armed_ = true;
  }

 private:
  kxvisaRsrcRecord *r_;
  uint32_t before_ = 0;
  bool armed_ = false;
};

class LockRequest {
 public:
  LockRequest(kxvisaSessionIO *s, kxvisaRsrcRecord *r, kxvisaSemHandle mutex, bool shared, uint32_t timeout,
              const char *requested, char *keyOut)
      : s_(s), r_(r), shared_(shared), deadline_(timeout), timeout_(timeout), requested_(requested), keyOut_(keyOut),
        mutex_(mutex) {}

  ViStatus Run();

 private:
  // What a decision under the mutex leads to.
  enum class Next { kFinish, kWait, kDecideAgain };
  struct Decision {
    Next next;
    ViStatus status;  // kFinish: the result; kWait: the result on expiry
  };

  // Gate exits lower the counts without the mutex: reading the record's
  // count before the session's makes a racing exit look like a running
  // operation (one more poll), never the other way round.
  bool OthersOperating() const {
    uint32_t all = Load(r_->opsInProgress);
    uint32_t own = Load(s_->opsInProgress);
    return all > own;
  }
  bool RequestedKeyEmpty() const { return !requested_ || !*requested_; }
  // A session being closed waits no longer: its closer waits for every
  // call on the session to end, this one included.
  bool Closing() const { return std::atomic_ref<ViUInt16>(s_->closing).load() != 0; }

  Decision Decide();
  Decision Grant();
  Decision Join();
  static Decision Finish(ViStatus st) { return {Next::kFinish, st}; }
  static Decision WaitFor(ViStatus onExpiry) { return {Next::kWait, onExpiry}; }

  // A request is counted in lockWaiters from the first time it releases
  // the mutex to wait until it returns. One decided without letting the
  // mutex go needs no count: the gate decides under the mutex, and its
  // entry without the mutex finds the mutex held meanwhile. That spares
  // the uncontended request two atomic updates of shared memory.
  void CountAsWaiter() {
    if (counted_) return;
    if (!entry_) entry_ = rsrc::MyEntryForChange(rsrc::PositionOf(r_));
    if (entry_) rsrc::Add(entry_->lockWaiters, 1u);
    Stored();
    rsrc::Add(r_->lockWaiters, 1u);
    Stored();
    counted_ = true;
  }
  // Every way out of a request ends here (or in LeaveFailed): the count,
  // if taken, is dropped exactly once.
  ViStatus Leave(ViStatus st) {
    if (counted_) {
      rsrc::DecrementAboveZero(r_->lockWaiters);
      Stored();
      if (entry_) rsrc::DecrementAboveZero(entry_->lockWaiters);
      Stored();
    }
    counted_ = false;
    mutex_.Release();
    return st;
  }
  // A wait or a take of the mutex failed before a decision was reached.
  ViStatus Failed() const {
    return Load(r_->lockState) != KXVISA_LOCK_NONE ? VI_ERROR_RSRC_LOCKED : VI_ERROR_TMO;
  }
  ViStatus LeaveFailed() {
    Leave(0);
    return Failed();
  }

  kxvisaSessionIO *s_;
  kxvisaRsrcRecord *r_;
  bool shared_;
  Deadline deadline_;
  uint32_t timeout_;
  const char *requested_;
  char *keyOut_;
  // Takes the mutex again; a record left half changed by a holder that
  // died, or counts that a gone process left (audit_), are put right
  // before the next decision.
  bool Retake() {
    // A finite request first only tries: a free mutex costs no clock read.
    if (deadline_.infinite() ? !mutex_.Take(VI_TMO_INFINITE) : !mutex_.Take(0)) {
      if (deadline_.infinite()) return false;
      deadline_.Begin();
      if (!mutex_.Take(deadline_.MutexWait())) return false;
    }
    deadline_.Charge();
    if (mutex_.abandoned() || audit_) Reconcile(r_, mutex_.abandoned(), false, false);
    audit_ = false;
    return true;
  }
  // While waiting: every kLivenessEveryPolls polls, whether a gone process
  // still has counts on the record (then the wait ends to reconcile).
  bool AuditWhileWaiting(unsigned polls) {
    if (polls % kLivenessEveryPolls != 0 || !HasGoneContributor(r_)) return false;
    audit_ = true;
    return true;
  }

  MutexHold mutex_;
  kxvisaRsrcLedgerEntry *entry_ = nullptr;  // this process's, once counted as a waiter
  bool counted_ = false;
  bool audit_ = false;
};

ViStatus LockRequest::Run() {
  // Operations that only a gone process left counted do not count.
  if (OthersOperating() && timeout_ == 0 &&
      !(rsrc::AuditDue(rsrc::PositionOf(r_)) && HasGoneContributor(r_)))
    return Failed();
  if (!Retake()) return Failed();

  for (;;) {
    // Drain: other sessions' operations that are inside the gate finish
    // before any decision. The gate admits no new ones to an unlocked
    // resource while lockWaiters is not 0; holders of a lock may still
    // start some while this request waits, so the test is repeated before
    // every decision, not only the first.
    if (OthersOperating()) {
      CountAsWaiter();
      mutex_.Release();
      for (unsigned polls = 1;; ++polls) {
        bool inTime = deadline_.Poll(&r_->opsInProgress, Load(r_->opsInProgress));
        if (!OthersOperating() || AuditWhileWaiting(polls)) break;
        if (Closing()) return Leave(VI_ERROR_INV_OBJECT);
        if (!inTime) return LeaveFailed();
      }
      if (!Retake()) return LeaveFailed();
      continue;
    }

    Decision d = Decide();
    if (d.next == Next::kDecideAgain) continue;
    if (d.next == Next::kFinish) return Leave(d.status);

    // Wait for lockState to change, without the mutex.
    uint32_t noted = Load(r_->lockState);
    CountAsWaiter();
    mutex_.Release();
    if (Load(r_->lockState) == noted) {
      for (unsigned polls = 1;; ++polls) {
        bool inTime = deadline_.Poll(&r_->lockState, noted);
        if (Load(r_->lockState) != noted) break;
        if (noted == KXVISA_LOCK_EXCLUSIVE_STATE && polls % kLivenessEveryPolls == 0 && HolderProcessGone(r_)) break;
        if (AuditWhileWaiting(polls)) break;
        if (Closing()) return Leave(VI_ERROR_INV_OBJECT);
        if (!inTime) return Leave(d.status);
      }
    }
    if (!Retake()) return LeaveFailed();
  }
}

LockRequest::Decision LockRequest::Decide() {
  switch (Load(r_->lockState)) {
    case KXVISA_LOCK_NONE:
      return Grant();
    case KXVISA_LOCK_EXCLUSIVE_STATE:
      if (!shared_) {
        if (IsExclusiveHolder(r_, s_)) {
          ++r_->exclusiveCount;
          Stored();
          return Finish(VI_SUCCESS_NESTED_EXCLUSIVE);
        }
        if (RecoverDeadHolder(r_)) return {Next::kDecideAgain, 0};
        return WaitFor(VI_ERROR_RSRC_LOCKED);
      }
      if (r_->sharedHolders == 0) {
        // Nobody to join: wait for the exclusive lock to go. A dead holder
        // is recovered here too; otherwise the wait could never end.
        if (!IsExclusiveHolder(r_, s_) && RecoverDeadHolder(r_)) return {Next::kDecideAgain, 0};
        return WaitFor(VI_ERROR_RSRC_LOCKED);
      }
      if (IsExclusiveHolder(r_, s_)) return Finish(VI_ERROR_INV_SETUP);
      if (RecoverDeadHolder(r_)) return {Next::kDecideAgain, 0};
      return Join();
    case KXVISA_LOCK_SHARED_STATE:
      return Join();
    default:
      return Finish(VI_ERROR_INV_LOCK_TYPE);
  }
}

LockRequest::Decision LockRequest::Grant() {
  if (!shared_) {
    GrantExclusive(r_, s_);
    return Finish(VI_SUCCESS);
  }
  // A key too long to store is refused here, where a new shared lock would
  // store it, and changes nothing. Elsewhere it simply matches no key.
  if (!RequestedKeyEmpty() && strnlen(requested_, KXVISA_ACCESS_KEY_SIZE) >= KXVISA_ACCESS_KEY_SIZE)
    return Finish(VI_ERROR_INV_ACCESS_KEY);
  if (RequestedKeyEmpty()) {
    MakeAccessKey(r_->accessKey);
  } else {
    memset(r_->accessKey, 0, sizeof r_->accessKey);
    memcpy(r_->accessKey, requested_, strlen(requested_));
  }
  Stored();
  s_->sharedLockCount = 1;
  Stored();
  r_->sharedHolders = 0;
  Stored();
  CountSharedHolder(r_, +1);
  Store(r_->lockState, KXVISA_LOCK_SHARED_STATE);
  Stored();
  CopyKeyOut(r_, keyOut_);
  return Finish(VI_SUCCESS);
}

// The resource is locked shared, or exclusively with shared holders.
LockRequest::Decision LockRequest::Join() {
  if (!shared_) {
    if (s_->sharedLockCount == 0) return WaitFor(VI_ERROR_RSRC_LOCKED);
    GrantExclusive(r_, s_);  // on top of the session's shared lock
    return Finish(VI_SUCCESS);
  }
  // Keys are at most 255 characters: a longer requested key differs from
  // every stored one. The bound also protects against a record whose key
  // lost its terminator.
  bool keyMatches = !RequestedKeyEmpty() && strncmp(requested_, r_->accessKey, KXVISA_ACCESS_KEY_SIZE) == 0;
  if (s_->sharedLockCount != 0) {
    if (!RequestedKeyEmpty() && !keyMatches) return Finish(VI_ERROR_INV_ACCESS_KEY);
    ++s_->sharedLockCount;
    Stored();
    CopyKeyOut(r_, keyOut_);
    return Finish(VI_SUCCESS_NESTED_SHARED);
  }
  if (RequestedKeyEmpty()) return Finish(VI_ERROR_INV_ACCESS_KEY);
  // A wrong key can only become right once every holder has unlocked.
  if (!keyMatches) return WaitFor(VI_ERROR_INV_ACCESS_KEY);
  s_->sharedLockCount = 1;
  Stored();
  CountSharedHolder(r_, +1);
  CopyKeyOut(r_, keyOut_);
  return Finish(VI_SUCCESS);
}

}  // namespace
}  // namespace kxvisa::lock

using namespace kxvisa;
using namespace kxvisa::lock;

extern "C" {

KXVISA_EXPORT ViStatus kxvisaLock(kxvisaSessionIO *session, ViUInt32 lockType, ViUInt32 timeout,
                                  ViConstString requestedKey, ViChar *accessKey) {
  if (lockType != VI_EXCLUSIVE_LOCK && lockType != VI_SHARED_LOCK) return VI_ERROR_INV_LOCK_TYPE;
  kxvisaSemHandle mutex = nullptr;
  if (!session || !rsrc::Resolve(session->rsrcRecord, &mutex)) return VI_ERROR_INV_OBJECT;
  bool shared = lockType == VI_SHARED_LOCK;
  LockRequest request(session, session->rsrcRecord, mutex, shared, timeout, requestedKey, accessKey);
  return request.Run();
}

KXVISA_EXPORT ViStatus kxvisaUnlock(kxvisaSessionIO *session) {
  kxvisaSemHandle handle = nullptr;
  if (!session || !rsrc::Resolve(session->rsrcRecord, &handle)) return VI_ERROR_INV_OBJECT;
  kxvisaRsrcRecord *r = session->rsrcRecord;
  WakeWaitersOnChange wake(r);
  rsrc::MutexHold mutex(handle);
  if (!mutex.Take(VI_TMO_INFINITE)) return VI_ERROR_TMO;
  if (mutex.abandoned()) Reconcile(r, true, false, false);
  wake.Arm();

  switch (rsrc::Load(r->lockState)) {
    case KXVISA_LOCK_NONE:
      return VI_ERROR_SESN_NLOCKED;
    case KXVISA_LOCK_EXCLUSIVE_STATE:
      if (IsExclusiveHolder(r, session)) {
        // The exclusive lock goes before the session's shared locks.
        if (r->exclusiveCount != 0) --r->exclusiveCount;
        Stored();
        if (r->exclusiveCount != 0) return VI_SUCCESS_NESTED_EXCLUSIVE;
        ClearExclusive(r);
        if (r->sharedHolders != 0 && session->sharedLockCount != 0) return VI_SUCCESS_NESTED_SHARED;
        return VI_SUCCESS;
      }
      if (r->sharedHolders == 0 || session->sharedLockCount == 0) return VI_ERROR_SESN_NLOCKED;
      --session->sharedLockCount;
      Stored();
      if (session->sharedLockCount != 0) return VI_SUCCESS_NESTED_SHARED;
      CountSharedHolder(r, -1);  // lockState stays 1: the exclusive lock is another's
      return VI_SUCCESS;
    case KXVISA_LOCK_SHARED_STATE:
      if (session->sharedLockCount == 0) return VI_ERROR_SESN_NLOCKED;
      --session->sharedLockCount;
      Stored();
      if (session->sharedLockCount != 0) return VI_SUCCESS_NESTED_SHARED;
      CountSharedHolder(r, -1);
      if (r->sharedHolders == 0) rsrc::Store(r->lockState, KXVISA_LOCK_NONE);
      Stored();
      return VI_SUCCESS;  // the old key stays until the next shared lock
    default:
      return VI_ERROR_SYSTEM_ERROR;
  }
}

KXVISA_EXPORT ViStatus kxvisaUnlockAllSessionLocks(kxvisaSessionIO *session) {
  if (!session) return VI_ERROR_INV_OBJECT;
  kxvisaRsrcRecord *r = session->rsrcRecord;
  kxvisaSemHandle handle = nullptr;
  if (!rsrc::Resolve(r, &handle) || !handle) return VI_SUCCESS;
  WakeWaitersOnChange wake(r);
  rsrc::MutexHold mutex(handle);
  if (!mutex.Take(VI_TMO_INFINITE)) return VI_ERROR_TMO;
  if (mutex.abandoned()) Reconcile(r, true, false, false);
  wake.Arm();

  if (IsExclusiveHolder(r, session)) ClearExclusive(r);
  if (session->sharedLockCount != 0) {
    CountSharedHolder(r, -1);
    // Only a shared lock ends with its last holder; an exclusive lock of
    // another session stays.
    if (r->sharedHolders == 0 && rsrc::Load(r->lockState) == KXVISA_LOCK_SHARED_STATE)
      rsrc::Store(r->lockState, KXVISA_LOCK_NONE);
    Stored();
    // The session's share is gone: a second call (a retried close) must not
    // count it off again.
    session->sharedLockCount = 0;
  }
  return VI_SUCCESS;
}

}  // extern "C"
