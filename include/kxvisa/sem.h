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

KXVISA_EXPORT ViStatus visaSemAlloc(ViConstString name, ViUInt16 system, ViUInt16 type,
                                    kxvisaSemHandle *semaphore);
KXVISA_EXPORT ViStatus visaSemAcquire(kxvisaSemHandle semaphore, ViUInt32 timeout, ViBoolean *acquired);
KXVISA_EXPORT ViStatus visaSemRelease(kxvisaSemHandle semaphore, ViBoolean *acquired);
KXVISA_EXPORT ViStatus visaSemFree(kxvisaSemHandle semaphore);
KXVISA_EXPORT ViBoolean kxvisaSemCloseMutex(kxvisaSemHandle semaphore);

KXVISA_END_DECLS

#endif /* KXVISA_SEM_H */
