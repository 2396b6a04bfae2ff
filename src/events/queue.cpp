// SPDX-License-Identifier: MIT
// Event tables: creation and freeing, the node operations, and the test of
// whether an I/O completion event came from this library's emulation.
//
// The table operations take no lock (see events.h): the caller holds the
// session's event semaphore. Tables live in memory that callers also write,
// so every walk is bounded by the capacity and every index is checked
// before it is followed; a damaged list ends a walk instead of looping.
#include <cstddef>
#include <cstring>

#include "events/queue_internal.h"
#include "kxvisa/events.h"
#include "kxvisa/objects.h"
#include "kxvisa/registry.h"

// The asynchronous emulations. Only their addresses are used here, to tell
// them from a passport's own functions in a vector table. Weak, so that the
// events code links before the emulations exist in a build; an absent
// emulation has address 0.
extern "C" {
__attribute__((weak)) void visaReadAsyncFake();
__attribute__((weak)) void visaWriteAsyncFake();
__attribute__((weak)) void visaMoveAsyncFake();
__attribute__((weak)) void visaMoveAsyncExFake();
}

namespace kxvisa::events {
namespace {

constexpr ViUInt16 kNodeTag = KXVISA_OBJECT_TAG;

kxvisaEventNode *Node(kxvisaEventTable *t, unsigned index) { return KXVISA_EVENT_NODE(t, index); }

unsigned IndexOf(const kxvisaEventTable *t, const kxvisaEventNode *n) { return unsigned(n - KXVISA_EVENT_NODES(t)) + 1; }

// Whether node is one of table's nodes: inside the pool and at a node's
// start. Anything else is no event context of this table.
bool OwnsNode(const kxvisaEventTable *t, const kxvisaEventNode *node) {
  auto base = reinterpret_cast<uintptr_t>(KXVISA_EVENT_NODES(t)), at = reinterpret_cast<uintptr_t>(node);
  if (at < base) return false;
  uintptr_t offset = at - base;
  return offset % sizeof(kxvisaEventNode) == 0 && offset / sizeof(kxvisaEventNode) < t->capacity;
}

// The first node of the in-use list, from the oldest, in state; or null.
kxvisaEventNode *FindInUse(kxvisaEventTable *t, ViUInt16 state) {
  unsigned index = t->head;
  for (unsigned steps = 0; index != 0 && index <= t->capacity && steps < t->capacity; ++steps) {
    kxvisaEventNode *n = Node(t, index);
    if (n->state == state) return n;
    index = n->next;
  }
  return nullptr;
}

void Unlink(kxvisaEventTable *t, kxvisaEventNode *n) {
  unsigned next = n->next <= t->capacity ? n->next : 0;
  unsigned prev = n->prev <= t->capacity ? n->prev : 0;
  if (prev == 0) {
    t->head = ViUInt16(next);
    if (next) Node(t, next)->prev = 0;
    else t->tail = 0;
  } else {
    Node(t, prev)->next = ViUInt16(next);
    if (next) Node(t, next)->prev = ViUInt16(prev);
    else t->tail = ViUInt16(prev);
  }
}

// The node marks: one stamp per node, after the nodes, in tables made by
// kxvisaCreateQueue, which says so in the table's padding word at 0x2A.
constexpr ViUInt16 kMarkedTable = 0x4B6D;

size_t MarksOffset(unsigned capacity) {
  const size_t end = KXVISA_EVENT_TABLE_SIZE(capacity);
  return (end + alignof(os::ThreadStamp) - 1) / alignof(os::ThreadStamp) * alignof(os::ThreadStamp);
}

os::ThreadStamp *Marks(kxvisaEventTable *t) {
  if (t->reserved2A != kMarkedTable) return nullptr;
  return reinterpret_cast<os::ThreadStamp *>(reinterpret_cast<unsigned char *>(t) + MarksOffset(t->capacity));
}

}  // namespace

// The index of allocated nodes, after the marks. Entries are node numbers
// in the order in which TakeFreeNode allocated them, which is their order
// in the in-use list (a node joins the list at its tail when allocated and
// keeps its place until it is deleted). A node leaves the index when a look
// finds it raised, delivered or free: such nodes become allocated again only
// through TakeFreeNode, which enters them anew.
// More allocated nodes than entries set `overflowed`; the list is then
// walked, and a walk that finds them few enough again rebuilds the index.
struct AllocatedIndex {
  static constexpr unsigned kEntries = 16;
  ViUInt16 count;
  ViUInt16 overflowed;
  ViUInt16 entries[kEntries];
};

namespace {

size_t IndexOffset(unsigned capacity) {
  const size_t end = MarksOffset(capacity) + sizeof(os::ThreadStamp) * capacity;
  return (end + alignof(AllocatedIndex) - 1) / alignof(AllocatedIndex) * alignof(AllocatedIndex);
}

AllocatedIndex *AllocatedIndexOf(kxvisaEventTable *t) {
  if (t->reserved2A != kMarkedTable) return nullptr;
  return reinterpret_cast<AllocatedIndex *>(reinterpret_cast<unsigned char *>(t) + IndexOffset(t->capacity));
}

// Raised, delivered and free nodes are done with their allocation; any
// other state (allocated, or parked by the worker) may still be handed out.
bool Pending(ViUInt16 state) {
  return state != KXVISA_NODE_RAISED && state != KXVISA_NODE_DELIVERED && state != KXVISA_NODE_FREE;
}

void Forget(AllocatedIndex *x, unsigned at) {
  const unsigned last = x->count - 1u;
  if (at < last) memmove(&x->entries[at], &x->entries[at + 1], (last - at) * sizeof x->entries[0]);
  x->count = ViUInt16(last);
}

// Takes the entry of a node that is done with its allocation out of the
// index, looking from the newest end (a node is mostly raised or deleted
// soon after it was allocated). An index that has overflowed is rebuilt
// by its next walk instead.
void ForgetNumber(AllocatedIndex *x, unsigned number) {
  if (x->overflowed) return;
  for (unsigned i = x->count; i-- > 0;)
    if (x->entries[i] == number) {
      Forget(x, i);
      return;
    }
}

// Enters a node that was just allocated, at the end (it is the newest).
void Enter(AllocatedIndex *x, unsigned number) {
  if (x->overflowed) return;
  ForgetNumber(x, number);
  if (x->count == AllocatedIndex::kEntries) {
    x->overflowed = 1;
    return;
  }
  x->entries[x->count++] = ViUInt16(number);
}

struct AsyncOperation {
  ViUInt16 code;
  unsigned slot;
  void (*emulation)();
};

// The asynchronous operations and the emulations a passport may register.
const AsyncOperation *AsyncOperationOf(ViJobId jobId) {
  static const AsyncOperation kOperations[] = {
      {kxvisaOperReadAsync, kxvisaSlotReadAsync, visaReadAsyncFake},
      {kxvisaOperWriteAsync, kxvisaSlotWriteAsync, visaWriteAsyncFake},
      {kxvisaOperMoveAsync, kxvisaSlotMoveAsync, visaMoveAsyncFake},
      {kxvisaOperMoveAsyncEx, kxvisaSlotMoveAsyncEx, visaMoveAsyncExFake},
  };
  ViUInt16 code = KXVISA_OPER_CODE(jobId);
  for (const AsyncOperation &op : kOperations)
    if (op.code == code) return &op;
  return nullptr;
}

}  // namespace

AllocatedNodes::AllocatedNodes(kxvisaEventTable *table) : table_(table), index_(AllocatedIndexOf(table)) {
  if (!index_ || !index_->overflowed) return;
  // Rebuild from the list; if it still does not fit, this iteration walks.
  AllocatedIndex fresh{};
  unsigned index = table->head;
  for (unsigned steps = 0; index != 0 && index <= table->capacity && steps < table->capacity; ++steps) {
    kxvisaEventNode *n = Node(table, index);
    if (Pending(n->state)) {
      if (fresh.count == AllocatedIndex::kEntries) {
        index_ = nullptr;
        at_ = table->head;
        return;
      }
      fresh.entries[fresh.count++] = ViUInt16(index);
    }
    index = n->next;
  }
  *index_ = fresh;
}

kxvisaEventNode *AllocatedNodes::Next() {
  if (!index_) {  // the walk
    while (at_ != 0 && at_ <= table_->capacity && steps_++ < table_->capacity) {
      kxvisaEventNode *n = Node(table_, at_);
      at_ = n->next;
      if (n->state == KXVISA_NODE_ALLOCATED) return n;
    }
    return nullptr;
  }
  while (at_ < index_->count) {
    const unsigned number = index_->entries[at_];
    kxvisaEventNode *n = number >= 1 && number <= table_->capacity ? Node(table_, number) : nullptr;
    if (!n || !Pending(n->state)) {
      Forget(index_, at_);
      continue;
    }
    ++at_;
    if (n->state == KXVISA_NODE_ALLOCATED) return n;
  }
  return nullptr;
}

os::ThreadStamp *MarkOf(kxvisaEventTable *table, const kxvisaEventNode *node) {
  os::ThreadStamp *marks = Marks(table);
  return marks && OwnsNode(table, node) ? &marks[IndexOf(table, node) - 1] : nullptr;
}

bool HasMarks(const kxvisaEventTable *table) { return table->reserved2A == kMarkedTable; }

bool NoneAllocated(kxvisaEventTable *table) {
  const AllocatedIndex *x = AllocatedIndexOf(table);
  return x && x->count == 0 && !x->overflowed;
}

void EndAllocation(kxvisaEventTable *table, kxvisaEventNode *node) {
  if (table->reserved2A != kMarkedTable || !OwnsNode(table, node)) return;
  ForgetNumber(AllocatedIndexOf(table), IndexOf(table, node));
}

ViStatus TakeFreeNode(kxvisaEventTable *table, kxvisaEventNode **nodeOut, os::ThreadStamp mark) {
  unsigned index = table->freeHead;
  if (index == 0 || index > table->capacity) {
    table->overflow = 1;
    *nodeOut = nullptr;
    return VI_ERROR_ALLOC;
  }
  kxvisaEventNode *n = Node(table, index);
  table->freeHead = n->next <= table->capacity ? n->next : 0;
  n->state = KXVISA_NODE_ALLOCATED;
  n->retCountHigh = 0;
  n->next = 0;
  if (os::ThreadStamp *marks = Marks(table)) marks[index - 1] = mark;
  // A tail beyond the pool (damaged memory) is not followed: the list
  // starts again with this node.
  const unsigned tail = table->tail <= table->capacity ? table->tail : 0;
  n->prev = ViUInt16(tail);
  if (tail) Node(table, tail)->next = ViUInt16(index);
  else table->head = ViUInt16(index);
  table->tail = ViUInt16(index);
  ++table->usedCount;
  if (AllocatedIndex *x = AllocatedIndexOf(table)) Enter(x, index);
  *nodeOut = n;
  return VI_SUCCESS;
}

}  // namespace kxvisa::events

using namespace kxvisa::events;

extern "C" {

KXVISA_EXPORT kxvisaEventTable *kxvisaCreateQueue(kxvisaSessionIO *session, ViEventType eventType) {
  if (!session) return nullptr;
  const ViUInt16 capacity = session->queueLength;
  ViObject handle = 0;
  // Room for the node marks and the index of allocated nodes after the
  // nodes; zero-filled, every mark names no thread and the index is empty.
  const size_t size = IndexOffset(capacity) + sizeof(AllocatedIndex);
  auto *t = static_cast<kxvisaEventTable *>(kxvisaCreateObject(KXVISA_KIND_EVENT_TABLE, ViUInt32(size), &handle));
  if (!t) return nullptr;
  t->reserved2A = kMarkedTable;

  t->eventType = eventType;
  unsigned typeCount = session->eventTypeCount < KXVISA_MAX_EVENT_TYPES ? session->eventTypeCount
                                                                        : KXVISA_MAX_EVENT_TYPES;
  for (unsigned i = 0; i < typeCount; ++i) {
    if (session->eventTypes[i] == eventType) {
      t->eventIndex = ViUInt16(i);
      break;
    }
  }
  t->session = session;
  t->capacity = capacity;
  t->overflow = 0;
  t->selfHandle = handle;
  // The object is zero-filled: head, tail and usedCount start at 0.
  t->freeHead = capacity ? 1 : 0;
  for (unsigned i = 1; i <= capacity; ++i) {
    kxvisaEventNode *n = Node(t, i);
    n->table = t;
    n->tag = kNodeTag;
    n->state = KXVISA_NODE_FREE;
    n->next = ViUInt16(i < capacity ? i + 1 : 0);
    n->eventType = eventType;
    n->selfHandle = reinterpret_cast<ViEvent>(n);
  }
  return t;
}

KXVISA_EXPORT ViStatus kxvisaFreeQueue(kxvisaEventTable *table) {
  if (!table) return VI_WARN_NULL_OBJECT;
  // Delivered handles are the ones validation accepts; make them invalid
  // before the memory goes.
  for (unsigned i = 1; i <= table->capacity; ++i) {
    kxvisaEventNode *n = Node(table, i);
    if (n->state == KXVISA_NODE_DELIVERED) n->state = KXVISA_NODE_FREE;
  }
  return kxvisaFreeObject(KXVISA_KIND_EVENT_TABLE, table, table->selfHandle);
}

KXVISA_EXPORT ViStatus kxvisaInsertNodeAtEnd(kxvisaEventTable *table, kxvisaEventNode **nodeOut) {
  if (!table) return VI_ERROR_INV_OBJECT;
  if (!nodeOut) return VI_ERROR_USER_BUF;
  // At most one node is allocated at a time: a node taken for an event that
  // was never raised is handed out again, so abandoned events cannot drain
  // the pool.
  if (kxvisaEventNode *pending = AllocatedNodes(table).Next()) {
    *nodeOut = pending;
    return VI_SUCCESS;
  }
  return TakeFreeNode(table, nodeOut);
}

KXVISA_EXPORT ViStatus kxvisaReadNodeAtStart(kxvisaEventTable *table, kxvisaEventNode **nodeOut) {
  if (!table) return VI_ERROR_INV_OBJECT;
  if (!nodeOut) return VI_ERROR_USER_BUF;
  kxvisaEventNode *n = FindInUse(table, KXVISA_NODE_RAISED);
  if (!n) return VI_ERROR_TMO;
  *nodeOut = n;
  return VI_SUCCESS;
}

KXVISA_EXPORT ViStatus kxvisaDeleteNode(kxvisaEventTable *table, kxvisaEventNode *node) {
  if (!table) return VI_ERROR_INV_OBJECT;
  // Only nodes in use can end; a free node (or a state no node of this
  // library has) would corrupt the lists if it were unlinked.
  if (!node || !OwnsNode(table, node) || node->state < KXVISA_NODE_ALLOCATED ||
      node->state > KXVISA_NODE_DELIVERED)
    return VI_ERROR_INV_CONTEXT;

  // The passport that supports the session's events closes its event,
  // before the node is unlinked. Completions of the emulated asynchronous
  // operations are this library's own and need no close.
  ViStatus status = VI_SUCCESS;
  kxvisaSessionIO *session = table->session;
  kxvisaVectorTable *passport = session ? session->eventVectorTable : nullptr;
  auto close = passport ? reinterpret_cast<kxvisaEventCloseProc>(KXVISA_VT_SLOT(passport, kxvisaSlotClose))
                        : nullptr;
  if (close && !(node->eventType == VI_EVENT_IO_COMPLETION &&
                 !kxvisaPassportHandlesIoEvent(node->jobId, session->vectorTable)))
    status = close(node->selfHandle, reinterpret_cast<ViSession>(session), passport);

  Unlink(table, node);
  // A node raised or delivered has left the index already.
  if (Pending(node->state)) EndAllocation(table, node);
  node->state = KXVISA_NODE_FREE;
  node->prev = 0;
  node->next = table->freeHead;
  table->freeHead = ViUInt16(IndexOf(table, node));
  if (table->usedCount) --table->usedCount;
  return status;
}

KXVISA_EXPORT ViBoolean kxvisaPassportHandlesIoEvent(ViJobId jobId, const kxvisaVectorTable *vectorTable) {
  const AsyncOperation *op = AsyncOperationOf(jobId);
  // No passport, or no asynchronous operation: nobody but the emulation
  // could have produced the completion.
  if (!op || !vectorTable) return VI_FALSE;
  return KXVISA_VT_SLOT(vectorTable, op->slot) != op->emulation ? VI_TRUE : VI_FALSE;
}

}  // extern "C"
