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
 * Concurrency: creating, freeing and counting sessions on records take no
 * lock; callers serialise them across processes. Claiming a free record is
 * still atomic, so two creators never share a record for two resources.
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
  ViUInt16 reserved11A;        /* 0x11A 0 */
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

KXVISA_END_DECLS

#endif /* KXVISA_RESOURCE_H */
