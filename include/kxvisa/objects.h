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
 * Layouts: one field order in every build; pointers and handles are 32 bits
 * in an ILP32 build and 64 bits in an LP64 build. Every offset of both is
 * asserted below.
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
KXVISA_STATIC_ASSERT(sizeof(kxvisaObjectHeader) == 20, "kxvisaObjectHeader is 20 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaObjectHeader, reserved0) == 0x000, "kxvisaObjectHeader.reserved0 at 0x000");
KXVISA_STATIC_ASSERT(offsetof(kxvisaObjectHeader, tag) == 0x004, "kxvisaObjectHeader.tag at 0x004");
KXVISA_STATIC_ASSERT(offsetof(kxvisaObjectHeader, kind) == 0x006, "kxvisaObjectHeader.kind at 0x006");
KXVISA_STATIC_ASSERT(offsetof(kxvisaObjectHeader, reserved8) == 0x008, "kxvisaObjectHeader.reserved8 at 0x008");
KXVISA_STATIC_ASSERT(offsetof(kxvisaObjectHeader, next) == 0x00C, "kxvisaObjectHeader.next at 0x00C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaObjectHeader, prev) == 0x010, "kxvisaObjectHeader.prev at 0x010");
KXVISA_STATIC_ASSERT(sizeof(kxvisaHandlerPair) == 8, "kxvisaHandlerPair is 8 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaHandlerPair, handler) == 0x000, "kxvisaHandlerPair.handler at 0x000");
KXVISA_STATIC_ASSERT(offsetof(kxvisaHandlerPair, userHandle) == 0x004, "kxvisaHandlerPair.userHandle at 0x004");
KXVISA_STATIC_ASSERT(sizeof(kxvisaDispatch) == 16, "kxvisaDispatch is 16 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaDispatch, busy) == 0x000, "kxvisaDispatch.busy at 0x000");
KXVISA_STATIC_ASSERT(offsetof(kxvisaDispatch, currentHandler) == 0x004, "kxvisaDispatch.currentHandler at 0x004");
KXVISA_STATIC_ASSERT(offsetof(kxvisaDispatch, currentUserHandle) == 0x008, "kxvisaDispatch.currentUserHandle at 0x008");
KXVISA_STATIC_ASSERT(offsetof(kxvisaDispatch, dispatchThread) == 0x00C, "kxvisaDispatch.dispatchThread at 0x00C");
KXVISA_STATIC_ASSERT(sizeof(kxvisaSessionIO) == 1236, "kxvisaSessionIO is 1236 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, header) == 0x000, "kxvisaSessionIO.header at 0x000");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, rsrcIdA) == 0x014, "kxvisaSessionIO.rsrcIdA at 0x014");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, rsrcIdB) == 0x016, "kxvisaSessionIO.rsrcIdB at 0x016");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, handle) == 0x018, "kxvisaSessionIO.handle at 0x018");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, vectorTable) == 0x01C, "kxvisaSessionIO.vectorTable at 0x01C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, rsrcIdC) == 0x020, "kxvisaSessionIO.rsrcIdC at 0x020");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, rsrcIdD) == 0x024, "kxvisaSessionIO.rsrcIdD at 0x024");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, reserved28) == 0x028, "kxvisaSessionIO.reserved28 at 0x028");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, closing) == 0x030, "kxvisaSessionIO.closing at 0x030");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, reserved32) == 0x032, "kxvisaSessionIO.reserved32 at 0x032");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, eventLockHeld) == 0x034, "kxvisaSessionIO.eventLockHeld at 0x034");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, reserved36) == 0x036, "kxvisaSessionIO.reserved36 at 0x036");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, eventVectorTable) == 0x038, "kxvisaSessionIO.eventVectorTable at 0x038");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, queueLength) == 0x03C, "kxvisaSessionIO.queueLength at 0x03C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, eventMech) == 0x03E, "kxvisaSessionIO.eventMech at 0x03E");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, eventQueue) == 0x07C, "kxvisaSessionIO.eventQueue at 0x07C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, handlerQueue) == 0x0F8, "kxvisaSessionIO.handlerQueue at 0x0F8");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, handlerCount) == 0x174, "kxvisaSessionIO.handlerCount at 0x174");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, reserved1B2) == 0x1B2, "kxvisaSessionIO.reserved1B2 at 0x1B2");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, handlerList) == 0x1B4, "kxvisaSessionIO.handlerList at 0x1B4");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, dispatch) == 0x230, "kxvisaSessionIO.dispatch at 0x230");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, eventSem) == 0x420, "kxvisaSessionIO.eventSem at 0x420");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, eventTypeCount) == 0x424, "kxvisaSessionIO.eventTypeCount at 0x424");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, reserved426) == 0x426, "kxvisaSessionIO.reserved426 at 0x426");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, eventTypes) == 0x428, "kxvisaSessionIO.eventTypes at 0x428");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, rsrcRecord) == 0x4A4, "kxvisaSessionIO.rsrcRecord at 0x4A4");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, ownerProcess) == 0x4A8, "kxvisaSessionIO.ownerProcess at 0x4A8");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, sharedLockCount) == 0x4AC, "kxvisaSessionIO.sharedLockCount at 0x4AC");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, queueWaiters) == 0x4B0, "kxvisaSessionIO.queueWaiters at 0x4B0");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, opsInProgress) == 0x4B4, "kxvisaSessionIO.opsInProgress at 0x4B4");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, useCount) == 0x4B8, "kxvisaSessionIO.useCount at 0x4B8");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, queueSequence) == 0x4BC, "kxvisaSessionIO.queueSequence at 0x4BC");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, asyncJobId) == 0x4C0, "kxvisaSessionIO.asyncJobId at 0x4C0");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, asyncThread) == 0x4C4, "kxvisaSessionIO.asyncThread at 0x4C4");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, asyncThreadId) == 0x4C8, "kxvisaSessionIO.asyncThreadId at 0x4C8");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, asyncJob) == 0x4CC, "kxvisaSessionIO.asyncJob at 0x4CC");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, asyncSem) == 0x4D0, "kxvisaSessionIO.asyncSem at 0x4D0");
#elif KXVISA_LP64
KXVISA_STATIC_ASSERT(sizeof(kxvisaObjectHeader) == 32, "kxvisaObjectHeader is 32 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaObjectHeader, reserved0) == 0x000, "kxvisaObjectHeader.reserved0 at 0x000");
KXVISA_STATIC_ASSERT(offsetof(kxvisaObjectHeader, tag) == 0x004, "kxvisaObjectHeader.tag at 0x004");
KXVISA_STATIC_ASSERT(offsetof(kxvisaObjectHeader, kind) == 0x006, "kxvisaObjectHeader.kind at 0x006");
KXVISA_STATIC_ASSERT(offsetof(kxvisaObjectHeader, reserved8) == 0x008, "kxvisaObjectHeader.reserved8 at 0x008");
KXVISA_STATIC_ASSERT(offsetof(kxvisaObjectHeader, next) == 0x010, "kxvisaObjectHeader.next at 0x010");
KXVISA_STATIC_ASSERT(offsetof(kxvisaObjectHeader, prev) == 0x018, "kxvisaObjectHeader.prev at 0x018");
KXVISA_STATIC_ASSERT(sizeof(kxvisaHandlerPair) == 16, "kxvisaHandlerPair is 16 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaHandlerPair, handler) == 0x000, "kxvisaHandlerPair.handler at 0x000");
KXVISA_STATIC_ASSERT(offsetof(kxvisaHandlerPair, userHandle) == 0x008, "kxvisaHandlerPair.userHandle at 0x008");
KXVISA_STATIC_ASSERT(sizeof(kxvisaDispatch) == 32, "kxvisaDispatch is 32 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaDispatch, busy) == 0x000, "kxvisaDispatch.busy at 0x000");
KXVISA_STATIC_ASSERT(offsetof(kxvisaDispatch, currentHandler) == 0x008, "kxvisaDispatch.currentHandler at 0x008");
KXVISA_STATIC_ASSERT(offsetof(kxvisaDispatch, currentUserHandle) == 0x010, "kxvisaDispatch.currentUserHandle at 0x010");
KXVISA_STATIC_ASSERT(offsetof(kxvisaDispatch, dispatchThread) == 0x018, "kxvisaDispatch.dispatchThread at 0x018");
KXVISA_STATIC_ASSERT(sizeof(kxvisaSessionIO) == 2160, "kxvisaSessionIO is 2160 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, header) == 0x000, "kxvisaSessionIO.header at 0x000");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, rsrcIdA) == 0x020, "kxvisaSessionIO.rsrcIdA at 0x020");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, rsrcIdB) == 0x022, "kxvisaSessionIO.rsrcIdB at 0x022");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, handle) == 0x028, "kxvisaSessionIO.handle at 0x028");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, vectorTable) == 0x030, "kxvisaSessionIO.vectorTable at 0x030");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, rsrcIdC) == 0x038, "kxvisaSessionIO.rsrcIdC at 0x038");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, rsrcIdD) == 0x03C, "kxvisaSessionIO.rsrcIdD at 0x03C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, reserved28) == 0x040, "kxvisaSessionIO.reserved28 at 0x040");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, closing) == 0x048, "kxvisaSessionIO.closing at 0x048");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, reserved32) == 0x04A, "kxvisaSessionIO.reserved32 at 0x04A");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, eventLockHeld) == 0x04C, "kxvisaSessionIO.eventLockHeld at 0x04C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, reserved36) == 0x04E, "kxvisaSessionIO.reserved36 at 0x04E");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, eventVectorTable) == 0x050, "kxvisaSessionIO.eventVectorTable at 0x050");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, queueLength) == 0x058, "kxvisaSessionIO.queueLength at 0x058");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, eventMech) == 0x05A, "kxvisaSessionIO.eventMech at 0x05A");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, eventQueue) == 0x098, "kxvisaSessionIO.eventQueue at 0x098");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, handlerQueue) == 0x190, "kxvisaSessionIO.handlerQueue at 0x190");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, handlerCount) == 0x288, "kxvisaSessionIO.handlerCount at 0x288");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, reserved1B2) == 0x2C6, "kxvisaSessionIO.reserved1B2 at 0x2C6");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, handlerList) == 0x2C8, "kxvisaSessionIO.handlerList at 0x2C8");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, dispatch) == 0x3C0, "kxvisaSessionIO.dispatch at 0x3C0");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, eventSem) == 0x7A0, "kxvisaSessionIO.eventSem at 0x7A0");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, eventTypeCount) == 0x7A8, "kxvisaSessionIO.eventTypeCount at 0x7A8");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, reserved426) == 0x7AA, "kxvisaSessionIO.reserved426 at 0x7AA");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, eventTypes) == 0x7AC, "kxvisaSessionIO.eventTypes at 0x7AC");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, rsrcRecord) == 0x828, "kxvisaSessionIO.rsrcRecord at 0x828");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, ownerProcess) == 0x830, "kxvisaSessionIO.ownerProcess at 0x830");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, sharedLockCount) == 0x834, "kxvisaSessionIO.sharedLockCount at 0x834");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, queueWaiters) == 0x838, "kxvisaSessionIO.queueWaiters at 0x838");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, opsInProgress) == 0x83C, "kxvisaSessionIO.opsInProgress at 0x83C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, useCount) == 0x840, "kxvisaSessionIO.useCount at 0x840");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, queueSequence) == 0x844, "kxvisaSessionIO.queueSequence at 0x844");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, asyncJobId) == 0x848, "kxvisaSessionIO.asyncJobId at 0x848");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, asyncThread) == 0x850, "kxvisaSessionIO.asyncThread at 0x850");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, asyncThreadId) == 0x858, "kxvisaSessionIO.asyncThreadId at 0x858");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, asyncJob) == 0x860, "kxvisaSessionIO.asyncJob at 0x860");
KXVISA_STATIC_ASSERT(offsetof(kxvisaSessionIO, asyncSem) == 0x868, "kxvisaSessionIO.asyncSem at 0x868");
#endif

/* The smallest size a caller may give kxvisaCreateObject for a session. */
#define KXVISA_SESSION_IO_MIN_SIZE sizeof(kxvisaSessionIO)

/* Callback of visaEnumSessions: a negative status or VI_SUCCESS_NCHAIN
 * ends the walk. */
typedef ViStatus (*kxvisaEnumSessionsCallback)(kxvisaSession vi, ViAddr userData);

/* The list lock of kind (KXVISA_KIND_*; the upper 16 bits of kind are
 * ignored): a recursive process semaphore, acquired and released with
 * visaSemAcquire / visaSemRelease. Null for an unknown kind, and before
 * attach or after detach. */
KXVISA_EXPORT kxvisaSemHandle kxvisaGetObjectListMutex(ViUInt32 kind);

/* The newest object of kind, from which `next` leads to older ones; null
 * when the list is empty or kind is unknown. Read it and walk the list with
 * the list lock held: without it another thread may free what is read. */
KXVISA_EXPORT void *kxvisaGetFirstObject(ViUInt32 kind);

/* Allocates a zero-filled object of size bytes from the shared heap, links
 * it at the head of the list of kind and stamps its header (tag, kind).
 * size: at least KXVISA_SESSION_IO_MIN_SIZE for a session, the event table
 * without its nodes for an event table, the common header otherwise. The
 * object, with its address in *handleOut (when not null); null, nothing
 * written, for an unknown kind, a smaller size, no memory, or when the list
 * lock cannot be taken (the library is unloading and another thread holds
 * it, or it is not attached). Takes the list lock with the library's
 * semaphore time-out. */
KXVISA_EXPORT void *kxvisaCreateObject(ViUInt32 kind, ViUInt32 size, kxvisaObject *handleOut);

/* Marks the object dead (tag and kind 0), unlinks it and frees it; handle
 * is not read. VI_SUCCESS; VI_WARN_NULL_OBJECT for a null object;
 * VI_ERROR_INV_OBJECT for an unknown kind or an object that is not in the
 * list of kind (it is left alone). While the library unloads and another
 * thread keeps the list lock, the call waits for the lock up to 1 s; then
 * the object stays listed, dead, and the next taker of the list lock
 * unlinks and frees it (a walk of the holder may stand on it meanwhile). */
KXVISA_EXPORT ViStatus kxvisaFreeObject(ViUInt32 kind, void *object, kxvisaObject handle);

/* The I/O session of handle vi, or null when vi is no session of this
 * process's list (also a freed one, or a handle made up). flags 0 accept
 * any listed session; otherwise a session must be alive (tag and kind set)
 * and KXVISA_VALIDATE_NCLOSING refuses one that is closing,
 * KXVISA_VALIDATE_USE counts a use (useCount + 1, to be dropped with
 * kxvisaReleaseIoSession) and KXVISA_VALIDATE_CLOSE marks it closing. All
 * of it happens under the session list lock, so a session cannot be freed
 * between the test and the use count. Null also when the lock cannot be
 * taken (unloading). */
KXVISA_EXPORT kxvisaSessionIO *kxvisaValidateIoSession(kxvisaSession vi, ViUInt32 flags);

/* Drops one use counted by kxvisaValidateIoSession with KXVISA_VALIDATE_USE,
 * under the session list lock. VI_SUCCESS (also for null, which does
 * nothing), or the status of acquiring the list lock (VI_ERROR_TMO while
 * unloading, with the use still counted). */
KXVISA_EXPORT ViStatus kxvisaReleaseIoSession(kxvisaSessionIO *session);

/* The resource manager object of handle object, or null when it is not in
 * this process's list of resource managers (or the list lock cannot be
 * taken). The object may be freed by another thread once the call has
 * returned: callers serialise closing and use themselves. */
KXVISA_EXPORT void *kxvisaValidateRM(kxvisaObject object);

/* The find list object of handle object, or null when it is not in this
 * process's list of find lists (or the list lock cannot be taken). As for
 * kxvisaValidateRM, the caller keeps it from being freed meanwhile. */
KXVISA_EXPORT void *kxvisaValidateFindList(kxvisaObject object);

/* event when it is the address of a delivered node of an event table of
 * this process (the context an application received), else 0: a free,
 * allocated or raised node, an address inside a node, or an address in no
 * table. Takes the event table list lock. */
KXVISA_EXPORT kxvisaEvent kxvisaValidateEvent(kxvisaEvent event);

/* Calls callback with each I/O session of this process that is not
 * closing, newest first, and with vectorTable (when not null) as its
 * vector table. The walk holds the session list lock (recursive): the
 * callback may use the session calls of this thread, also close sessions;
 * it must not wait for another thread that needs the list lock. Returns the
 * last callback status (VI_SUCCESS when none ran), VI_ERROR_INV_HNDLR_REF
 * for a null callback, VI_ERROR_SYSTEM_ERROR when the list lock cannot be
 * taken. */
KXVISA_EXPORT ViStatus visaEnumSessions(kxvisaEnumSessionsCallback callback, struct kxvisaVectorTable *vectorTable,
                                        ViAddr userData);

KXVISA_END_DECLS

#endif /* KXVISA_OBJECTS_H */
