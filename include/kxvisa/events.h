/*
 * kxvisa/events.h - event tables: fixed pools of event nodes, one table per
 * event type and mechanism of a session, with the nodes in use kept in
 * arrival order.
 *
 * An event table is a VISA object of kind 3 (objects.h) whose node pool is
 * allocated once, when the table is created; raising an event never
 * allocates. A node's address is the event context handle (ViEvent) that
 * applications receive. The layouts are shared with the callers: in an
 * ILP32 build every offset is the one asserted below; an LP64 build keeps
 * the field order and the widths of the non-pointer fields.
 *
 * Node indices run from 1 to capacity; 0 means "no node" in every link
 * field. Node i is nodes[i - 1].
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
  ViEvent selfHandle;             /* 0x24 the node's own address */
} kxvisaEventNode;

/* Event table: 92 + 40 * capacity bytes in ILP32. In-use list: head (oldest)
 * to tail (newest) by next and prev, usedCount long. At most one node is
 * allocated at a time. */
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
  ViUInt16 reserved2A;            /* 0x2A */
  ViObject selfHandle;            /* 0x2C the table's handle from kxvisaCreateObject */
  ViUInt16 overflow;              /* 0x30 1 once a node was wanted and none was free */
  ViUInt8 reserved32[42];         /* 0x32 not used by this library */
  kxvisaEventNode nodes[];        /* 0x5C node i at 0x34 + 40 * i */
} kxvisaEventTable;

#define KXVISA_EVENT_TABLE_SIZE(capacity) \
  ((ViUInt32)(offsetof(kxvisaEventTable, nodes) + sizeof(kxvisaEventNode) * (size_t)(capacity)))
#define KXVISA_EVENT_NODE(table, index) (&(table)->nodes[(index) - 1])

#if KXVISA_ILP32
KXVISA_STATIC_ASSERT(sizeof(kxvisaEventNode) == 40, "event node is 40 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, tag) == 0x04, "node tag");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, state) == 0x06, "node state");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, buffer) == 0x08, "node buffer");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, next) == 0x0C, "node next");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, prev) == 0x0E, "node prev");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, eventType) == 0x10, "node eventType");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, retCountLow) == 0x14, "node retCountLow");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, retCountHigh) == 0x18, "node retCountHigh");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, jobId) == 0x1C, "node jobId");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, status) == 0x20, "node status");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventNode, selfHandle) == 0x24, "node selfHandle");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, session) == 0x14, "table session");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, eventType) == 0x18, "table eventType");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, eventIndex) == 0x1C, "table eventIndex");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, head) == 0x1E, "table head");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, tail) == 0x20, "table tail");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, freeHead) == 0x22, "table freeHead");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, usedCount) == 0x24, "table usedCount");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, capacity) == 0x26, "table capacity");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, raisedCount) == 0x28, "table raisedCount");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, selfHandle) == 0x2C, "table selfHandle");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, overflow) == 0x30, "table overflow");
KXVISA_STATIC_ASSERT(offsetof(kxvisaEventTable, nodes) == 0x5C, "first node at 0x5C");
KXVISA_STATIC_ASSERT(sizeof(kxvisaEventTable) == 92, "table header is 92 bytes");
#endif

/* The passport's close operation (vector table slot kxvisaSlotClose), as
 * event deletion calls it: the node's handle, the session, and the vector
 * table of the passport that supports the session's events. */
typedef ViStatus (*kxvisaEventCloseProc)(ViEvent context, ViSession session, kxvisaVectorTable *passport);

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

KXVISA_END_DECLS

#endif /* KXVISA_EVENTS_H */
