// SPDX-License-Identifier: MIT
// Decisions shared by the lock requests and the operation gate: who holds
// the exclusive lock, the recovery of a holder whose process died, and the
// making of access keys.
//
// Every function that reads or writes lock fields expects the caller to
// hold the record's resource mutex, except HolderProcessGone, which only
// prompts a waiter to retake the mutex and decide again.
#ifndef KXVISA_SRC_LOCK_LOCK_INTERNAL_H
#define KXVISA_SRC_LOCK_LOCK_INTERNAL_H

#include <atomic>
#include <cstdint>

#include "kxvisa/objects.h"
#include "kxvisa/platform.h"
#include "kxvisa/resource.h"
#include "objects/resource_table.h"

namespace kxvisa::lock {

// Fault injection for tests: a function called after every store of a lock
// change (the record's lock fields and gate counts, the session's shared
// count, the ledger), so that a test can end the process between any two
// of them. Null, and one predictable branch per store, otherwise.
using StoreHook = void (*)();
void SetStoreHook(StoreHook hook);
extern std::atomic<StoreHook> g_storeHook;
inline void Stored() {
  if (StoreHook h = g_storeHook.load(std::memory_order_relaxed)) [[unlikely]]
    h();
}

inline uint32_t LowWord(ViSession h) { return uint32_t(uint64_t(h)); }
inline uint32_t HighWord(ViSession h) { return uint32_t(uint64_t(h) >> 32); }

// The session holds the exclusive lock: lockState is 1, the record's owner
// words are the session's handle and exclusiveProcess is its process.
inline bool IsExclusiveHolder(const kxvisaRsrcRecord *r, const kxvisaSessionIO *s) {
  // The owner words are read without the mutex by the gate's entry.
  return rsrc::Load(r->lockState) == KXVISA_LOCK_EXCLUSIVE_STATE && rsrc::Load(r->exclusiveOwner) == LowWord(s->handle) &&
         rsrc::Load(r->exclusiveOwnerHigh) == HighWord(s->handle) &&
         visaProcIsSame(rsrc::Load(r->exclusiveProcess), s->ownerProcess) != VI_FALSE;
}

// Makes the session the exclusive holder at depth 1 (lockState 1).
inline void GrantExclusive(kxvisaRsrcRecord *r, const kxvisaSessionIO *s) {
  r->exclusiveCount = 1;
  Stored();
  rsrc::Store(r->exclusiveOwner, LowWord(s->handle));
  Stored();
  rsrc::Store(r->exclusiveOwnerHigh, HighWord(s->handle));
  Stored();
  rsrc::Store(r->exclusiveProcess, s->ownerProcess);
  Stored();
  rsrc::Store(r->lockState, KXVISA_LOCK_EXCLUSIVE_STATE);
  Stored();
}

// Ends the exclusive lock: count, owner and process 0; lockState 2 while
// shared holders remain, else 0.
inline void ClearExclusive(kxvisaRsrcRecord *r) {
  r->exclusiveCount = 0;
  Stored();
  rsrc::Store(r->exclusiveOwner, 0u);
  Stored();
  rsrc::Store(r->exclusiveOwnerHigh, 0u);
  Stored();
  rsrc::Store(r->exclusiveProcess, 0u);
  Stored();
  rsrc::Store(r->lockState, r->sharedHolders != 0 ? KXVISA_LOCK_SHARED_STATE : KXVISA_LOCK_NONE);
  Stored();
}

// If the exclusive holder's process is known to have died, clears the
// exclusive lock and returns true. A failed liveness query is no proof of
// death: the lock stays.
bool RecoverDeadHolder(kxvisaRsrcRecord *r);
// Unlocked read: lockState is 1 and its holder's process is known dead.
bool HolderProcessGone(const kxvisaRsrcRecord *r);

// Contributions of processes that are gone (recovery.cpp), from the ledger.
// Reconcile: with r's resource mutex held, takes back out of r what gone
// processes (and this one, with includeSelf) contributed and clears a gone
// holder's exclusive lock; with repair (the mutex was taken over from a
// holder that died) also makes the record consistent whatever was found.
// With freeIfUnused a record left without sessions and unlocked is freed.
// True when something was taken back or repaired.
bool Reconcile(kxvisaRsrcRecord *r, bool repair, bool freeIfUnused, bool includeSelf);
// Unlocked read: some process that is gone still has shared holders, lock
// requests or operations counted on r (a prompt to take the mutex and
// reconcile).
bool HasGoneContributor(const kxvisaRsrcRecord *r);
// Whether the record counts more shared holders, lock waiters or operations
// than all ledger entries together: left-overs of a process recovered while
// a living one was between its two decrements. Reads without the mutex.
bool HasLeftover(const kxvisaRsrcRecord *r);
// Reconciles every record that the ledger shows a gone process (or this
// one, with includeSelf) contributed to, taking each record's mutex in
// turn. For attach and detach; no lock may be held.
void SweepGone(bool includeSelf);

// A shared-lock change of one of this process's sessions, in the record
// and in this process's ledger entry (delta +1 or -1), in the order that
// keeps the record from ever counting less than the living account for:
// raised in the ledger first, lowered in the record first.
void CountSharedHolder(kxvisaRsrcRecord *r, int delta);

// Writes a generated key of the form "<n>_<h>:<m>:<s> <day> <month> <year>"
// (UTC, no leading zeros) into out, NUL-terminated; n is a non-negative
// random number drawn from the system's random source for every key.
void MakeAccessKey(char out[KXVISA_ACCESS_KEY_SIZE]);
// The record's key copied to a caller's 256-byte buffer (if any), at most
// 255 characters and always terminated, even if the record's copy is not.
void CopyKeyOut(const kxvisaRsrcRecord *r, char *out);

}  // namespace kxvisa::lock

#endif  // KXVISA_SRC_LOCK_LOCK_INTERNAL_H
