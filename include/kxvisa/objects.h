// SPDX-License-Identifier: MIT
/*
 * kxvisa/objects.h - per-process lists of VISA objects, handle validation,
 * and the layouts of the common object header and the I/O session object.
 *
 * Every VISA object (I/O session, resource manager, find list, event table)
 * is a zero-filled block that this library allocates, stamps with the common
 * header and links into the list of its kind; its handle is its address.
 * The caller fills the rest. The I/O session layout is shared between this
 * library and its callers: the fields below are read and written by both.
 *
 * Layouts: in an ILP32 build pointers and handles are 32 bits and every
 * offset is the one asserted below. An LP64 build keeps the field order and
 * the widths of the non-pointer fields, with pointers of 64 bits.
 *
 * Locks: each kind has a recursive process semaphore, its list lock
 * (kxvisaGetObjectListMutex). Hold it to walk a list by `next`. Validation
 * needs no lock: a session's useCount changes by atomic updates (read it
 * atomically), its closing mark under the list lock. Lock order across the
 * library: a session's event semaphore, then a resource mutex, then the
 * ViSessionIO list lock.
 */
#ifndef KXVISA_OBJECTS_H
#define KXVISA_OBJECTS_H

#include "kxvisa/types.h"

KXVISA_BEGIN_DECLS

#define KXVISA_OBJECT_TAG 0x8930u
#define KXVISA_MAX_EVENT_TYPES 31

/* Object kinds. */
#define KXVISA_KIND_SESSION_IO 0
#define KXVISA_KIND_RSRC_MANAGER 1
#define KXVISA_KIND_FIND_LIST 2
#define KXVISA_KIND_EVENT_TABLE 3

/* Flags of kxvisaValidateIoSession. */
#define KXVISA_VALIDATE_USE 1      /* take a use (useCount + 1) */
#define KXVISA_VALIDATE_NCLOSING 2 /* refuse a session that is closing */
#define KXVISA_VALIDATE_CLOSE 4    /* mark the session closing */

/* Event mechanisms (bits of eventMech). */
#define VI_QUEUE 1
#define VI_HNDLR 2
#define VI_SUSPEND_HNDLR 4

struct kxvisaEventTable;
struct kxvisaVectorTable;
struct kxvisaRsrcRecord;
struct kxvisaAsyncJob;

/* An application's event handler, as this library calls it (the session
 * handle pointer-sized). */
typedef ViStatus (*kxvisaHndlr)(kxvisaSession vi, ViEventType eventType, kxvisaEvent context, ViAddr userHandle);

typedef struct kxvisaObjectHeader {
  ViUInt32 reserved0;              /* 0x00 not used by this library */
  ViUInt16 tag;                    /* 0x04 0x8930 alive, 0 once being freed */
  ViUInt16 kind;                   /* 0x06 */
  ViUInt32 reserved8;              /* 0x08 not used by this library */
  struct kxvisaObjectHeader *next; /* 0x0C the object created before it */
  struct kxvisaObjectHeader *prev; /* 0x10 the object created after it */
} kxvisaObjectHeader;

typedef struct kxvisaHandlerPair {
  kxvisaHndlr handler;
  ViAddr userHandle;
} kxvisaHandlerPair;

typedef struct kxvisaDispatch {
  ViUInt32 busy;           /* dispatch loops entered */
  kxvisaHndlr currentHandler;  /* the handler being called, null between calls */
  ViAddr currentUserHandle;
  ViUInt32 dispatchThread; /* thread that last invoked handlers */
} kxvisaDispatch;

typedef struct kxvisaSessionIO {
  kxvisaObjectHeader header;                        /* 0x000 kind 0 */
  ViUInt16 rsrcIdA;                                 /* 0x014 */
  ViUInt16 rsrcIdB;                                 /* 0x016 */
  kxvisaSession handle;                                 /* 0x018 equal to the object's address */
  struct kxvisaVectorTable *vectorTable;            /* 0x01C */
  ViUInt32 rsrcIdC;                                 /* 0x020 */
  ViUInt32 rsrcIdD;                                 /* 0x024 */
  ViUInt8 reserved28[8];                            /* 0x028 */
  ViUInt16 closing;                                 /* 0x030 */
  ViUInt16 reserved32;                              /* 0x032 */
  ViUInt16 eventLockHeld;                           /* 0x034 */
  ViUInt16 reserved36;                              /* 0x036 */
  struct kxvisaVectorTable *eventVectorTable;       /* 0x038 */
  ViUInt16 queueLength;                             /* 0x03C */
  ViUInt16 eventMech[KXVISA_MAX_EVENT_TYPES];       /* 0x03E */
  struct kxvisaEventTable *eventQueue[KXVISA_MAX_EVENT_TYPES];   /* 0x07C */
  struct kxvisaEventTable *handlerQueue[KXVISA_MAX_EVENT_TYPES]; /* 0x0F8 */
  ViInt16 handlerCount[KXVISA_MAX_EVENT_TYPES];     /* 0x174 */
  ViUInt16 reserved1B2;                             /* 0x1B2 */
  kxvisaHandlerPair *handlerList[KXVISA_MAX_EVENT_TYPES]; /* 0x1B4 */
  kxvisaDispatch dispatch[KXVISA_MAX_EVENT_TYPES];  /* 0x230 */
  kxvisaSemHandle eventSem;                         /* 0x420 */
  ViUInt16 eventTypeCount;                          /* 0x424 */
  ViUInt16 reserved426;                             /* 0x426 */
  ViEventType eventTypes[KXVISA_MAX_EVENT_TYPES];   /* 0x428 */
  struct kxvisaRsrcRecord *rsrcRecord;              /* 0x4A4 */
  ViUInt32 ownerProcess;                            /* 0x4A8 */
  ViUInt32 sharedLockCount;                         /* 0x4AC */
  ViUInt32 queueWaiters;                            /* 0x4B0 threads in kxvisaWaitQueueChange */
  ViUInt32 opsInProgress;                           /* 0x4B4 */
  ViUInt32 useCount;                                /* 0x4B8 */
  ViUInt32 queueSequence;                           /* 0x4BC advanced by each event raised into a queue table */
  ViJobId asyncJobId;                               /* 0x4C0 */
  void *asyncThread;                                /* 0x4C4 */
  ViUInt32 asyncThreadId;                           /* 0x4C8 */
  struct kxvisaAsyncJob *asyncJob;                  /* 0x4CC */
  kxvisaSemHandle asyncSem;                         /* 0x4D0 */
} kxvisaSessionIO;

#if KXVISA_ILP32
KXVISA_STATIC_ASSERT(sizeof(kxvisaObjectHeader) == 0x14, "object header is 20 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaObjectHeader, tag) == 0x04, "tag");
KXVISA_STATIC_ASSERT(offsetof(kxvisaObjectHeader, kind) == 0x06, "kind");
KXVISA_STATIC_ASSERT(offsetof(kxvisaObjectHeader, next) == 0x0C, "next");
KXVISA_STATIC_ASSERT(offsetof(kxvisaObjectHeader, prev) == 0x10, "prev");
KXVISA_STATIC_ASSERT(sizeof(kxvisaDispatch) == 16, "dispatch record");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, rsrcIdA) == 0x014, "rsrcIdA");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, rsrcIdB) == 0x016, "rsrcIdB");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, handle) == 0x018, "handle");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, vectorTable) == 0x01C, "vectorTable");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, rsrcIdC) == 0x020, "rsrcIdC");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, rsrcIdD) == 0x024, "rsrcIdD");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, closing) == 0x030, "closing");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, eventLockHeld) == 0x034, "eventLockHeld");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, eventVectorTable) == 0x038, "eventVectorTable");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, queueLength) == 0x03C, "queueLength");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, eventMech) == 0x03E, "eventMech");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, eventQueue) == 0x07C, "eventQueue");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, handlerQueue) == 0x0F8, "handlerQueue");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, handlerCount) == 0x174, "handlerCount");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, handlerList) == 0x1B4, "handlerList");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, dispatch) == 0x230, "dispatch");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, eventSem) == 0x420, "eventSem");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, eventTypeCount) == 0x424, "eventTypeCount");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, eventTypes) == 0x428, "eventTypes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, rsrcRecord) == 0x4A4, "rsrcRecord");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, ownerProcess) == 0x4A8, "ownerProcess");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, sharedLockCount) == 0x4AC, "sharedLockCount");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, opsInProgress) == 0x4B4, "opsInProgress");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, useCount) == 0x4B8, "useCount");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, asyncJobId) == 0x4C0, "asyncJobId");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, asyncThread) == 0x4C4, "asyncThread");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, asyncThreadId) == 0x4C8, "asyncThreadId");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, asyncJob) == 0x4CC, "asyncJob");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, asyncSem) == 0x4D0, "asyncSem");
KXVISA_STATIC_ASSERT(sizeof(kxvisaSessionIO) == 0x4D4, "I/O session object is 1236 bytes");
#endif

/* The smallest size a caller may give kxvisaCreateObject for a session. */
#define KXVISA_SESSION_IO_MIN_SIZE sizeof(kxvisaSessionIO)

typedef ViStatus (*kxvisaEnumSessionsCallback)(kxvisaSession vi, ViAddr userData);

KXVISA_EXPORT kxvisaSemHandle kxvisaGetObjectListMutex(ViUInt32 kind);
KXVISA_EXPORT void *kxvisaGetFirstObject(ViUInt32 kind);
/* size: at least KXVISA_SESSION_IO_MIN_SIZE for a session, the event table
 * without its nodes for an event table, the common header otherwise;
 * smaller objects are refused (null). */
KXVISA_EXPORT void *kxvisaCreateObject(ViUInt32 kind, ViUInt32 size, kxvisaObject *handleOut);
/* Marks the object dead (tag and kind 0), unlinks it and frees it. While
 * the library unloads and another thread keeps the list lock, the object
 * stays listed, dead, and the next taker of the list lock unlinks and frees
 * it (a walk of the holder may stand on it meanwhile). */
KXVISA_EXPORT ViStatus kxvisaFreeObject(ViUInt32 kind, void *object, kxvisaObject handle);
KXVISA_EXPORT kxvisaSessionIO *kxvisaValidateIoSession(kxvisaSession vi, ViUInt32 flags);
KXVISA_EXPORT ViStatus kxvisaReleaseIoSession(kxvisaSessionIO *session);
KXVISA_EXPORT void *kxvisaValidateRM(kxvisaObject object);
KXVISA_EXPORT void *kxvisaValidateFindList(kxvisaObject object);
KXVISA_EXPORT kxvisaEvent kxvisaValidateEvent(kxvisaEvent event);
KXVISA_EXPORT ViStatus visaEnumSessions(kxvisaEnumSessionsCallback callback, struct kxvisaVectorTable *vectorTable,
                                        ViAddr userData);

KXVISA_END_DECLS

#endif /* KXVISA_OBJECTS_H */
