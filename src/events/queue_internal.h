// SPDX-License-Identifier: MIT
// Internals of the event tables shared with dispatch and the worker: the
// marks that say which thread a provided node belongs to, and the half of
// kxvisaInsertNodeAtEnd that takes a free node.
#ifndef KXVISA_SRC_EVENTS_QUEUE_INTERNAL_H
#define KXVISA_SRC_EVENTS_QUEUE_INTERNAL_H

#include "kxvisa/events.h"
#include "platform/thread.h"

namespace kxvisa::events {

// The mark of a node: the thread that visaCreateEvent provided it to, or a
// stamp of no thread. It is set whenever a node becomes allocated, and
// means something only while the node is allocated. Tables that
// kxvisaCreateQueue made keep one mark per node in an array after their
// nodes, outside the layout that callers read, so the marks are made and
// freed with the table. Null for a node of a table made elsewhere. Read and
// written under the session's event lock, like the rest of the table.
os::ThreadStamp *MarkOf(kxvisaEventTable *table, const kxvisaEventNode *node);
// Whether table keeps marks (kxvisaCreateQueue made it).
bool HasMarks(const kxvisaEventTable *table);

// The allocated nodes of a table, oldest first (the order of the in-use
// list), for the search of a node to hand out again. Tables that
// kxvisaCreateQueue made keep an index of the nodes they allocated beside
// the marks, so the search costs the number of nodes allocated, not the
// length of the list; other tables, and a table whose index has overflowed,
// are walked. Nodes that this library parks for a job in progress stay in
// the index and are skipped. Event lock held; the table must not change
// while the iteration runs.
struct AllocatedIndex;

class AllocatedNodes {
 public:
  explicit AllocatedNodes(kxvisaEventTable *table);
  kxvisaEventNode *Next();

 private:
  kxvisaEventTable *table_;
  AllocatedIndex *index_;
  unsigned at_ = 0;     // next index entry, or next node of the walk
  unsigned steps_ = 0;  // walk: nodes visited
};

// Whether the index of a table with marks shows that no node is allocated
// or parked, so that a new event needs no search (event lock held). False
// when the table has no index or the index has overflowed.
bool NoneAllocated(kxvisaEventTable *table);

// A node of table leaves the allocated state (raised, or deleted): it
// leaves the index of allocated nodes. Nothing for a table without marks or
// a node outside its pool.
void EndAllocation(kxvisaEventTable *table, kxvisaEventNode *node);

// Takes the first free node for a new event (allocated, appended at the
// tail, marked with mark, by default no thread) without handing an
// allocated node out again. No free node: overflow set, *nodeOut null,
// VI_ERROR_ALLOC.
ViStatus TakeFreeNode(kxvisaEventTable *table, kxvisaEventNode **nodeOut, os::ThreadStamp mark = {});

}  // namespace kxvisa::events

#endif  // KXVISA_SRC_EVENTS_QUEUE_INTERNAL_H
