// Decisions shared by the lock requests and the operation gate: who holds
// the exclusive lock, the recovery of a holder whose process died, and the
// making of access keys.
//
// Every function that reads or writes lock fields expects the caller to
// hold the record's resource mutex, except HolderProcessGone, which only
// prompts a waiter to retake the mutex and decide again.
#ifndef KXVISA_SRC_LOCK_LOCK_INTERNAL_H
#define KXVISA_SRC_LOCK_LOCK_INTERNAL_H

#include <cstdint>

#include "kxvisa/objects.h"
#include "kxvisa/resource.h"

namespace kxvisa::lock {

// The session holds the exclusive lock: lockState is 1, the record's owner
// words are the session's handle and exclusiveProcess is its process.
bool IsExclusiveHolder(const kxvisaRsrcRecord *r, const kxvisaSessionIO *s);
// Makes the session the exclusive holder at depth 1 (lockState 1).
void GrantExclusive(kxvisaRsrcRecord *r, const kxvisaSessionIO *s);
// Ends the exclusive lock: count, owner and process 0; lockState 2 while
// shared holders remain, else 0.
void ClearExclusive(kxvisaRsrcRecord *r);
// If the exclusive holder's process is known to have died, clears the
// exclusive lock and returns true. A failed liveness query is no proof of
// death: the lock stays.
bool RecoverDeadHolder(kxvisaRsrcRecord *r);
// Unlocked read: lockState is 1 and its holder's process is known dead.
bool HolderProcessGone(const kxvisaRsrcRecord *r);

// Writes a generated key of the form "<n>_<h>:<m>:<s> <day> <month> <year>"
// (UTC, no leading zeros) into out, NUL-terminated; n is a non-negative
// random number drawn from the system's random source for every key.
void MakeAccessKey(char out[KXVISA_ACCESS_KEY_SIZE]);
// The record's key copied to a caller's 256-byte buffer (if any), at most
// 255 characters and always terminated, even if the record's copy is not.
void CopyKeyOut(const kxvisaRsrcRecord *r, char *out);

}  // namespace kxvisa::lock

#endif  // KXVISA_SRC_LOCK_LOCK_INTERNAL_H
