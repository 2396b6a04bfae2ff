// SPDX-License-Identifier: MIT
/*
 * kxvisa/events.h - event tables: fixed pools of event nodes, one table per
 * event type and mechanism of a session, with the nodes in use kept in
 * arrival order.
 *
 * An event table is a VISA object of kind 3 (objects.h) whose node pool is
 * allocated once, when the table is created; raising an event never
 * allocates. A node's address is the event context handle (kxvisaEvent) that
 * applications receive. The layouts are shared with the callers: one field
 * order in every build, pointers of the build's width; every offset of
 * ILP32 and of LP64 builds is asserted below.
 *
 * Node indices run from 1 to capacity; 0 means "no node" in every link
 * field. Node i is KXVISA_EVENT_NODE(table, i).
 *
 * Locking: the table operations take no lock of their own. Callers hold the
 * session's eventSem around them (or guarantee otherwise that no other
 * thread works on the session's event tables, see eventLockHeld); the
 * passport's close function is called with that lock held.
 */
#ifndef KXVISA_EVENTS_H
#define KXVISA_EVENTS_H

#include "kxvisa/objects.h"
#include "kxvisa/registry.h"
#include "kxvisa/types.h"

KXVISA_BEGIN_DECLS

#define VI_EVENT_IO_COMPLETION ((ViEventType)0x3FFF2009u)

/* Node states. */
#define KXVISA_NODE_FREE 21      /* on the free list, linked by next only */
#define KXVISA_NODE_ALLOCATED 22 /* taken for an event being filled in, at the tail of the in-use list */
#define KXVISA_NODE_RAISED 23    /* complete, waiting to be delivered */
#define KXVISA_NODE_DELIVERED 24 /* its handle was given to a handler or the application */

/* Event node: 40 bytes in ILP32. For VI_EVENT_IO_COMPLETION the attribute
 * words hold the buffer address, the return count, the job identity and the
 * completion status; for other types, whatever the raising passport puts. */
typedef struct kxvisaEventNode {
  struct kxvisaEventTable *table; /* 0x00 the node's table */
  ViUInt16 tag;                   /* 0x04 0x8930 */
  ViUInt16 state;                 /* 0x06 KXVISA_NODE_* */
  ViAttrState buffer;             /* 0x08 */
  ViUInt16 next;                  /* 0x0C next node in its list, 0 at the end */
  ViUInt16 prev;                  /* 0x0E previous node in the in-use list, 0 at the start */
  ViEventType eventType;          /* 0x10 the table's event type */
  ViUInt32 retCountLow;           /* 0x14 */
  ViUInt32 retCountHigh;          /* 0x18 cleared when the node is allocated */
  ViJobId jobId;                  /* 0x1C */
  ViStatus status;                /* 0x20 */
  kxvisaEvent selfHandle;             /* 0x24 the node's own address */
} kxvisaEventNode;

/* Event table: a header of the layout below (92 bytes in ILP32), followed
 * at once by its capacity nodes; KXVISA_EVENT_NODES gives the first node
 * and KXVISA_EVENT_NODE node i. The nodes are not a member of the struct,
 * so that the header is the same plain struct in C and in C++. A table
 * from kxvisaCreateQueue is followed by room of the library's own (which
 * thread each allocated node was provided to), and says so in the word at
 * 0x2A; callers leave both alone. In-use list: head (oldest) to tail
 * (newest) by next and prev, usedCount long. kxvisaInsertNodeAtEnd keeps
 * at most one node allocated at a time; visaCreateEvent gives each thread
 * that fills an event a node of its own. */
typedef struct kxvisaEventTable {
  kxvisaObjectHeader header;      /* 0x00 kind 3 */
  kxvisaSessionIO *session;       /* 0x14 the session the table belongs to */
  ViEventType eventType;          /* 0x18 */
  ViUInt16 eventIndex;            /* 0x1C position of eventType in the session's eventTypes, 0 if absent */
  ViUInt16 head;                  /* 0x1E oldest node in use, 0 when none */
  ViUInt16 tail;                  /* 0x20 newest node in use, 0 when none */
  ViUInt16 freeHead;              /* 0x22 first free node, 0 when none */
  ViUInt16 usedCount;             /* 0x24 */
  ViUInt16 capacity;              /* 0x26 */
  ViUInt16 raisedCount;           /* 0x28 events raised through the queue mechanism */
  ViUInt16 reserved2A;            /* 0x2A the library's: marks a table from kxvisaCreateQueue */
  kxvisaObject selfHandle;        /* 0x2C the table's handle from kxvisaCreateObject */
  ViUInt16 overflow;              /* 0x30 1 once a node was wanted and none was free */
  ViUInt8 reserved32[42];         /* 0x32 not used by this library */
} kxvisaEventTable;                /* 0x5C the first node; node i at 0x34 + 40 * i */

/* The table's nodes, right behind its header (the header's size is a
 * multiple of a node's alignment in every build, asserted below). */
#define KXVISA_EVENT_NODES(table) ((kxvisaEventNode *)(void *)((table) + 1))
#define KXVISA_EVENT_TABLE_SIZE(capacity) \
  ((ViUInt32)(sizeof(kxvisaEventTable) + sizeof(kxvisaEventNode) * (size_t)(capacity)))
#define KXVISA_EVENT_NODE(table, index) (KXVISA_EVENT_NODES(table) + ((index) - 1))

#if KXVISA_ILP32
KXVISA_STATIC_ASSERT(sizeof(kxvisaEventNode) == 40, "kxvisaEventNode is 40 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, table) == 0x000, "kxvisaEventNode.table at 0x000");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, tag) == 0x004, "kxvisaEventNode.tag at 0x004");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, state) == 0x006, "kxvisaEventNode.state at 0x006");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, buffer) == 0x008, "kxvisaEventNode.buffer at 0x008");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, next) == 0x00C, "kxvisaEventNode.next at 0x00C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, prev) == 0x00E, "kxvisaEventNode.prev at 0x00E");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, eventType) == 0x010, "kxvisaEventNode.eventType at 0x010");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, retCountLow) == 0x014, "kxvisaEventNode.retCountLow at 0x014");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, retCountHigh) == 0x018, "kxvisaEventNode.retCountHigh at 0x018");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, jobId) == 0x01C, "kxvisaEventNode.jobId at 0x01C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, status) == 0x020, "kxvisaEventNode.status at 0x020");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, selfHandle) == 0x024, "kxvisaEventNode.selfHandle at 0x024");
KXVISA_STATIC_ASSERT(sizeof(kxvisaEventTable) == 92, "kxvisaEventTable is 92 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, header) == 0x000, "kxvisaEventTable.header at 0x000");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, session) == 0x014, "kxvisaEventTable.session at 0x014");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, eventType) == 0x018, "kxvisaEventTable.eventType at 0x018");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, eventIndex) == 0x01C, "kxvisaEventTable.eventIndex at 0x01C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, head) == 0x01E, "kxvisaEventTable.head at 0x01E");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, tail) == 0x020, "kxvisaEventTable.tail at 0x020");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, freeHead) == 0x022, "kxvisaEventTable.freeHead at 0x022");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, usedCount) == 0x024, "kxvisaEventTable.usedCount at 0x024");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, capacity) == 0x026, "kxvisaEventTable.capacity at 0x026");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, raisedCount) == 0x028, "kxvisaEventTable.raisedCount at 0x028");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, reserved2A) == 0x02A, "kxvisaEventTable.reserved2A at 0x02A");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, selfHandle) == 0x02C, "kxvisaEventTable.selfHandle at 0x02C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, overflow) == 0x030, "kxvisaEventTable.overflow at 0x030");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, reserved32) == 0x032, "kxvisaEventTable.reserved32 at 0x032");
KXVISA_STATIC_ASSERT(sizeof(kxvisaEventTable) % sizeof(ViAttrState) == 0, "the first node follows the header without padding");
#elif KXVISA_LP64
KXVISA_STATIC_ASSERT(sizeof(kxvisaEventNode) == 56, "kxvisaEventNode is 56 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, table) == 0x000, "kxvisaEventNode.table at 0x000");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, tag) == 0x008, "kxvisaEventNode.tag at 0x008");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, state) == 0x00A, "kxvisaEventNode.state at 0x00A");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, buffer) == 0x010, "kxvisaEventNode.buffer at 0x010");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, next) == 0x018, "kxvisaEventNode.next at 0x018");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, prev) == 0x01A, "kxvisaEventNode.prev at 0x01A");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, eventType) == 0x01C, "kxvisaEventNode.eventType at 0x01C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, retCountLow) == 0x020, "kxvisaEventNode.retCountLow at 0x020");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, retCountHigh) == 0x024, "kxvisaEventNode.retCountHigh at 0x024");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, jobId) == 0x028, "kxvisaEventNode.jobId at 0x028");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, status) == 0x02C, "kxvisaEventNode.status at 0x02C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, selfHandle) == 0x030, "kxvisaEventNode.selfHandle at 0x030");
KXVISA_STATIC_ASSERT(sizeof(kxvisaEventTable) == 120, "kxvisaEventTable is 120 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, header) == 0x000, "kxvisaEventTable.header at 0x000");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, session) == 0x020, "kxvisaEventTable.session at 0x020");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, eventType) == 0x028, "kxvisaEventTable.eventType at 0x028");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, eventIndex) == 0x02C, "kxvisaEventTable.eventIndex at 0x02C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, head) == 0x02E, "kxvisaEventTable.head at 0x02E");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, tail) == 0x030, "kxvisaEventTable.tail at 0x030");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, freeHead) == 0x032, "kxvisaEventTable.freeHead at 0x032");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, usedCount) == 0x034, "kxvisaEventTable.usedCount at 0x034");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, capacity) == 0x036, "kxvisaEventTable.capacity at 0x036");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, raisedCount) == 0x038, "kxvisaEventTable.raisedCount at 0x038");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, reserved2A) == 0x03A, "kxvisaEventTable.reserved2A at 0x03A");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, selfHandle) == 0x040, "kxvisaEventTable.selfHandle at 0x040");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, overflow) == 0x048, "kxvisaEventTable.overflow at 0x048");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, reserved32) == 0x04A, "kxvisaEventTable.reserved32 at 0x04A");
KXVISA_STATIC_ASSERT(sizeof(kxvisaEventTable) % sizeof(ViAttrState) == 0, "the first node follows the header without padding");
#endif

/* The passport's close operation (vector table slot kxvisaSlotClose), as
 * event deletion calls it: the node's handle, the session, and the vector
 * table of the passport that supports the session's events. */
typedef ViStatus (*kxvisaEventCloseProc)(kxvisaEvent context, kxvisaSession session, kxvisaVectorTable *passport);

/* Creates a table of the session's queueLength nodes for eventType, all
 * free; null if the object cannot be created. The caller stores it in the
 * session's eventQueue or handlerQueue entry. */
KXVISA_EXPORT kxvisaEventTable *kxvisaCreateQueue(kxvisaSessionIO *session, ViEventType eventType);
/* Invalidates the handles of delivered nodes and frees the table; null
 * gives VI_WARN_NULL_OBJECT. Not while a handler uses one of its nodes. */
KXVISA_EXPORT ViStatus kxvisaFreeQueue(kxvisaEventTable *table);
/* Provides the node for a new event: the allocated one if there is one,
 * else the first free node, appended at the tail. No free node: overflow
 * set, *nodeOut null, VI_ERROR_ALLOC. */
KXVISA_EXPORT ViStatus kxvisaInsertNodeAtEnd(kxvisaEventTable *table, kxvisaEventNode **nodeOut);
/* The oldest raised node, left in place; VI_ERROR_TMO (*nodeOut unchanged)
 * when none is raised. */
KXVISA_EXPORT ViStatus kxvisaReadNodeAtStart(kxvisaEventTable *table, kxvisaEventNode **nodeOut);
/* Ends an event: tells the supporting passport to close it (unless this
 * library's asynchronous emulation produced it), then returns the node to
 * the front of the free list. Returns the close call's status, VI_SUCCESS
 * without one, VI_ERROR_INV_CONTEXT for a free node or one not of table. */
KXVISA_EXPORT ViStatus kxvisaDeleteNode(kxvisaEventTable *table, kxvisaEventNode *node);
/* Whether the passport of vectorTable carries out the asynchronous
 * operation of jobId itself (its slot holds something other than this
 * library's emulation). False for a job that is no asynchronous operation. */
KXVISA_EXPORT ViBoolean kxvisaPassportHandlesIoEvent(ViJobId jobId, const kxvisaVectorTable *vectorTable);

/* ==== Event support, handler dispatch and raising ========================
 *
 * A passport declares the event types of a session (visaSupportEvents). For
 * one event it asks for nodes (visaCreateEvent), fills their attribute
 * words and raises them (visaRaiseEvent). The event goes to the queue table
 * (VI_QUEUE) and to the handler table (VI_HNDLR, VI_SUSPEND_HNDLR) of its
 * type; with VI_HNDLR the handlers run on the raising thread before
 * visaRaiseEvent returns, newest installed first.
 *
 * The event lock is the session's eventSem (allocate it recursive): every
 * operation here that changes event state takes it with the library's
 * semaphore time-out, unless eventLockHeld says the caller holds it. It is
 * released around every handler call, so handlers may use every event
 * operation. Lock order: the event lock, then a resource mutex, then the
 * ViSessionIO list lock. While the library unloads, an event lock that is
 * busy is not waited for: the call returns VI_ERROR_TMO and changes nothing
 * (a dispatch loop that cannot take it back after a handler call stops and
 * leaves the remaining events raised).
 *
 * One dispatch loop runs per session and event index (dispatch[i].busy); an
 * event raised while it runs, also by a handler, is delivered by that loop
 * after the current one, in raise order.
 *
 * Nodes: visaCreateEvent hands an allocated node out again only to the
 * thread it was given to, or once that thread has ended (or when the node
 * was not provided by visaCreateEvent); so threads that raise events of one
 * type at the same time each get a node of their own, and nodes given to
 * threads that ended without raising them do not drain the table. A node
 * therefore belongs to the thread it was provided to until it is raised or
 * deleted: a thread that hands its nodes to another thread to raise must
 * not end before they are raised. Nodes passed to visaRaiseEvent must be
 * allocated nodes of the session's tables.
 *
 * Closing a session whose handlers may run. A handler may close the session
 * it was called for, and another thread may close a session while one of
 * its handlers runs. When a handler returns, the library reads the session
 * (its tag and closing flag, then its event lock), so the closer keeps to
 * this order:
 *   1. mark the session closing (kxvisaValidateIoSession with
 *      KXVISA_VALIDATE_CLOSE) before freeing anything of it; from then on a
 *      handler call that returns makes its dispatch loop leave the session
 *      (visaRaiseEvent then returns VI_ERROR_INV_OBJECT);
 *   2. free the event tables and handler lists under the event lock, as
 *      usual (the closer takes the event lock at least once after step 1);
 *   3. free the object with kxvisaFreeIoSession, never with
 *      kxvisaFreeObject directly. It waits until no handler call of the
 *      session runs on another thread. Inside a handler call for that
 *      session on the calling thread it marks the object dead (tag and kind
 *      0) and the library frees it when the outermost such call of this
 *      thread returns;
 *   4. free the event lock (eventSem) only after kxvisaFreeIoSession has
 *      returned: a dispatch loop of another thread may take it back until
 *      then.
 * While it calls kxvisaFreeIoSession the closer must not hold the session's
 * event lock, a list lock or a resource mutex, nor anything the session's
 * handlers wait for: the handlers running on other threads have to return
 * first. A handler that never returns keeps the close waiting.
 * After kxvisaInvokeHandler returns, a session closed during it may already
 * be freed: test it by validating its handle, not by reading it.
 */

#define VI_ALL_ENABLED_EVENTS ((ViEventType)0x3FFF7FFFu)

/* Adds count types (duplicates skipped) and records eventVectorTable unless
 * null. VI_ERROR_USER_BUF for null types; VI_ERROR_ALLOC when count plus
 * the types present exceeds 31, or for a second, different vector table.
 * Takes no lock. */
KXVISA_EXPORT ViStatus visaSupportEvents(kxvisaSessionIO *session, ViUInt16 count, const ViEventType *types,
                                         kxvisaVectorTable *eventVectorTable);
/* The enabled mechanisms of eventType (the OR over all supported types for
 * VI_ALL_ENABLED_EVENTS). VI_ERROR_INV_EVENT (*mechOut 0) for a type the
 * session does not support. */
KXVISA_EXPORT ViStatus visaGetEventMech(kxvisaSessionIO *session, ViEventType eventType, ViEventMech *mechOut);
/* The number of handlers of eventType and, when both arrays are given, the
 * handlers and user handles in position order. VI_ERROR_ALLOC (count still
 * stored) when arraySize is too small. */
KXVISA_EXPORT ViStatus visaGetEventHandlers(kxvisaSessionIO *session, ViEventType eventType, ViUInt16 arraySize,
                                            ViUInt16 *countOut, kxvisaHndlr *handlers, ViAddr *userHandles);
/* Nodes for one event: of the queue table when VI_QUEUE is enabled, of the
 * handler table when a handler mechanism is; null for a mechanism that is
 * off. VI_ERROR_NENABLED when none is; VI_ERROR_ALLOC for a closing session
 * or a full table (a full queue table provides no handler node either). */
KXVISA_EXPORT ViStatus visaCreateEvent(kxvisaSession vi, ViEventType eventType, kxvisaEventNode **queueNodeOut,
                                       kxvisaEventNode **handlerNodeOut);
/* Raises the event whose nodes visaCreateEvent provided (either may be
 * null). An I/O completion ends the gate admission of the session's
 * asynchronous operation and clears asyncJobId. VI_ERROR_INV_PARAMETER for
 * two null nodes or a node that is not an allocated node of the session;
 * VI_ERROR_ALLOC for a closing session; VI_ERROR_INV_OBJECT also when a
 * handler closed the session or it began closing during a handler call.
 * Never allocates memory. */
KXVISA_EXPORT ViStatus visaRaiseEvent(kxvisaSessionIO *session, kxvisaEventNode *queueNode,
                                      kxvisaEventNode *handlerNode);
/* Delivers the raised events of the handler table of eventIndex, oldest
 * first, while VI_HNDLR is set. The caller holds the event lock with its
 * acquired flag at semFlag (null only with eventLockHeld). VI_ERROR_INV_OBJECT
 * when a handler closed the session or it began closing during a handler
 * call (the lock is then not held and *semFlag is 0), VI_ERROR_TMO when the
 * lock could not be taken back (unloading; *semFlag is then 0). */
KXVISA_EXPORT ViStatus kxvisaInvokeHandlerLoop(kxvisaSessionIO *session, ViUInt16 eventIndex, ViBoolean *semFlag);
/* Calls the handlers of eventIndex for node (which becomes delivered), with
 * the event lock not held by the caller (or eventLockHeld). Stops after a
 * handler that returns VI_SUCCESS_NCHAIN, closes the event or removes the
 * remaining handlers. */
KXVISA_EXPORT void kxvisaInvokeHandler(kxvisaSessionIO *session, ViUInt16 eventIndex, kxvisaEventNode *node);
/* Frees an I/O session object (kxvisaFreeObject) once no handler call for
 * it runs on another thread; inside a handler call for it on this thread,
 * marks it dead and frees it when that call returns (see above).
 * VI_WARN_NULL_OBJECT for null. */
KXVISA_EXPORT ViStatus kxvisaFreeIoSession(kxvisaSessionIO *session);

/* ==== Waiting for queued events ===========================================
 *
 * A thread that waits for an event of a session's queue mechanism sleeps
 * until one is raised, without polling. The session's queueSequence moves
 * on each time visaRaiseEvent raises a queue node (and on
 * kxvisaWakeQueueWaiters); a waiter reads it, looks into the queue tables
 * under the event lock, and when nothing is there sleeps until the
 * sequence differs from what it read:
 *
 *   seen = kxvisaQueueSequence(s);
 *   lock; look; unlock;
 *   if nothing: kxvisaWaitQueueChange(s, seen, timeout), then look again.
 *
 * A raise between the look and the sleep changes the sequence, so the
 * sleep returns at once: no wake-up is lost. */

/* The session's queue sequence (0 for null). */
KXVISA_EXPORT ViUInt32 kxvisaQueueSequence(kxvisaSessionIO *session);
/* Sleeps while the session's queue sequence equals seen, at most timeout
 * milliseconds (VI_TMO_INFINITE: no limit). VI_SUCCESS when it changed
 * (or possibly without a change: look again), VI_ERROR_TMO when the time
 * ran out, VI_ERROR_INV_OBJECT for null. */
KXVISA_EXPORT ViStatus kxvisaWaitQueueChange(kxvisaSessionIO *session, ViUInt32 seen, ViUInt32 timeout);
/* Moves the sequence on and wakes every waiter of the session (a closer
 * does it, so that waiters see the session closing). */
KXVISA_EXPORT void kxvisaWakeQueueWaiters(kxvisaSessionIO *session);

KXVISA_END_DECLS


#endif /* KXVISA_EVENTS_H */
