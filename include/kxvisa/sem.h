// SPDX-License-Identifier: MIT
/*
 * kxvisa/sem.h - named semaphores: mutual-exclusion locks that know their
 * owner, may be recursive, and are acquired with a time-out in milliseconds.
 *
 * System semaphores (system != 0) serve all processes: every process that
 * allocates a name gets the same semaphore. Process semaphores serve the
 * calling process only. A process holds one handle per semaphore; every
 * allocation of a name in the process returns that same handle.
 *
 * Pass the acquired flag filled by visaSemAcquire to visaSemRelease,
 * whatever the acquisition's outcome: a failed acquisition then releases
 * nothing. Any thread may release a process semaphore another thread holds.
 *
 * A system semaphore whose holder ends without releasing it goes to the
 * next waiter, however the holder ended: its thread or process ended
 * (killed, exiting, returning from main), or the library was unloaded from
 * the holding thread. A thread that still holds one when another thread
 * unloads the library keeps it until it ends.
 */
#ifndef KXVISA_SEM_H
#define KXVISA_SEM_H

#include "kxvisa/types.h"

KXVISA_BEGIN_DECLS

/* Semaphore entry, 104 bytes: the format of the system semaphore table in
 * the shared section (and of the process table in process memory). */
typedef struct kxvisaSemEntry {
  ViInt32 lockCounter;  /* 0: -1 when nobody holds or waits */
  ViUInt32 freeFlag;    /* 4: 1 free, 0 in use */
  ViUInt32 ownerProcess; /* 8: 0xFFFFFFFF when not held */
  ViUInt32 ownerThread; /* 12: 0xFFFFFFFF when not held */
  ViUInt16 type;        /* 16: 1 recursive */
  ViUInt16 reserved;    /* 18 */
  ViUInt32 holdCount;   /* 20 */
  char name[80];        /* 24 */
} kxvisaSemEntry;
KXVISA_STATIC_ASSERT(sizeof(kxvisaSemEntry) == 104, "semaphore entry is 104 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSemEntry, lockCounter) == 0, "lockCounter at 0");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSemEntry, freeFlag) == 4, "freeFlag at 4");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSemEntry, ownerProcess) == 8, "ownerProcess at 8");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSemEntry, ownerThread) == 12, "ownerThread at 12");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSemEntry, type) == 16, "type at 16");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSemEntry, reserved) == 18, "reserved at 18");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSemEntry, holdCount) == 20, "holdCount at 20");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSemEntry, name) == 24, "name at 24");

/* Allocates the semaphore name (at most 79 characters, compared exactly)
 * and stores its handle in *semaphore. system not 0: a system semaphore
 * (table "NumSystemSems" entries long, in the shared section), else a
 * process semaphore ("NumProcessSems" entries). The first allocation of a
 * name creates the semaphore, free; a later one, in this process or (for a
 * system semaphore) in any other, returns this process's one handle of it.
 * type 1 makes a process semaphore recursive: its holder thread may acquire
 * it again, and each acquisition is released once. A system semaphore
 * always admits its holder thread again that way, whatever the type.
 *   VI_SUCCESS              *semaphore is the handle
 *   VI_ERROR_USER_BUF       name or semaphore is null
 *   VI_ERROR_INV_PARAMETER  name longer than 79 characters
 *   VI_ERROR_ALLOC          the table is full, memory or the kernel object
 *                           could not be had, or the library is not attached
 *                           (before attach, after detach, in a forked child
 *                           without an attachment of its own)
 * *semaphore is written on success only. Any thread may call it; the
 * table's own lock serialises allocations. */
KXVISA_EXPORT ViStatus visaSemAlloc(ViConstString name, ViUInt16 system, ViUInt16 type,
                                    kxvisaSemHandle *semaphore);

/* Acquires the semaphore for the calling thread, waiting at most timeout
 * milliseconds (VI_TMO_IMMEDIATE: one attempt, VI_TMO_INFINITE: no limit).
 * acquired (may be null) becomes 1 when the call acquired it and 0
 * otherwise; pass it to visaSemRelease whatever the outcome.
 *   VI_SUCCESS          acquired (again, for a recursive holder)
 *   VI_ERROR_TMO        the time ran out; nothing is held
 *   VI_ERROR_INV_OBJECT semaphore is null, or a system semaphore in a
 *                       forked child that has no attachment of its own
 * Owner died: a system semaphore whose holder thread or process ended
 * without releasing it (killed, exited, or unloaded the library on that
 * thread) goes to the next acquirer, which gets VI_SUCCESS and the
 * semaphore with a hold count of 1; what the dead holder protected may be
 * half changed. A process semaphore held by a thread that ended stays
 * held. */
KXVISA_EXPORT ViStatus visaSemAcquire(kxvisaSemHandle semaphore, ViUInt32 timeout, ViBoolean *acquired);

/* Releases one acquisition. With acquired given and 0 (a failed
 * acquisition) nothing happens and the result is VI_SUCCESS; otherwise
 * *acquired becomes 0. The last release of a recursive holder frees the
 * semaphore and wakes one waiter. A system semaphore can be released only
 * by its holder thread; a process semaphore by any thread of the process.
 *   VI_SUCCESS            released (one level)
 *   VI_ERROR_SESN_NLOCKED nobody holds it
 *   VI_ERROR_SYSTEM_ERROR a system semaphore that another thread holds (it
 *                         stays held), or the kernel refused the unlock
 *   VI_ERROR_INV_OBJECT   semaphore is null */
KXVISA_EXPORT ViStatus visaSemRelease(kxvisaSemHandle semaphore, ViBoolean *acquired);

/* Frees a process semaphore: its entry becomes free and the handle
 * invalid (the memory behind it is released: the handle must not be used
 * again, and nobody may hold or wait for it). System semaphores live as
 * long as the shared section and are not freed.
 *   VI_SUCCESS             freed
 *   VI_ERROR_NSUP_OPER     a system semaphore; nothing changed
 *   VI_ERROR_CLOSING_FAILED the process table is gone (after detach)
 *   VI_ERROR_INV_OBJECT    semaphore is null */
KXVISA_EXPORT ViStatus visaSemFree(kxvisaSemHandle semaphore);

/* Closes this process's handle of a semaphore, process or system: the
 * handle becomes invalid (its memory is released) and a later visaSemAlloc
 * of the name makes a new one. A process semaphore's entry becomes free; a
 * system semaphore stays for the other processes, and one the calling
 * thread holds is given up as if its holder had died (the next acquirer,
 * in any process, gets it). VI_TRUE when closed; VI_FALSE for a null or
 * unusable handle, or when the table's lock cannot be had (after detach). */
KXVISA_EXPORT ViBoolean kxvisaSemCloseMutex(kxvisaSemHandle semaphore);

KXVISA_END_DECLS

#endif /* KXVISA_SEM_H */
