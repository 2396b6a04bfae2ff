// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "events/queue_internal.h"
#include "kxvisa/events.h"
#include "kxvisa/objects.h"
#include "kxvisa/registry.h"
#include "support/library.h"

// The emulations, by address only (as the library refers to them); 0 in a
// build without them, where a slot holding 0 then stands for "emulated".
extern "C" {
__attribute__((weak)) void visaReadAsyncFake();
__attribute__((weak)) void visaWriteAsyncFake();
__attribute__((weak)) void visaMoveAsyncFake();
__attribute__((weak)) void visaMoveAsyncExFake();
}

namespace {

constexpr ViEventType kServiceRequest = 0x3FFF200B;
constexpr ViEventType kTrigger = 0xBFFF200A;

// A session as the core library lays it out; only the fields that event
// tables read are set.
struct Session : kxvisaSessionIO {
  explicit Session(ViUInt16 queueLength) : kxvisaSessionIO() {
    this->queueLength = queueLength;
    handle = reinterpret_cast<ViSession>(this);
  }
};

// Event tables are objects: the library is attached so that the object
// lists and their locks exist.
class EventTable : public kxvisa::test::LibraryTest {
 protected:
  void TearDown() override {
    for (kxvisaEventTable *t : tables_) EXPECT_EQ(kxvisaFreeQueue(t), VI_SUCCESS);
    LibraryTest::TearDown();
  }
  kxvisaEventTable *Create(Session &s, ViEventType type = kServiceRequest) {
    kxvisaEventTable *t = kxvisaCreateQueue(&s, type);
    EXPECT_NE(t, nullptr);
    if (t) tables_.push_back(t);
    return t;
  }
  // Frees a table now instead of at the end.
  ViStatus Free(kxvisaEventTable *t) {
    std::erase(tables_, t);
    return kxvisaFreeQueue(t);
  }

  static unsigned Index(kxvisaEventTable *t, kxvisaEventNode *n) { return unsigned(n - KXVISA_EVENT_NODES(t)) + 1; }

  // Takes a node and marks it raised, as raising an event does.
  static unsigned InsertRaised(kxvisaEventTable *t) {
    kxvisaEventNode *n = nullptr;
    EXPECT_EQ(kxvisaInsertNodeAtEnd(t, &n), VI_SUCCESS);
    if (!n) return 0;
    n->state = KXVISA_NODE_RAISED;
    return Index(t, n);
  }

  static std::vector<unsigned> InUse(kxvisaEventTable *t);
  static std::vector<unsigned> FreeList(kxvisaEventTable *t);

 private:
  std::vector<kxvisaEventTable *> tables_;
};

struct EventTableLists {
  // The in-use list from head to tail, checking every back link, the tail
  // and the count on the way.
  static std::vector<unsigned> InUse(kxvisaEventTable *t) {
    std::vector<unsigned> order;
    unsigned prev = 0;
    for (unsigned i = t->head; i != 0 && order.size() <= t->capacity; i = KXVISA_EVENT_NODE(t, i)->next) {
      EXPECT_EQ(KXVISA_EVENT_NODE(t, i)->prev, prev) << "node " << i;
      EXPECT_NE(KXVISA_EVENT_NODE(t, i)->state, KXVISA_NODE_FREE) << "node " << i;
      order.push_back(i);
      prev = i;
    }
    EXPECT_EQ(t->tail, prev);
    EXPECT_EQ(t->usedCount, order.size());
    return order;
  }
  static std::vector<unsigned> FreeList(kxvisaEventTable *t) {
    std::vector<unsigned> order;
    for (unsigned i = t->freeHead; i != 0 && order.size() <= t->capacity; i = KXVISA_EVENT_NODE(t, i)->next) {
      EXPECT_EQ(KXVISA_EVENT_NODE(t, i)->state, KXVISA_NODE_FREE) << "node " << i;
      order.push_back(i);
    }
    return order;
  }
};

std::vector<unsigned> EventTable::InUse(kxvisaEventTable *t) { return EventTableLists::InUse(t); }
std::vector<unsigned> EventTable::FreeList(kxvisaEventTable *t) { return EventTableLists::FreeList(t); }

using Order = std::vector<unsigned>;

// ---- Creation ---------------------------------------------------------------

TEST_F(EventTable, CreatedWithEveryNodeFreeInOrder) {
  Session s(4);
  s.eventTypeCount = 3;
  s.eventTypes[0] = kTrigger;
  s.eventTypes[1] = VI_EVENT_IO_COMPLETION;
  s.eventTypes[2] = kServiceRequest;
  kxvisaEventTable *t = Create(s);
  ASSERT_NE(t, nullptr);

  EXPECT_EQ(kxvisaGetFirstObject(KXVISA_KIND_EVENT_TABLE), t);
  EXPECT_EQ(t->header.kind, KXVISA_KIND_EVENT_TABLE);
  EXPECT_EQ(t->header.tag, KXVISA_OBJECT_TAG);
  EXPECT_EQ(t->session, &s);
  EXPECT_EQ(t->eventType, kServiceRequest);
  EXPECT_EQ(t->eventIndex, 2);
  EXPECT_EQ(t->capacity, 4);
  EXPECT_EQ(t->selfHandle, reinterpret_cast<ViObject>(t));
  EXPECT_EQ(t->overflow, 0);
  EXPECT_EQ(t->raisedCount, 0);
  EXPECT_EQ(InUse(t), Order{});
  EXPECT_EQ(FreeList(t), (Order{1, 2, 3, 4}));
  for (unsigned i = 1; i <= 4; ++i) {
    kxvisaEventNode *n = KXVISA_EVENT_NODE(t, i);
    EXPECT_EQ(n->table, t);
    EXPECT_EQ(n->tag, KXVISA_OBJECT_TAG);
    EXPECT_EQ(n->eventType, kServiceRequest);
    EXPECT_EQ(n->selfHandle, reinterpret_cast<ViEvent>(n));
#if KXVISA_ILP32
    EXPECT_EQ(reinterpret_cast<char *>(n) - reinterpret_cast<char *>(t), 0x34 + 40 * int(i));
#endif
  }
}

TEST_F(EventTable, EventIndexLookup) {
  // Only the first eventTypeCount entries count; a type found nowhere is 0.
  struct Case {
    ViUInt16 count;
    ViEventType type;
    ViUInt16 index;
  } cases[] = {
      {3, kTrigger, 0}, {3, VI_EVENT_IO_COMPLETION, 1}, {3, kServiceRequest, 2},
      {2, kServiceRequest, 0}, {0, kTrigger, 0}, {3, 0x3FFF2000, 0},
      {31, 0x3FFF2000 + 30, 30}, {0xFFFF, 0x3FFF2000 + 30, 30},  // a count beyond 31 reads 31 entries
  };
  for (const Case &c : cases) {
    Session s(1);
    for (unsigned i = 0; i < KXVISA_MAX_EVENT_TYPES; ++i) s.eventTypes[i] = 0x3FFF2000 + i;
    s.eventTypes[0] = kTrigger;
    s.eventTypes[1] = VI_EVENT_IO_COMPLETION;
    s.eventTypes[2] = kServiceRequest;
    s.eventTypeCount = c.count;
    kxvisaEventTable *t = Create(s, c.type);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->eventIndex, c.index) << "count " << c.count << " type " << std::hex << c.type;
  }
}

TEST_F(EventTable, NoSessionNoTable) { EXPECT_EQ(kxvisaCreateQueue(nullptr, kServiceRequest), nullptr); }

// ---- Insert, read, delete ------------------------------------------------------

TEST_F(EventTable, PoolOfThreeOverflowsAndRefillsFromTheFront) {
  Session s(3);
  kxvisaEventTable *t = Create(s);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(InsertRaised(t), 1u);
  EXPECT_EQ(InsertRaised(t), 2u);
  EXPECT_EQ(InsertRaised(t), 3u);
  EXPECT_EQ(FreeList(t), Order{});

  // The fourth event finds no node: flagged, nothing handed out, nothing
  // else in the table changes.
  std::vector<unsigned char> before(KXVISA_EVENT_TABLE_SIZE(3));
  std::memcpy(before.data(), t, before.size());
  kxvisaEventNode *n = reinterpret_cast<kxvisaEventNode *>(0x1);
  EXPECT_EQ(kxvisaInsertNodeAtEnd(t, &n), VI_ERROR_ALLOC);
  EXPECT_EQ(n, nullptr);
  EXPECT_EQ(t->overflow, 1);
  t->overflow = 0;
  EXPECT_EQ(std::memcmp(before.data(), t, before.size()), 0);
  t->overflow = 1;

  ASSERT_EQ(kxvisaDeleteNode(t, KXVISA_EVENT_NODE(t, 1)), VI_SUCCESS);
  EXPECT_EQ(InsertRaised(t), 1u);
  EXPECT_EQ(InUse(t), (Order{2, 3, 1}));
  EXPECT_EQ(t->overflow, 1);  // never cleared here
}

TEST_F(EventTable, AllocatedNodeIsProvidedAgain) {
  Session s(2);
  kxvisaEventTable *t = Create(s);
  ASSERT_NE(t, nullptr);
  kxvisaEventNode *a = nullptr, *b = nullptr;
  ASSERT_EQ(kxvisaInsertNodeAtEnd(t, &a), VI_SUCCESS);
  a->retCountHigh = 7;
  ASSERT_EQ(kxvisaInsertNodeAtEnd(t, &b), VI_SUCCESS);
  EXPECT_EQ(b, a);
  EXPECT_EQ(b->retCountHigh, 7u);  // handed out as it is, not re-initialised
  EXPECT_EQ(InUse(t), Order{1});

  // Behind a raised node, and with no free node left, the allocated one is
  // still found rather than an overflow reported.
  a->state = KXVISA_NODE_RAISED;
  kxvisaEventNode *c = nullptr, *d = nullptr;
  ASSERT_EQ(kxvisaInsertNodeAtEnd(t, &c), VI_SUCCESS);
  EXPECT_EQ(Index(t, c), 2u);
  EXPECT_EQ(c->state, KXVISA_NODE_ALLOCATED);
  EXPECT_EQ(c->retCountHigh, 0u);
  ASSERT_EQ(kxvisaInsertNodeAtEnd(t, &d), VI_SUCCESS);
  EXPECT_EQ(d, c);
  EXPECT_EQ(t->overflow, 0);
  EXPECT_EQ(InUse(t), (Order{1, 2}));
}

TEST_F(EventTable, FreshNodeHasRetCountHighCleared) {
  Session s(1);
  kxvisaEventTable *t = Create(s);
  ASSERT_NE(t, nullptr);
  KXVISA_EVENT_NODE(t, 1)->retCountHigh = 0xFFFFFFFF;
  KXVISA_EVENT_NODE(t, 1)->retCountLow = 5;
  kxvisaEventNode *n = nullptr;
  ASSERT_EQ(kxvisaInsertNodeAtEnd(t, &n), VI_SUCCESS);
  EXPECT_EQ(n->retCountHigh, 0u);
  EXPECT_EQ(n->retCountLow, 5u);
}

TEST_F(EventTable, ReadFindsTheOldestRaisedNode) {
  Session s(4);
  kxvisaEventTable *t = Create(s);
  ASSERT_NE(t, nullptr);
  kxvisaEventNode *const untouched = reinterpret_cast<kxvisaEventNode *>(0x1);
  kxvisaEventNode *n = untouched;
  EXPECT_EQ(kxvisaReadNodeAtStart(t, &n), VI_ERROR_TMO);  // empty
  EXPECT_EQ(n, untouched);

  // Node 1 delivered, node 2 raised then handed to a handler: none raised.
  EXPECT_EQ(InsertRaised(t), 1u);
  EXPECT_EQ(InsertRaised(t), 2u);
  KXVISA_EVENT_NODE(t, 1)->state = KXVISA_NODE_DELIVERED;
  KXVISA_EVENT_NODE(t, 2)->state = KXVISA_NODE_DELIVERED;
  EXPECT_EQ(kxvisaReadNodeAtStart(t, &n), VI_ERROR_TMO);
  EXPECT_EQ(n, untouched);

  // Node 3 raised, node 4 allocated: node 3 is the one.
  EXPECT_EQ(InsertRaised(t), 3u);
  kxvisaEventNode *fourth = nullptr;
  ASSERT_EQ(kxvisaInsertNodeAtEnd(t, &fourth), VI_SUCCESS);
  ASSERT_EQ(kxvisaReadNodeAtStart(t, &n), VI_SUCCESS);
  EXPECT_EQ(n, KXVISA_EVENT_NODE(t, 3));
  EXPECT_EQ(n->state, KXVISA_NODE_RAISED);  // left as it was
  EXPECT_EQ(InUse(t), (Order{1, 2, 3, 4}));

  // An older allocated node does not hide a younger raised one.
  ASSERT_EQ(kxvisaDeleteNode(t, KXVISA_EVENT_NODE(t, 3)), VI_SUCCESS);
  ASSERT_EQ(kxvisaDeleteNode(t, KXVISA_EVENT_NODE(t, 1)), VI_SUCCESS);
  ASSERT_EQ(kxvisaDeleteNode(t, KXVISA_EVENT_NODE(t, 2)), VI_SUCCESS);
  fourth->state = KXVISA_NODE_RAISED;
  EXPECT_EQ(InsertRaised(t), 2u);
  KXVISA_EVENT_NODE(t, 4)->state = KXVISA_NODE_ALLOCATED;
  ASSERT_EQ(kxvisaReadNodeAtStart(t, &n), VI_SUCCESS);
  EXPECT_EQ(n, KXVISA_EVENT_NODE(t, 2));
}

TEST_F(EventTable, DeleteKeepsTheOrderOfTheRest) {
  struct Case {
    unsigned victim;
    Order rest;
    Order freeList;
  } cases[] = {
      {1, {2, 3}, {1}},
      {2, {1, 3}, {2}},
      {3, {1, 2}, {3}},
  };
  for (const Case &c : cases) {
    Session s(3);
    kxvisaEventTable *t = Create(s);
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < 3; ++i) InsertRaised(t);
    ASSERT_EQ(kxvisaDeleteNode(t, KXVISA_EVENT_NODE(t, c.victim)), VI_SUCCESS) << c.victim;
    EXPECT_EQ(InUse(t), c.rest) << "deleting " << c.victim;
    EXPECT_EQ(FreeList(t), c.freeList) << "deleting " << c.victim;
    // A new event goes to the tail.
    EXPECT_EQ(InsertRaised(t), c.victim);
    Order all = c.rest;
    all.push_back(c.victim);
    EXPECT_EQ(InUse(t), all);
  }
}

TEST_F(EventTable, DeleteTheOnlyNodeInAnyState) {
  for (ViUInt16 state : {KXVISA_NODE_ALLOCATED, KXVISA_NODE_RAISED, KXVISA_NODE_DELIVERED}) {
    Session s(2);
    kxvisaEventTable *t = Create(s);
    ASSERT_NE(t, nullptr);
    kxvisaEventNode *n = nullptr;
    ASSERT_EQ(kxvisaInsertNodeAtEnd(t, &n), VI_SUCCESS);
    n->state = state;
    ASSERT_EQ(kxvisaDeleteNode(t, n), VI_SUCCESS) << state;
    EXPECT_EQ(t->head, 0);
    EXPECT_EQ(t->tail, 0);
    EXPECT_EQ(t->usedCount, 0);
    EXPECT_EQ(n->state, KXVISA_NODE_FREE);
    EXPECT_EQ(FreeList(t), (Order{1, 2}));
  }
}

TEST_F(EventTable, DeleteRefusesWhatIsNoNodeInUse) {
  Session s(3);
  kxvisaEventTable *t = Create(s);
  Session other(3);
  kxvisaEventTable *u = Create(other);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(u, nullptr);
  InsertRaised(t);
  InsertRaised(t);
  InsertRaised(u);
  ASSERT_EQ(kxvisaDeleteNode(t, KXVISA_EVENT_NODE(t, 1)), VI_SUCCESS);

  std::vector<unsigned char> before(KXVISA_EVENT_TABLE_SIZE(3));
  std::memcpy(before.data(), t, before.size());
  kxvisaEventNode *inside = reinterpret_cast<kxvisaEventNode *>(reinterpret_cast<char *>(KXVISA_EVENT_NODE(t, 2)) + 4);
  struct Case {
    const char *what;
    kxvisaEventNode *node;
  } cases[] = {
      {"deleted twice", KXVISA_EVENT_NODE(t, 1)},
      {"never used", KXVISA_EVENT_NODE(t, 3)},
      {"of another table", KXVISA_EVENT_NODE(u, 1)},
      {"inside a node", inside},
      {"past the pool", KXVISA_EVENT_NODE(t, 4)},
      {"null", nullptr},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(kxvisaDeleteNode(t, c.node), VI_ERROR_INV_CONTEXT) << c.what;
    EXPECT_EQ(std::memcmp(before.data(), t, before.size()), 0) << c.what;
  }
  EXPECT_EQ(InUse(u), Order{1});
  EXPECT_EQ(kxvisaDeleteNode(nullptr, KXVISA_EVENT_NODE(t, 2)), VI_ERROR_INV_OBJECT);
}

// Tables are memory that callers write too: a tail beyond the pool is not
// followed (writing the next link of a node that does not exist).
TEST_F(EventTable, DamagedTailIsNotFollowed) {
  Session s(3);
  kxvisaEventTable *t = Create(s);
  ASSERT_NE(t, nullptr);
  t->tail = 40;
  kxvisaEventNode *n = nullptr;
  ASSERT_EQ(kxvisaInsertNodeAtEnd(t, &n), VI_SUCCESS);
  EXPECT_EQ(n, KXVISA_EVENT_NODE(t, 1));
  EXPECT_EQ(InUse(t), Order{1});
}

TEST_F(EventTable, EmptyPool) {
  Session s(0);
  kxvisaEventTable *t = Create(s);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->freeHead, 0);
  kxvisaEventNode *n = nullptr;
  EXPECT_EQ(kxvisaInsertNodeAtEnd(t, &n), VI_ERROR_ALLOC);
  EXPECT_EQ(t->overflow, 1);
  EXPECT_EQ(kxvisaReadNodeAtStart(t, &n), VI_ERROR_TMO);
}

TEST_F(EventTable, MissingArguments) {
  Session s(1);
  kxvisaEventTable *t = Create(s);
  ASSERT_NE(t, nullptr);
  kxvisaEventNode *n = nullptr;
  EXPECT_EQ(kxvisaInsertNodeAtEnd(nullptr, &n), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(kxvisaInsertNodeAtEnd(t, nullptr), VI_ERROR_USER_BUF);
  EXPECT_EQ(t->usedCount, 0);  // nothing taken for nobody
  EXPECT_EQ(kxvisaReadNodeAtStart(nullptr, &n), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(kxvisaReadNodeAtStart(t, nullptr), VI_ERROR_USER_BUF);
  EXPECT_EQ(kxvisaFreeQueue(nullptr), VI_WARN_NULL_OBJECT);
}

// Random sequences of the node operations against a plain model of the two
// lists: after every step the links, states and counts must match.
// Random operations against a model of the lists. Besides the table's own
// operations, a node may be taken for another thread (as event creation
// does when the allocated node belongs to a thread that still runs), and an
// allocated node may be parked for a job and taken out again. A larger pool
// holds more allocated nodes at once than the table's index of them keeps,
// so the search for an allocated node also runs over a rebuilt index.
void RandomOperations(kxvisaEventTable *t, unsigned capacity, unsigned steps) {
  constexpr ViUInt16 kParked = 0xFFFE;
  std::vector<unsigned> inUse, freeList;
  for (unsigned i = 1; i <= capacity; ++i) freeList.push_back(i);
  std::vector<ViUInt16> state(capacity + 1, KXVISA_NODE_FREE);
  bool overflow = false;
  uint32_t rng = 12345;
  auto next = [&rng](unsigned n) {
    rng = rng * 1103515245u + 12345u;
    return (rng >> 16) % n;
  };
  auto takeFree = [&](ViStatus st, kxvisaEventNode *n) {
    if (freeList.empty()) {
      ASSERT_EQ(st, VI_ERROR_ALLOC);
      ASSERT_EQ(n, nullptr);
      overflow = true;
      return;
    }
    ASSERT_EQ(st, VI_SUCCESS);
    ASSERT_EQ(unsigned(n - KXVISA_EVENT_NODES(t)) + 1, freeList.front());
    inUse.push_back(freeList.front());
    state[freeList.front()] = KXVISA_NODE_ALLOCATED;
    freeList.erase(freeList.begin());
  };
  for (unsigned step = 0; step < steps; ++step) {
    SCOPED_TRACE(step);
    // Weights: insert 3, take for another thread 1, raise or deliver 3, read
    // 1, park or unpark 1, delete 2, so that the pool runs full now and then.
    unsigned pick = next(11);
    switch (pick < 3 ? 0 : pick < 4 ? 1 : pick < 7 ? 2 : pick < 8 ? 3 : pick < 9 ? 4 : 5) {
      case 0: {  // insert
        kxvisaEventNode *n = nullptr;
        ViStatus st = kxvisaInsertNodeAtEnd(t, &n);
        auto pending = std::find_if(inUse.begin(), inUse.end(),
                                    [&](unsigned i) { return state[i] == KXVISA_NODE_ALLOCATED; });
        if (pending != inUse.end()) {
          ASSERT_EQ(st, VI_SUCCESS);
          ASSERT_EQ(unsigned(n - KXVISA_EVENT_NODES(t)) + 1, *pending);
        } else {
          takeFree(st, n);
        }
        break;
      }
      case 1: {  // a free node for another thread
        kxvisaEventNode *n = nullptr;
        ViStatus st = kxvisa::events::TakeFreeNode(t, &n);
        takeFree(st, n);
        break;
      }
      case 2:  // raise an allocated node, or deliver a raised one
        for (unsigned i : inUse) {
          if ((state[i] == KXVISA_NODE_ALLOCATED && next(2)) || (state[i] == KXVISA_NODE_RAISED && next(2))) {
            state[i] = ViUInt16(state[i] + 1);
            KXVISA_EVENT_NODE(t, i)->state = state[i];
            break;
          }
        }
        break;
      case 3: {  // read
        kxvisaEventNode *n = nullptr;
        ViStatus st = kxvisaReadNodeAtStart(t, &n);
        auto raised = std::find_if(inUse.begin(), inUse.end(),
                                   [&](unsigned i) { return state[i] == KXVISA_NODE_RAISED; });
        if (raised == inUse.end()) {
          ASSERT_EQ(st, VI_ERROR_TMO);
        } else {
          ASSERT_EQ(st, VI_SUCCESS);
          ASSERT_EQ(unsigned(n - KXVISA_EVENT_NODES(t)) + 1, *raised);
        }
        break;
      }
      case 4:  // park an allocated node, or take a parked one out again
        for (unsigned i : inUse) {
          if ((state[i] == KXVISA_NODE_ALLOCATED || state[i] == kParked) && next(2)) {
            state[i] = state[i] == kParked ? ViUInt16(KXVISA_NODE_ALLOCATED) : kParked;
            KXVISA_EVENT_NODE(t, i)->state = state[i];
            break;
          }
        }
        break;
      default: {  // delete any node, free or not
        unsigned i = 1 + next(capacity);
        ViStatus st = kxvisaDeleteNode(t, KXVISA_EVENT_NODE(t, i));
        if (state[i] == KXVISA_NODE_FREE || state[i] == kParked) {
          ASSERT_EQ(st, VI_ERROR_INV_CONTEXT);
        } else {
          ASSERT_EQ(st, VI_SUCCESS);
          std::erase(inUse, i);
          freeList.insert(freeList.begin(), i);
          state[i] = KXVISA_NODE_FREE;
        }
        break;
      }
    }
    ASSERT_EQ(EventTableLists::InUse(t), inUse);
    ASSERT_EQ(EventTableLists::FreeList(t), freeList);
    for (unsigned i = 1; i <= capacity; ++i) ASSERT_EQ(KXVISA_EVENT_NODE(t, i)->state, state[i]) << "node " << i;
    ASSERT_EQ(t->overflow, overflow ? 1 : 0);
  }
}

TEST_F(EventTable, RandomOperationsKeepTheListsConsistent) {
  for (unsigned capacity : {5u, 48u}) {
    SCOPED_TRACE(capacity);
    Session s{ViUInt16(capacity)};
    kxvisaEventTable *t = Create(s);
    ASSERT_NE(t, nullptr);
    RandomOperations(t, capacity, 20000);
  }
}

// ---- Who closes an event ------------------------------------------------------

struct CloseCall {
  ViEvent context;
  ViSession session;
  kxvisaVectorTable *passport;
};
std::vector<CloseCall> g_closes;
ViStatus g_closeStatus;

ViStatus PassportClose(ViEvent context, ViSession session, kxvisaVectorTable *passport) {
  g_closes.push_back({context, session, passport});
  return g_closeStatus;
}
void OwnAsync() {}

kxvisaOperProc Emulation(unsigned slot) {
  switch (slot) {
    case kxvisaSlotReadAsync: return visaReadAsyncFake;
    case kxvisaSlotWriteAsync: return visaWriteAsyncFake;
    case kxvisaSlotMoveAsync: return visaMoveAsyncFake;
    case kxvisaSlotMoveAsyncEx: return visaMoveAsyncExFake;
  }
  return nullptr;
}

TEST(PassportHandlesIoEvent, SlotAgainstEmulation) {
  struct Op {
    ViUInt16 code;
    unsigned slot;
  } ops[] = {{0x0402, 82}, {0x0404, 84}, {0x050E, 104}, {0x0520, 149}};
  for (const Op &op : ops) {
    kxvisaVectorTable vt{};
    for (ViUInt32 low : {0x0000u, 0x0001u, 0xFFFFu}) {
      ViJobId job = (ViUInt32(op.code) << 16) | low;
      KXVISA_VT_SLOT(&vt, op.slot) = Emulation(op.slot);
      EXPECT_EQ(kxvisaPassportHandlesIoEvent(job, &vt), VI_FALSE) << std::hex << job;
      KXVISA_VT_SLOT(&vt, op.slot) = OwnAsync;
      EXPECT_EQ(kxvisaPassportHandlesIoEvent(job, &vt), VI_TRUE) << std::hex << job;
      // Another operation's emulation in the slot is the passport's choice.
      KXVISA_VT_SLOT(&vt, op.slot) = Emulation(op.slot == 82 ? 84 : 82);
      if (visaReadAsyncFake && visaWriteAsyncFake) {
        EXPECT_EQ(kxvisaPassportHandlesIoEvent(job, &vt), VI_TRUE) << std::hex << job;
      }
      EXPECT_EQ(kxvisaPassportHandlesIoEvent(job, nullptr), VI_FALSE);
    }
  }
  // Jobs of no asynchronous operation, with every slot the passport's own.
  kxvisaVectorTable vt{};
  for (unsigned k = KXVISA_FIRST_SLOT; k <= KXVISA_LAST_SLOT; ++k) KXVISA_VT_SLOT(&vt, k) = OwnAsync;
  for (ViJobId job : {0x00000000u, 0x04010001u, 0x04030000u, 0x050D0000u, 0x051F0000u, 0x0000040u, 0x04020000u ^ 1u << 31})
    EXPECT_EQ(kxvisaPassportHandlesIoEvent(job, &vt), VI_FALSE) << std::hex << job;
}

TEST_F(EventTable, CloseDecision) {
  enum Async { kOwn, kEmulated };
  struct Case {
    const char *what;
    bool eventPassport;  // the session has an event vector table
    bool closeSlot;      // ... with a close function
    ViEventType type;
    ViJobId jobId;
    Async readAsync;  // what the session's own vector table holds for viReadAsync
    bool called;
  } cases[] = {
      {"service request", true, true, kServiceRequest, 0x04020001, kEmulated, true},
      {"no event passport", false, true, kServiceRequest, 0, kOwn, false},
      {"no close slot", true, false, kServiceRequest, 0, kOwn, false},
      {"emulated read", true, true, VI_EVENT_IO_COMPLETION, 0x04020001, kEmulated, false},
      {"passport's own read", true, true, VI_EVENT_IO_COMPLETION, 0x04020001, kOwn, true},
      {"completion of no async operation", true, true, VI_EVENT_IO_COMPLETION, 0x04010001, kOwn, false},
      {"emulated read, other type", true, true, kTrigger, 0x04020001, kEmulated, true},
  };
  for (const Case &c : cases) {
    kxvisaVectorTable events{}, sessionTable{};
    if (c.closeSlot) KXVISA_VT_SLOT(&events, kxvisaSlotClose) = reinterpret_cast<kxvisaOperProc>(PassportClose);
    KXVISA_VT_SLOT(&sessionTable, kxvisaSlotReadAsync) = c.readAsync == kOwn ? OwnAsync : visaReadAsyncFake;
    Session s(2);
    s.vectorTable = &sessionTable;
    s.eventVectorTable = c.eventPassport ? &events : nullptr;
    kxvisaEventTable *t = Create(s, c.type);
    ASSERT_NE(t, nullptr);
    InsertRaised(t);
    kxvisaEventNode *n = KXVISA_EVENT_NODE(t, 1);
    n->jobId = c.jobId;
    n->state = KXVISA_NODE_DELIVERED;

    g_closes.clear();
    g_closeStatus = ViStatus(0xBFFF00FF);  // the passport's failure is passed on, the node still ends
    ViStatus st = kxvisaDeleteNode(t, n);
    EXPECT_EQ(n->state, KXVISA_NODE_FREE) << c.what;
    EXPECT_EQ(t->usedCount, 0) << c.what;
    if (!c.called) {
      EXPECT_EQ(st, VI_SUCCESS) << c.what;
      EXPECT_TRUE(g_closes.empty()) << c.what;
      continue;
    }
    EXPECT_EQ(st, g_closeStatus) << c.what;
    ASSERT_EQ(g_closes.size(), 1u) << c.what;
    EXPECT_EQ(g_closes[0].context, reinterpret_cast<ViEvent>(n));
    EXPECT_EQ(g_closes[0].session, reinterpret_cast<ViSession>(&s));
    EXPECT_EQ(g_closes[0].passport, &events);
  }
}

// ---- Freeing and handle validation ------------------------------------------

TEST_F(EventTable, DeliveredHandlesAreValidUntilTheTableIsFreed) {
  Session s(3);
  kxvisaEventTable *t = Create(s);
  ASSERT_NE(t, nullptr);
  for (int i = 0; i < 3; ++i) InsertRaised(t);
  std::vector<ViEvent> handles;
  for (unsigned i = 1; i <= 3; ++i) handles.push_back(KXVISA_EVENT_NODE(t, i)->selfHandle);

  // Only a delivered node is a valid event context.
  KXVISA_EVENT_NODE(t, 1)->state = KXVISA_NODE_DELIVERED;
  EXPECT_EQ(kxvisaValidateEvent(handles[0]), handles[0]);
  EXPECT_EQ(kxvisaValidateEvent(handles[1]), ViEvent(0));  // raised

  ASSERT_EQ(Free(t), VI_SUCCESS);
  EXPECT_EQ(kxvisaGetFirstObject(KXVISA_KIND_EVENT_TABLE), nullptr);
  for (ViEvent h : handles) EXPECT_EQ(kxvisaValidateEvent(h), ViEvent(0));
}

// Event context validation accepts every delivered node of a table.
TEST_F(EventTable, ValidationFindsEveryNode) {
  Session s(4);
  kxvisaEventTable *t = Create(s);
  ASSERT_NE(t, nullptr);
  for (unsigned i = 1; i <= 4; ++i) {
    kxvisaEventNode *n = KXVISA_EVENT_NODE(t, i);
    n->state = KXVISA_NODE_DELIVERED;
    EXPECT_EQ(kxvisaValidateEvent(n->selfHandle), n->selfHandle) << "node " << i;
    for (size_t off : {size_t(2), size_t(6), sizeof(kxvisaEventNode) - 4})
      EXPECT_EQ(kxvisaValidateEvent(n->selfHandle + off), ViEvent(0)) << "node " << i << " + " << off;
  }
}

}  // namespace
