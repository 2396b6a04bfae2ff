// SPDX-License-Identifier: MIT
/*
 * kxvisa/resource.h - resource records: one 312-byte record per VISA
 * resource that has a session open in any process, kept in a fixed table
 * in the services shared block, and the session count on each.
 *
 * Table: record i (0 <= i < MaxNumResources) begins at byte 8 + 312 * i of
 * the services shared block ("KX-VISA Services Shared Data"). The block is
 * zero-filled when the first process creates it, so every record starts
 * free. The record layout is the same in every build (ILP32 and LP64), since
 * processes of both kinds may map the section: every field is a fixed-width
 * integer and every offset is asserted below.
 *
 * Session handles in the record. exclusiveOwner holds the handle of the
 * session that holds the exclusive lock. A handle is an address: 32 bits in
 * an ILP32 build, 64 bits in an LP64 build. The low 32 bits are kept in
 * exclusiveOwner (0x0C) and the high 32 bits in exclusiveOwnerHigh (0x128,
 * a word reserved as 0 in the 32-bit format, where it stays 0). A holder is
 * recognised by both words together with exclusiveProcess.
 *
 * Resource mutexes. Each process keeps a table of MaxNumResources semaphore
 * handles; entry i is filled by the first kxvisaRsrcCreateSession on record
 * i in that process with the system-wide recursive semaphore
 * "KX-VISA Mutex for Resource #<i>". Every change of the lock fields
 * (lockState to accessKey, exclusiveOwnerHigh) and of the gate counters
 * (opsInProgress, lockWaiters) is made under that mutex (kxvisa/lock.h).
 *
 * Concurrency: finding or claiming a record, counting a session on it,
 * dropping one and freeing a record are each atomic across all processes:
 * the library serialises them under a cross-process lock of its own, held
 * for a few instructions. Callers need no lock of their own for them (one
 * they already hold does no harm). Two processes that create the record of
 * one resource at the same moment get the same record.
 *
 * Opening and closing a session. A session's open (find or claim the record,
 * then count the session on it) and its close (drop the count, then free
 * the record if that was the last session) are sequences: done with the
 * single calls, a close in another process may free the record between an
 * open's find and its count, and the open then keeps a freed record (or one
 * claimed since for another resource). kxvisaRsrcOpenSession and
 * kxvisaRsrcCloseSession make each sequence one atomic step: an open that
 * races with the last close either finds the record still alive or claims
 * a fresh one, never keeps the freed one. Use them to open and close
 * sessions; the single calls remain for callers that serialise the
 * sequences themselves.
 *
 * Results are unsigned 32-bit; KXVISA_RSRC_INVALID (0xFFFFFFFF) marks an
 * invalid record where a value is returned. A record argument is valid when
 * it is a record of this process's table and its inUse is not 0.
 */
#ifndef KXVISA_RESOURCE_H
#define KXVISA_RESOURCE_H

#include "kxvisa/objects.h"
#include "kxvisa/types.h"

KXVISA_BEGIN_DECLS

#define KXVISA_RSRC_RECORD_SIZE 312u
#define KXVISA_RSRC_TABLE_OFFSET 8u /* after the block header */
#define KXVISA_ACCESS_KEY_SIZE 256u /* key text of at most 255 characters */
#define KXVISA_RSRC_INVALID 0xFFFFFFFFu
#define KXVISA_RSRC_MUTEX_NAME "KX-VISA Mutex for Resource #%hu"

/* Results of kxvisaRsrcCloseSession. */
#define KXVISA_RSRC_CLOSED 1u
#define KXVISA_RSRC_CLOSED_LAST 2u

/* lockState values. */
#define KXVISA_LOCK_NONE 0u
#define KXVISA_LOCK_EXCLUSIVE_STATE 1u
#define KXVISA_LOCK_SHARED_STATE 2u

typedef struct kxvisaRsrcRecord {
  ViUInt32 lockState;          /* 0x000 0 unlocked, 1 exclusive, 2 shared */
  ViUInt32 sharedHolders;      /* 0x004 sessions holding a shared lock */
  ViUInt32 exclusiveCount;     /* 0x008 nesting depth of the exclusive lock */
  ViUInt32 exclusiveOwner;     /* 0x00C holder's handle, low 32 bits; 0 when none */
  ViUInt32 exclusiveProcess;   /* 0x010 holder's process; 0 when none */
  char accessKey[KXVISA_ACCESS_KEY_SIZE]; /* 0x014 key of the shared lock */
  ViUInt16 inUse;              /* 0x114 1 while the record belongs to a resource */
  ViUInt16 rsrcIdA;            /* 0x116 identity, from the session's rsrcIdA */
  ViUInt16 rsrcIdB;            /* 0x118 */
  ViUInt16 reserved11A;        /* 0x11A advanced by each recovery of the counts */
  ViUInt32 rsrcIdC;            /* 0x11C */
  ViUInt32 rsrcIdD;            /* 0x120 */
  ViInt32 sessionCount;        /* 0x124 sessions open to the resource */
  ViUInt32 exclusiveOwnerHigh; /* 0x128 holder's handle, high 32 bits (0 in ILP32) */
  ViUInt32 opsInProgress;      /* 0x12C operations inside the gate, all sessions */
  ViUInt32 lockWaiters;        /* 0x130 lock requests in progress */
  ViUInt32 index;              /* 0x134 the record's own index */
} kxvisaRsrcRecord;

KXVISA_STATIC_ASSERT(sizeof(kxvisaRsrcRecord) == 0x138, "resource record is 312 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcRecord, lockState) == 0x000, "lockState");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcRecord, sharedHolders) == 0x004, "sharedHolders");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcRecord, exclusiveCount) == 0x008, "exclusiveCount");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcRecord, exclusiveOwner) == 0x00C, "exclusiveOwner");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcRecord, exclusiveProcess) == 0x010, "exclusiveProcess");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcRecord, accessKey) == 0x014, "accessKey");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcRecord, inUse) == 0x114, "inUse");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcRecord, rsrcIdA) == 0x116, "rsrcIdA");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcRecord, rsrcIdB) == 0x118, "rsrcIdB");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcRecord, reserved11A) == 0x11A, "padding");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcRecord, rsrcIdC) == 0x11C, "rsrcIdC");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcRecord, rsrcIdD) == 0x120, "rsrcIdD");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcRecord, sessionCount) == 0x124, "sessionCount");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcRecord, exclusiveOwnerHigh) == 0x128, "exclusiveOwnerHigh");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcRecord, opsInProgress) == 0x12C, "opsInProgress");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcRecord, lockWaiters) == 0x130, "lockWaiters");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcRecord, index) == 0x134, "index");

/* The ledger: the block "KX-VISA Resource Ledger" of the shared section
 * (claimed at attach after the services block and the system semaphore
 * table) records, for every process and record, what the process has
 * contributed to the record's counts: its sessions, its sessions that hold
 * a shared lock, its lock requests in progress and its operations inside
 * the gate. When a process is gone, a survivor takes exactly those
 * contributions back out of the record (at attach and detach, when a lock
 * request or the gate meets counts that only a dead process can explain,
 * and when a resource mutex is taken over from a holder that died), and
 * notes what it took in the ledger's log, which `kxvisa status` shows. The
 * counts of living processes are never touched.
 *
 * Entries are claimed when a process counts its first session on a record
 * and freed when its last one there is closed, or when it is recovered; a
 * process can therefore count a session only while the ledger has a free
 * entry (ENTRIES below, twice MaxNumResources plus 64). Entries are changed
 * under the table lock (process, record, sessions) and the record's
 * resource mutex (the lock counts); the layout is given for tools that read
 * it and is not changed by callers. */
#define KXVISA_RSRC_LEDGER_NAME "KX-VISA Resource Ledger"
#define KXVISA_RSRC_LEDGER_LOG 16u
#define KXVISA_RSRC_LEDGER_ENTRIES(maxNumResources) (2u * (ViUInt32)(maxNumResources) + 64u)
#define KXVISA_RSRC_LEDGER_SIZE(maxNumResources) \
  (16u + 40u * KXVISA_RSRC_LEDGER_LOG + 32u * KXVISA_RSRC_LEDGER_ENTRIES(maxNumResources))

typedef struct kxvisaRsrcLedgerEntry {
  ViUInt32 process;       /* 0x00 the contributing process; 0: the entry is free */
  ViUInt32 slot;          /* 0x04 its attachment slot, for diagnosis */
  ViUInt32 record;        /* 0x08 index of the record contributed to */
  ViInt32 sessions;       /* 0x0C its sessions counted in sessionCount */
  ViUInt32 sharedHolders; /* 0x10 its sessions counted in sharedHolders */
  ViUInt32 lockWaiters;   /* 0x14 its requests counted in lockWaiters */
  ViUInt32 opsInProgress; /* 0x18 its operations counted in opsInProgress */
  ViUInt32 reserved;      /* 0x1C 0 */
} kxvisaRsrcLedgerEntry;

/* One recovery: what was taken out of a record for a process that was gone. */
typedef struct kxvisaRsrcRecovery {
  ViUInt32 process;       /* 0x00 the process that was gone */
  ViUInt32 slot;          /* 0x04 its attachment slot */
  ViUInt32 record;        /* 0x08 the record's index */
  ViInt32 sessions;       /* 0x0C sessions taken off sessionCount */
  ViUInt32 sharedHolders; /* 0x10 taken off sharedHolders */
  ViUInt32 lockWaiters;   /* 0x14 taken off lockWaiters */
  ViUInt32 opsInProgress; /* 0x18 taken off opsInProgress */
  ViUInt32 exclusive;     /* 0x1C 1 when its exclusive lock was cleared */
  ViUInt32 recoveredBy;   /* 0x20 the process that recovered them */
  ViUInt32 freed;         /* 0x24 1 when the record was freed (no session left) */
} kxvisaRsrcRecovery;

typedef struct kxvisaRsrcLedgerHeader {
  ViUInt32 entryCount;  /* 0x00 entries that follow the log */
  ViUInt32 recoveries;  /* 0x04 recoveries so far; the latest is log[(recoveries - 1) % 16] */
  ViUInt32 reserved[2]; /* 0x08 */
  kxvisaRsrcRecovery log[KXVISA_RSRC_LEDGER_LOG]; /* 0x10 */
} kxvisaRsrcLedgerHeader;

KXVISA_STATIC_ASSERT(sizeof(kxvisaRsrcLedgerEntry) == 32, "ledger entry is 32 bytes");
KXVISA_STATIC_ASSERT(sizeof(kxvisaRsrcRecovery) == 40, "recovery is 40 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcLedgerHeader, log) == 16, "ledger log");
KXVISA_STATIC_ASSERT(sizeof(kxvisaRsrcLedgerHeader) == 16 + 40 * KXVISA_RSRC_LEDGER_LOG, "ledger header");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcLedgerEntry, process) == 0x00, "ledger entry process");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcLedgerEntry, slot) == 0x04, "ledger entry slot");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcLedgerEntry, record) == 0x08, "ledger entry record");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcLedgerEntry, sessions) == 0x0C, "ledger entry sessions");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcLedgerEntry, sharedHolders) == 0x10, "ledger entry sharedHolders");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcLedgerEntry, lockWaiters) == 0x14, "ledger entry lockWaiters");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcLedgerEntry, opsInProgress) == 0x18, "ledger entry opsInProgress");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcLedgerEntry, reserved) == 0x1C, "ledger entry reserved");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcRecovery, process) == 0x00, "recovery process");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcRecovery, slot) == 0x04, "recovery slot");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcRecovery, record) == 0x08, "recovery record");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcRecovery, sessions) == 0x0C, "recovery sessions");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcRecovery, sharedHolders) == 0x10, "recovery sharedHolders");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcRecovery, lockWaiters) == 0x14, "recovery lockWaiters");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcRecovery, opsInProgress) == 0x18, "recovery opsInProgress");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcRecovery, exclusive) == 0x1C, "recovery exclusive");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcRecovery, recoveredBy) == 0x20, "recovery recoveredBy");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcRecovery, freed) == 0x24, "recovery freed");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcLedgerHeader, entryCount) == 0x00, "ledger entryCount");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcLedgerHeader, recoveries) == 0x04, "ledger recoveries");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcLedgerHeader, reserved) == 0x08, "ledger reserved");

/* Finds the record of the session's resource (same four identity words) or
 * claims the lowest free one, and stores it in the session's rsrcRecord.
 * Null (rsrcRecord unchanged) when the table is full or absent. */
KXVISA_EXPORT kxvisaRsrcRecord *kxvisaRsrcCreateResource(kxvisaSessionIO *session);
/* Clears all 312 bytes (the record becomes free): 1, or 0 for an invalid
 * record. Neither the session count nor the lock state is tested. */
KXVISA_EXPORT ViUInt32 kxvisaRsrcFreeResource(kxvisaRsrcRecord *record);
/* Counts one more session; allocates this process's resource mutex for the
 * record first if it has none. 1, or 0 (nothing counted) for an invalid
 * record or a mutex that cannot be allocated. */
KXVISA_EXPORT ViUInt32 kxvisaRsrcCreateSession(kxvisaRsrcRecord *record);
/* Counts one session less: 1, or 0 for an invalid record or a count that is
 * already 0 or less. */
KXVISA_EXPORT ViUInt32 kxvisaRsrcFreeSession(kxvisaRsrcRecord *record);
/* sessionCount, or 0xFFFFFFFF for an invalid record. */
KXVISA_EXPORT ViUInt32 kxvisaRsrcGetSessionCount(kxvisaRsrcRecord *record);
/* lockState read under the resource mutex, or 0xFFFFFFFF for an invalid
 * record, a record freed meanwhile, or a mutex that cannot be taken (this
 * process never counted a session on the record). */
KXVISA_EXPORT ViUInt32 kxvisaRsrcGetLockState(kxvisaRsrcRecord *record);


/* Opens a session on its resource in one atomic step: finds the record of
 * the session's resource or claims a free one, allocates this process's
 * resource mutex for it if needed, counts the session and stores the record
 * in the session's rsrcRecord. The record (alive, counted) or null, with
 * nothing counted and rsrcRecord unchanged, when the table is full or
 * absent or the mutex cannot be allocated. */
KXVISA_EXPORT kxvisaRsrcRecord *kxvisaRsrcOpenSession(kxvisaSessionIO *session);
/* Closes a session in one atomic step: drops the count and, when it was the
 * last session, frees the record. KXVISA_RSRC_CLOSED (the record stays for
 * other sessions), KXVISA_RSRC_CLOSED_LAST (the record was freed), or 0 for
 * an invalid record or a count that is already 0 or less. Drop the
 * session's locks first (kxvisaUnlockAllSessionLocks). */
KXVISA_EXPORT ViUInt32 kxvisaRsrcCloseSession(kxvisaRsrcRecord *record);

KXVISA_END_DECLS

#endif /* KXVISA_RESOURCE_H */
