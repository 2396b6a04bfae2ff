// SPDX-License-Identifier: MIT
/*
 * kxvisa/lock.h - VISA resource locks (exclusive and shared, with access
 * keys and nesting) and the operation gate.
 *
 * Locks. The lock state of a resource lives in its record in shared memory
 * (kxvisa/resource.h), so all processes see it. An exclusive lock has one
 * holder, the session whose handle and process are in the record, nested
 * exclusiveCount deep. A shared lock is held by every session that
 * presented its access key; sharedHolders counts them and each session
 * counts its own nesting in sharedLockCount. A shared holder may take the
 * exclusive lock on top. Waits are 1 ms polls that hold no lock; time-outs
 * are in milliseconds, VI_TMO_INFINITE waits forever and 0 allows one poll.
 * The exclusive lock of a holder whose process has died is cleared when
 * another session asks for it, joins a shared lock beside it, waits for it,
 * or passes the gate. Shared locks of dead processes are not cleared.
 *
 * Generated access keys have the form "<n>_<h>:<m>:<s> <day> <month> <year>"
 * (a non-negative random number, then the UTC time and date, no leading
 * zeros). The number is drawn from the operating system's random source,
 * so other processes cannot guess a key.
 *
 * Gate. visaEnterLockOper admits an operation of a session when the
 * resource is unlocked and no lock request is in progress, when the session
 * holds the exclusive lock, or when the resource is shared-locked (not
 * exclusively) and the session is a shared holder; it never waits for a
 * lock. Admitted operations are counted on the session and on the record
 * and hold one use of the session until visaExitLockOper. A lock request of
 * another session waits until those operations have finished.
 *
 * Sessions passed to these calls must have a resource record, and their
 * process must have counted a session on it (kxvisaRsrcCreateSession),
 * which gives the process the resource mutex; otherwise the calls refuse
 * them (see each call). kxvisaLock, kxvisaUnlock and
 * kxvisaUnlockAllSessionLocks do not validate the session handle.
 *
 * Lock order: a session's event semaphore, then a resource mutex, then the
 * ViSessionIO list lock. No wait holds a resource mutex, and the gate never
 * holds the list lock and a resource mutex together.
 */
#ifndef KXVISA_LOCK_H
#define KXVISA_LOCK_H

#include "kxvisa/objects.h"
#include "kxvisa/resource.h"
#include "kxvisa/types.h"

KXVISA_BEGIN_DECLS

#define VI_NO_LOCK 0u
#define VI_EXCLUSIVE_LOCK 1u
#define VI_SHARED_LOCK 2u

/* Locks the session's resource. requestedKey: the key wanted for a shared
 * lock, or null/empty (a new shared lock then gets a generated key; a join
 * needs the holders' key). accessKey: null, or a buffer of at least 256
 * bytes that receives the shared lock's key. Results: VI_SUCCESS,
 * VI_SUCCESS_NESTED_EXCLUSIVE, VI_SUCCESS_NESTED_SHARED,
 * VI_ERROR_INV_LOCK_TYPE (bad lockType or corrupt lockState),
 * VI_ERROR_INV_ACCESS_KEY (key refused, waited in vain for the key, or a
 * requested key of 256 characters or more for a new shared lock, which
 * changes nothing; such a key matches no holders' key, so a joiner waits
 * for it in vain and a shared holder is refused at once),
 * VI_ERROR_INV_SETUP (the exclusive holder asks for a shared lock while
 * shared holders exist), VI_ERROR_RSRC_LOCKED (time-out while locked
 * against the request), VI_ERROR_TMO (time-out while unlocked: waiting for
 * other sessions' operations or for the mutex), VI_ERROR_INV_OBJECT (null
 * session, or a session without a valid record). */
KXVISA_EXPORT ViStatus kxvisaLock(kxvisaSessionIO *session, ViUInt32 lockType, ViUInt32 timeout,
                                  ViConstString requestedKey, ViChar *accessKey);
/* Releases one level of the session's lock. VI_SUCCESS,
 * VI_SUCCESS_NESTED_EXCLUSIVE, VI_SUCCESS_NESTED_SHARED,
 * VI_ERROR_SESN_NLOCKED, VI_ERROR_TMO (mutex not available),
 * VI_ERROR_SYSTEM_ERROR (corrupt lockState), VI_ERROR_INV_OBJECT (null
 * session, or a session without a valid record). */
KXVISA_EXPORT ViStatus kxvisaUnlock(kxvisaSessionIO *session);
/* Drops the session's exclusive lock completely and its share of the shared
 * lock, for a session being closed, and sets its sharedLockCount to 0 (so a
 * second call, a retried close, counts nothing off again).
 * VI_SUCCESS (also, changing nothing, for a session without a record or
 * whose process has no mutex for it), VI_ERROR_TMO (mutex cannot be taken),
 * VI_ERROR_INV_OBJECT (null session). */
KXVISA_EXPORT ViStatus kxvisaUnlockAllSessionLocks(kxvisaSessionIO *session);

/* Gate entry: admits one operation of session vi, or refuses it at once
 * (it never waits for a lock). entered: the caller's admission flag, set to
 * 1 when admitted and 0 otherwise; pass it to visaExitLockOper either way.
 * An exclusive lock whose holder's process died is cleared on the way in.
 * VI_SUCCESS, VI_ERROR_USER_BUF (entered is null), VI_ERROR_INV_OBJECT (not
 * an I/O session of this process, or closing), VI_ERROR_RSRC_LOCKED
 * (refused by the lock state, or no resource mutex), VI_ERROR_SYSTEM_ERROR
 * (corrupt lockState). Any thread may call it for any session. */
KXVISA_EXPORT ViStatus visaEnterLockOper(kxvisaSession vi, ViUInt16 *entered);

/* visaEnterLockOper that also hands back the validated session object:
 * sessionOut (may be null) receives it on admission (null otherwise), so
 * that the caller need not validate the handle a second time. The
 * admission's use keeps the session from being freed until the exit. */
KXVISA_EXPORT ViStatus kxvisaEnterLockOperImpl(kxvisaSession vi, ViUInt16 *entered, kxvisaSessionIO **sessionOut);

/* Gate exit: with entered 0 (only its low 16 bits count) nothing happens
 * and the result is VI_SUCCESS. Otherwise ends one admission (counts never
 * go below 0, and a lock request waiting for the operations to finish
 * sees it at its next look) and returns the status of dropping the
 * session's use (VI_ERROR_INV_OBJECT for a null session). */
KXVISA_EXPORT ViStatus visaExitLockOper(kxvisaSessionIO *session, ViUInt32 entered);

/* The same as visaExitLockOper, under the name that pairs with
 * kxvisaEnterLockOperImpl. */
KXVISA_EXPORT ViStatus kxvisaExitLockOperImpl(kxvisaSessionIO *session, ViUInt32 entered);

KXVISA_END_DECLS

#endif /* KXVISA_LOCK_H */
