// SPDX-License-Identifier: MIT
// Creating and raising events, and their delivery to handlers: mechanisms,
// handler order, the backlog of suspended handlers, handlers that raise,
// close their event, remove handlers or close their session, the end of an
// I/O completion's gate admission, and refused input.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "dispatch_fixture.h"
#include "events/dispatch.h"
#include "kxvisa/lock.h"
#include "kxvisa/platform.h"

namespace kxvisa::test {
namespace {

using Raise = DispatchTest;
using Calls = std::vector<int>;
using WordList = std::vector<ViUInt32>;

// Follows an event from visaCreateEvent, which hands out a queue node, a handler node or both by
// the enabled mechanisms, through visaRaiseEvent to a waiter or to the handler loop. RaiseWord
// tags an event with a number, and RecordingHandler logs that number and the handler's tag into
// calls, so the order of delivery can be compared as plain lists. Recorder actions run inside a
// call and change the event, the handlers or the session under the running loop. Node states,
// table counters and session->dispatch[0] then show what was left behind; index 0 is
// kServiceRequest, the first type SetUp supports.
kxvisaEventNode *NodeOf(ViEvent context) { return reinterpret_cast<kxvisaEventNode *>(context); }

TEST_F(Raise, QueueOnlyWaitsRaisedAndCallsNoHandler) {
  ASSERT_EQ(passport.Enable(session, kServiceRequest, VI_QUEUE), VI_SUCCESS);
  ASSERT_EQ(Install(NewRecorder(1)), VI_SUCCESS);
  // h starts as a non-null dummy so that the null check below proves the call cleared it: with
  // VI_QUEUE alone there is no handler node to provide.
  kxvisaEventNode *q = nullptr, *h = reinterpret_cast<kxvisaEventNode *>(1);
  ASSERT_EQ(visaCreateEvent(ViSession(session), kServiceRequest, &q, &h), VI_SUCCESS);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(q->state, KXVISA_NODE_ALLOCATED);
  ASSERT_EQ(visaRaiseEvent(session, q, nullptr), VI_SUCCESS);
  EXPECT_EQ(q->state, KXVISA_NODE_RAISED);
  EXPECT_EQ(QueueTable()->raisedCount, 1);
  EXPECT_TRUE(calls.empty());
  ViEvent context = 0;
  ASSERT_EQ(passport.Wait(session, kServiceRequest, &context), VI_SUCCESS);
  // The context a waiter gets is the address of the raised node itself, not of a copy, which is
  // why NodeOf can simply cast it back.
  EXPECT_EQ(NodeOf(context), q);
  EXPECT_EQ(kxvisaValidateEvent(context), context);
}

TEST_F(Raise, HandlersNewestFirstUntilNchain) {
  ASSERT_EQ(passport.Enable(session, kServiceRequest, VI_HNDLR), VI_SUCCESS);
  Recorder *r[3] = {NewRecorder(1), NewRecorder(2), NewRecorder(3)};
  for (Recorder *x : r) ASSERT_EQ(Install(x), VI_SUCCESS);
  struct Case {
    int nchainAt;  // tag of the handler that returns VI_SUCCESS_NCHAIN, 0 none
    // Handlers are installed as 1, 2, 3 and called as 3, 2, 1. VI_SUCCESS_NCHAIN from 2 ends the
    // chain after 2, giving {3, 2}; from 1 it changes nothing, as 1 is the last one anyway.
    Calls want;
  } cases[] = {{0, {3, 2, 1}}, {3, {3}}, {2, {3, 2}}, {1, {3, 2, 1}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.nchainAt);
    // Each pass sets the result of all three handlers, so the VI_SUCCESS_NCHAIN of the case before
    // does not linger.
    for (Recorder *x : r) x->result = x->tag == c.nchainAt ? VI_SUCCESS_NCHAIN : VI_SUCCESS;
    calls.clear();
    // The counter keeps growing from one pass to the next, so only the difference across this
    // raise says anything.
    const int closes = TestPassport::CloseCalls();
    ASSERT_EQ(RaiseWord(7), VI_SUCCESS);
    EXPECT_EQ(Handlers(), c.want);
    // Every call saw the same delivered node; afterwards it is free again
    // and the passport was told to close the event once.
    for (const Call &call : calls) {
      EXPECT_EQ(call.type, kServiceRequest);
      EXPECT_EQ(call.context, calls[0].context);
    }
    // The context can still be read after delivery because freeing only marks the node in its
    // table, and the table stays while the mechanism is enabled.
    EXPECT_EQ(NodeOf(calls[0].context)->state, KXVISA_NODE_FREE);
    EXPECT_EQ(HandlerTable()->usedCount, 0);
    EXPECT_EQ(TestPassport::CloseCalls(), closes + 1);
    // Checked for each case, so a chain cut short by VI_SUCCESS_NCHAIN has to reset the dispatch
    // state just as a complete one does.
    EXPECT_EQ(session->dispatch[0].busy, 0u);
    EXPECT_EQ(session->dispatch[0].currentHandler, nullptr);
  }
}

TEST_F(Raise, SuspendedBacklogDeliveredOldestFirst) {
  // A suspended handler is not called, but its events are still raised and keep their nodes in the
  // handler table, three of the eight here.
  ASSERT_EQ(passport.Enable(session, kServiceRequest, VI_SUSPEND_HNDLR), VI_SUCCESS);
  ASSERT_EQ(Install(NewRecorder(1)), VI_SUCCESS);
  for (ViUInt32 w : {1u, 2u, 3u}) ASSERT_EQ(RaiseWord(w), VI_SUCCESS);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(HandlerTable()->usedCount, 3);

  ASSERT_EQ(passport.Enable(session, kServiceRequest, VI_HNDLR), VI_SUCCESS);
  {
    EventLockGuard lock(session);
    // The loop is entered with the event lock held and gets the guard's flag, because it lets go
    // of the lock around handler calls and must record when it has it back.
    ASSERT_EQ(kxvisaInvokeHandlerLoop(session, 0, lock.flag()), VI_SUCCESS);
    EXPECT_EQ(*lock.flag(), VI_TRUE);  // held again on return
  }
  EXPECT_EQ(Words(), (WordList{1, 2, 3}));
  EXPECT_EQ(HandlerTable()->usedCount, 0);
}

TEST_F(Raise, SwitchToSuspendInsideHandlerKeepsTheRest) {
  ASSERT_EQ(passport.Enable(session, kServiceRequest, VI_SUSPEND_HNDLR), VI_SUCCESS);
  Recorder *r = NewRecorder(1);
  // The handler suspends its own type during the first call. The loop has to look at the mechanism
  // again before the next event, not just once at its start.
  r->action = [&](ViEvent) { passport.Enable(session, kServiceRequest, VI_SUSPEND_HNDLR); };
  ASSERT_EQ(Install(r), VI_SUCCESS);
  for (ViUInt32 w : {1u, 2u, 3u}) ASSERT_EQ(RaiseWord(w), VI_SUCCESS);
  ASSERT_EQ(passport.Enable(session, kServiceRequest, VI_HNDLR), VI_SUCCESS);
  {
    EventLockGuard lock(session);
    ASSERT_EQ(kxvisaInvokeHandlerLoop(session, 0, lock.flag()), VI_SUCCESS);
  }
  // Of the three events only the first was delivered; 2 and 3 keep their nodes, hence a usedCount
  // of 2, and wait for the handler to be enabled again.
  EXPECT_EQ(Words(), (WordList{1}));
  EXPECT_EQ(HandlerTable()->usedCount, 2);
}

TEST_F(Raise, HandlerRaisingSameTypeSeesItAfterTheCurrentOne) {
  ASSERT_EQ(passport.Enable(session, kServiceRequest, VI_HNDLR), VI_SUCCESS);
  Recorder *r = NewRecorder(1);
  std::vector<size_t> seenAfterRaise;
  r->action = [&](ViEvent context) {
    // Only event 1 raises more. Events 2 and 3 reach this same handler, and without the test each
    // would raise another pair without end.
    if (NodeOf(context)->retCountLow != 1) return;
    for (ViUInt32 w : {2u, 3u}) {
      EXPECT_EQ(RaiseWord(w), VI_SUCCESS);
      // RecordingHandler logs a call before it runs the action, so calls holds just the entry of
      // event 1 here. If an inner raise delivered its event itself, the sizes would be 2 and 3
      // instead of 1 and 1.
      seenAfterRaise.push_back(calls.size());
    }
  };
  ASSERT_EQ(Install(r), VI_SUCCESS);
  ASSERT_EQ(RaiseWord(1), VI_SUCCESS);
  // Each inner raise returned before its event reached a handler.
  EXPECT_EQ(seenAfterRaise, (std::vector<size_t>{1, 1}));
  // The outer loop takes 2 and 3, in the order raised, once the call for event 1 has returned.
  EXPECT_EQ(Words(), (WordList{1, 2, 3}));
  EXPECT_EQ(HandlerTable()->usedCount, 0);
  EXPECT_EQ(session->dispatch[0].busy, 0u);
}

TEST_F(Raise, HandlerClosingItsEventStopsTheChain) {
  ASSERT_EQ(passport.Enable(session, kServiceRequest, VI_HNDLR), VI_SUCCESS);
  Recorder *low = NewRecorder(1), *top = NewRecorder(2);
  bool raiseAgain = false;
  top->action = [&](ViEvent context) {
    // The event raised below also comes to this handler, which must leave that one alone so that
    // it runs through its whole chain.
    if (NodeOf(context)->retCountLow != 1) return;
    EXPECT_EQ(passport.CloseEvent(session, context), VI_SUCCESS);
    // The node just freed is the first free one: a new event takes it.
    if (raiseAgain) {
      EXPECT_EQ(RaiseWord(2), VI_SUCCESS);
    }
  };
  ASSERT_EQ(Install(low), VI_SUCCESS);
  ASSERT_EQ(Install(top), VI_SUCCESS);

  int closes = TestPassport::CloseCalls();
  ASSERT_EQ(RaiseWord(1), VI_SUCCESS);
  // top was installed last and is called first; low never sees the event, since its node was freed
  // before low's turn.
  EXPECT_EQ(Handlers(), (Calls{2}));
  EXPECT_EQ(TestPassport::CloseCalls(), closes + 1);  // not deleted a second time
  EXPECT_EQ(HandlerTable()->usedCount, 0);

  // The event raised from inside reuses the node: it must neither get the
  // rest of the first event's handlers nor be deleted in its place.
  calls.clear();
  // The action captured the flag by reference, so the handler already installed behaves
  // differently from here on.
  raiseAgain = true;
  closes = TestPassport::CloseCalls();
  ASSERT_EQ(RaiseWord(1), VI_SUCCESS);
  // top gets event 1, closes it and raises 2 into the same node. The chain of 1 ends there, then 2
  // goes to top and to low: words 1, 2, 2 from handlers 2, 2, 1.
  EXPECT_EQ(Words(), (WordList{1, 2, 2}));
  EXPECT_EQ(Handlers(), (Calls{2, 2, 1}));
  // Equal addresses prove that the node was really reused, so the loop cannot tell the two events
  // apart by the node pointer alone.
  EXPECT_EQ(calls[0].context, calls[1].context);
  // One close comes from the handler's own CloseEvent for event 1, the other from the loop when
  // event 2 is done.
  EXPECT_EQ(TestPassport::CloseCalls(), closes + 2);
  EXPECT_EQ(HandlerTable()->usedCount, 0);
}

TEST_F(Raise, HandlerRemovingHandlers) {
  ASSERT_EQ(passport.Enable(session, kServiceRequest, VI_HNDLR), VI_SUCCESS);
  Recorder *r1 = NewRecorder(1), *r2 = NewRecorder(2), *r3 = NewRecorder(3);
  for (Recorder *x : {r1, r2, r3}) ASSERT_EQ(Install(x), VI_SUCCESS);
  // The newest removes itself: the others are still called.
  r3->action = [&](ViEvent) { passport.Uninstall(session, kServiceRequest, RecordingHandler, r3); };
  ASSERT_EQ(RaiseWord(1), VI_SUCCESS);
  // Removing the handler that is running must not make the loop lose its place: 2 and 1 still
  // follow.
  EXPECT_EQ(Handlers(), (Calls{3, 2, 1}));

  // Now 2 is the newest and removes all: nobody else is called.
  calls.clear();
  r2->action = [&](ViEvent) {
    passport.Uninstall(session, kServiceRequest, RecordingHandler, r1);
    passport.Uninstall(session, kServiceRequest, RecordingHandler, r2);
  };
  ASSERT_EQ(RaiseWord(2), VI_SUCCESS);
  // Handler 3 left the chain during the first raise, so 2 comes first now, and 1 is removed before
  // its turn.
  EXPECT_EQ(Handlers(), (Calls{2}));
  EXPECT_EQ(session->handlerCount[0], 0);
  // The event is freed even though no handler is left by the time the call returns.
  EXPECT_EQ(HandlerTable()->usedCount, 0);
}

TEST_F(Raise, HandlerDisablingTheMechanismFreesTheTable) {
  ASSERT_EQ(passport.Enable(session, kServiceRequest, VI_HNDLR), VI_SUCCESS);
  Recorder *low = NewRecorder(1), *top = NewRecorder(2);
  top->action = [&](ViEvent) { EXPECT_EQ(passport.Disable(session, kServiceRequest, VI_HNDLR), VI_SUCCESS); };
  ASSERT_EQ(Install(low), VI_SUCCESS);
  ASSERT_EQ(Install(top), VI_SUCCESS);
  // The raise still succeeds although the handler took away the table that holds the event being
  // delivered.
  EXPECT_EQ(RaiseWord(1), VI_SUCCESS);
  EXPECT_EQ(Handlers(), (Calls{2}));
  // With the table gone, the context recorded in calls no longer points to a live node, so unlike
  // the other tests this one does not look at the node's state.
  EXPECT_EQ(HandlerTable(), nullptr);
  EXPECT_EQ(session->dispatch[0].busy, 0u);
}

TEST_F(Raise, HandlerClosingItsSession) {
  ASSERT_EQ(passport.Enable(session, kServiceRequest, VI_HNDLR), VI_SUCCESS);
  Recorder *low = NewRecorder(1), *top = NewRecorder(2);
  top->action = [&](ViEvent) { EXPECT_EQ(passport.Close(session), VI_SUCCESS); };
  ASSERT_EQ(Install(low), VI_SUCCESS);
  ASSERT_EQ(Install(top), VI_SUCCESS);
  // The handle is taken before the raise because the session is gone afterwards; it serves only
  // for the lookup below.
  const ViSession vi = ViSession(session);
  // The close inside the handler succeeds, yet the raise around it reports the lost session, which
  // tells the caller not to touch the pointer again.
  EXPECT_EQ(RaiseWord(1), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(Handlers(), (Calls{2}));
  EXPECT_EQ(kxvisaValidateIoSession(vi, 0), nullptr);
  // Keeps TearDown from looking up or closing the old address.
  session = nullptr;
}

TEST_F(Raise, NestedHandlerClosingTheSession) {
  // A trigger handler raises a service request whose handler closes the
  // session: both raises report the session gone, in both loops.
  ASSERT_EQ(passport.Enable(session, kServiceRequest, VI_HNDLR), VI_SUCCESS);
  ASSERT_EQ(passport.Enable(session, kTrigger, VI_HNDLR), VI_SUCCESS);
  Recorder *outer = NewRecorder(1), *inner = NewRecorder(2), *after = NewRecorder(3);
  ViStatus innerRaise = VI_SUCCESS;
  outer->action = [&](ViEvent) { innerRaise = RaiseWord(2, kServiceRequest); };
  inner->action = [&](ViEvent) { passport.Close(session); };
  ASSERT_EQ(passport.Install(session, kTrigger, RecordingHandler, after), VI_SUCCESS);
  // outer is installed after the recorder named after, so it is called first. If the outer loop
  // went on once the session was closed, tag 3 would show up in the log.
  ASSERT_EQ(passport.Install(session, kTrigger, RecordingHandler, outer), VI_SUCCESS);
  ASSERT_EQ(Install(inner), VI_SUCCESS);
  const ViSession vi = ViSession(session);
  EXPECT_EQ(RaiseWord(1, kTrigger), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(innerRaise, VI_ERROR_INV_OBJECT);
  EXPECT_EQ(Handlers(), (Calls{1, 2}));
  EXPECT_EQ(kxvisaValidateIoSession(vi, 0), nullptr);
  session = nullptr;
}

TEST_F(Raise, FreeIoSessionOutsideHandlersFreesAtOnce) {
  kxvisaSessionIO *s = passport.Open();
  ASSERT_NE(s, nullptr);
  const ViSession vi = ViSession(s);
  EXPECT_EQ(passport.Close(s), VI_SUCCESS);
  EXPECT_EQ(kxvisaValidateIoSession(vi, 0), nullptr);
  // A null session yields a warning here, not an error.
  EXPECT_EQ(kxvisaFreeIoSession(nullptr), VI_WARN_NULL_OBJECT);
}

TEST_F(Raise, IoCompletionEndsTheGateAdmission) {
  ASSERT_EQ(passport.Support(session, {VI_EVENT_IO_COMPLETION}), VI_SUCCESS);
  struct Case {
    // One case for the queue, one for a suspended handler, one for both tables: the admission has
    // to end whichever way the event is delivered.
    ViUInt16 mech;
  } cases[] = {{VI_QUEUE}, {VI_SUSPEND_HNDLR}, {VI_QUEUE | VI_HNDLR}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mech);
    // Clears what the previous case enabled, so that each runs with its own mechanisms only. With
    // nothing enabled, as on the first pass, Disable still succeeds.
    ASSERT_EQ(passport.Disable(session, VI_EVENT_IO_COMPLETION, VI_QUEUE | VI_HNDLR | VI_SUSPEND_HNDLR), VI_SUCCESS);
    ASSERT_EQ(passport.Enable(session, VI_EVENT_IO_COMPLETION, c.mech), VI_SUCCESS);
    ViUInt16 entered = 0;
    ASSERT_EQ(visaEnterLockOper(ViSession(session), &entered), VI_SUCCESS);
    ASSERT_EQ(entered, 1);
    ASSERT_NE(session->rsrcRecord, nullptr);
    // Also guards the passes against each other: had the previous raise left its use behind, this
    // count would be 2.
    EXPECT_EQ(session->useCount, 1u);
    // Set by hand to the id the event carries below, standing in for an operation that has been
    // started and is now completing.
    session->asyncJobId = 0x04020001;
    EXPECT_EQ(session->opsInProgress, 1u);
    EventWords w;
    w.jobId = 0x04020001;
    ASSERT_EQ(passport.Raise(session, VI_EVENT_IO_COMPLETION, w), VI_SUCCESS);
    EXPECT_EQ(session->opsInProgress, 0u);
    EXPECT_EQ(session->rsrcRecord->opsInProgress, 0u);
    EXPECT_EQ(session->useCount, 0u);  // the admission's use of the session
    EXPECT_EQ(session->asyncJobId, 0u);
  }
  // Other types leave both alone.
  ASSERT_EQ(passport.Enable(session, kServiceRequest, VI_QUEUE), VI_SUCCESS);
  session->asyncJobId = 0x04020002;
  ASSERT_EQ(RaiseWord(1), VI_SUCCESS);
  EXPECT_EQ(session->asyncJobId, 0x04020002u);
}

TEST_F(Raise, RefusedRaises) {
  ASSERT_EQ(passport.Enable(session, kServiceRequest, VI_QUEUE | VI_HNDLR), VI_SUCCESS);
  kxvisaSessionIO *other = passport.Open();
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(passport.Support(other, {kServiceRequest}), VI_SUCCESS);
  ASSERT_EQ(passport.Enable(other, kServiceRequest, VI_QUEUE), VI_SUCCESS);
  kxvisaEventNode *q = nullptr, *h = nullptr, *foreign = nullptr, *unused = nullptr;
  ASSERT_EQ(visaCreateEvent(ViSession(session), kServiceRequest, &q, &h), VI_SUCCESS);
  ASSERT_EQ(visaCreateEvent(ViSession(other), kServiceRequest, &foreign, &unused), VI_SUCCESS);
  // Only one node of the eight in this table is in use, so node 5 is still free.
  kxvisaEventNode *freeNode = KXVISA_EVENT_NODE(QueueTable(), 5);
  ASSERT_EQ(freeNode->state, KXVISA_NODE_FREE);
  kxvisaSessionIO dead{};
  struct Case {
    const char *what;
    kxvisaSessionIO *session;
    kxvisaEventNode *queueNode, *handlerNode;
    ViStatus want;
  } cases[] = {
      {"null session", nullptr, q, h, VI_ERROR_INV_OBJECT},
      {"dead session", &dead, q, h, VI_ERROR_INV_OBJECT},
      {"no nodes", session, nullptr, nullptr, VI_ERROR_INV_PARAMETER},
      {"free node", session, freeNode, h, VI_ERROR_INV_PARAMETER},
      {"other session's node", session, foreign, h, VI_ERROR_INV_PARAMETER},
      {"handler node as queue node of another", session, q, foreign, VI_ERROR_INV_PARAMETER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A refusal must change nothing. In the last case q alone would be valid, so q still being
    // allocated afterwards shows that both nodes are checked before either is raised.
    EXPECT_EQ(visaRaiseEvent(c.session, c.queueNode, c.handlerNode), c.want);
    EXPECT_EQ(q->state, KXVISA_NODE_ALLOCATED);
    EXPECT_EQ(h->state, KXVISA_NODE_ALLOCATED);
    EXPECT_EQ(freeNode->state, KXVISA_NODE_FREE);
    EXPECT_EQ(QueueTable()->raisedCount, 0);
  }
  // A node raises once.
  ASSERT_EQ(visaRaiseEvent(session, q, nullptr), VI_SUCCESS);
  // q is in state raised now, no longer allocated, so it is refused and raisedCount stays at 1.
  EXPECT_EQ(visaRaiseEvent(session, q, nullptr), VI_ERROR_INV_PARAMETER);
  EXPECT_EQ(QueueTable()->raisedCount, 1);
  // A closing session raises nothing.
  session->closing = 1;
  // h was left out of the raise above and is still allocated, so the closing flag is the only
  // reason for this refusal.
  EXPECT_EQ(visaRaiseEvent(session, nullptr, h), VI_ERROR_ALLOC);
  EXPECT_EQ(h->state, KXVISA_NODE_ALLOCATED);
  session->closing = 0;
  EXPECT_EQ(passport.Close(other), VI_SUCCESS);
}

TEST_F(Raise, RefusedCreates) {
  // Both pointers start as a non-null dummy to tell a call that left them alone from one that
  // cleared them.
  kxvisaEventNode *q = reinterpret_cast<kxvisaEventNode *>(1), *h = q;
  kxvisaSessionIO stray{};
  stray.header.tag = KXVISA_OBJECT_TAG;  // tagged, but not in the list
  EXPECT_EQ(visaCreateEvent(0, kServiceRequest, &q, &h), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(visaCreateEvent(ViSession(&stray), kServiceRequest, &q, &h), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(visaCreateEvent(ViSession(session), kServiceRequest, nullptr, &h), VI_ERROR_USER_BUF);
  EXPECT_EQ(visaCreateEvent(ViSession(session), kServiceRequest, &q, nullptr), VI_ERROR_USER_BUF);
  // The session and the output pointers are checked before anything is stored, so the four
  // refusals above left the dummy in place.
  EXPECT_EQ(q, reinterpret_cast<kxvisaEventNode *>(1));
  EXPECT_EQ(visaCreateEvent(ViSession(session), 0x3FFF2077, &q, &h), VI_ERROR_INV_EVENT);
  // An unsupported type is found out only after the outputs were cleared, so from this check on a
  // caller sees null instead of the dummy.
  EXPECT_EQ(q, nullptr);
  // The type is supported here but has no mechanism enabled, which is an error different from that
  // of an unknown type.
  EXPECT_EQ(visaCreateEvent(ViSession(session), kServiceRequest, &q, &h), VI_ERROR_NENABLED);
  ASSERT_EQ(passport.Enable(session, kServiceRequest, VI_QUEUE), VI_SUCCESS);
  session->closing = 1;
  EXPECT_EQ(visaCreateEvent(ViSession(session), kServiceRequest, &q, &h), VI_ERROR_ALLOC);
  session->closing = 0;
  EXPECT_EQ(QueueTable()->usedCount, 0);
}

class SmallTables : public Raise {
 protected:
  // Set in the constructor because SetUp opens the session with this length before the test body
  // runs.
  SmallTables() { queueLength = 3; }
};

TEST_F(SmallTables, FullTablesTakeNothing) {
  ASSERT_EQ(passport.Enable(session, kServiceRequest, VI_QUEUE | VI_SUSPEND_HNDLR), VI_SUCCESS);
  for (ViUInt32 w : {1u, 2u, 3u}) ASSERT_EQ(RaiseWord(w), VI_SUCCESS);
  kxvisaEventNode *q = nullptr, *h = nullptr;
  // Queue table full: no handler node either.
  EXPECT_EQ(visaCreateEvent(ViSession(session), kServiceRequest, &q, &h), VI_ERROR_ALLOC);
  EXPECT_EQ(q, nullptr);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(QueueTable()->overflow, 1);
  // The queue table is tried first and its failure ends the call, so the handler table counts no
  // overflow of its own.
  EXPECT_EQ(HandlerTable()->overflow, 0);
  EXPECT_EQ(HandlerTable()->usedCount, 3);

  // Room in the queue table only: its node is provided, the handler table
  // overflows, and the event can still go to the queue.
  ViEvent context = 0;
  ASSERT_EQ(passport.Wait(session, kServiceRequest, &context), VI_SUCCESS);
  ASSERT_EQ(passport.CloseEvent(session, context), VI_SUCCESS);
  EXPECT_EQ(passport.CloseEvent(session, context), VI_ERROR_INV_CONTEXT);  // already free
  // The error does not mean that nothing was provided: q is valid and must be raised or given up,
  // so callers have to look at the pointers too.
  EXPECT_EQ(visaCreateEvent(ViSession(session), kServiceRequest, &q, &h), VI_ERROR_ALLOC);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(HandlerTable()->overflow, 1);
  EXPECT_EQ(HandlerTable()->usedCount, 3);
  EXPECT_EQ(visaRaiseEvent(session, q, nullptr), VI_SUCCESS);
  // Three events, less the one waited for and closed, plus the one just raised.
  EXPECT_EQ(QueueTable()->usedCount, 3);
}

TEST_F(Raise, ProvidedNodeGoesBackOnlyToItsThread) {
  ASSERT_EQ(passport.Enable(session, kServiceRequest, VI_QUEUE), VI_SUCCESS);
  kxvisaEventNode *mine = nullptr, *again = nullptr, *theirs = nullptr, *unused = nullptr;
  ASSERT_EQ(visaCreateEvent(ViSession(session), kServiceRequest, &mine, &unused), VI_SUCCESS);
  // The same thread asking again gave the first up: it gets the same node.
  ASSERT_EQ(visaCreateEvent(ViSession(session), kServiceRequest, &again, &unused), VI_SUCCESS);
  EXPECT_EQ(again, mine);
  std::thread([&] {
    EXPECT_EQ(visaCreateEvent(ViSession(session), kServiceRequest, &theirs, &unused), VI_SUCCESS);
  }).join();
  ASSERT_NE(theirs, nullptr);
  EXPECT_NE(theirs, mine);
  // One node for each thread: this thread's second request added none, and the other thread was
  // not given the node still being filled here.
  EXPECT_EQ(QueueTable()->usedCount, 2);
  // The node was provided to a thread that has ended; raising it from this one works all the same.
  EXPECT_EQ(visaRaiseEvent(session, theirs, nullptr), VI_SUCCESS);
  EXPECT_EQ(visaRaiseEvent(session, mine, nullptr), VI_SUCCESS);
  // Raising ends the hold on a node. Otherwise the next create on this thread would take back an
  // event already raised.
  EXPECT_FALSE(events::ProvidedToRunningThread(mine));
  EXPECT_FALSE(events::ProvidedToRunningThread(theirs));
}

TEST_F(Raise, DispatchEntriesRefuseBadArguments) {
  ViBoolean flag = VI_FALSE;
  EXPECT_EQ(kxvisaInvokeHandlerLoop(nullptr, 0, &flag), VI_ERROR_INV_OBJECT);
  // KXVISA_MAX_EVENT_TYPES is one past the last valid index.
  EXPECT_EQ(kxvisaInvokeHandlerLoop(session, KXVISA_MAX_EVENT_TYPES, &flag), VI_ERROR_INV_EVENT);
  EXPECT_EQ(kxvisaInvokeHandlerLoop(session, 0, nullptr), VI_ERROR_USER_BUF);
  EXPECT_EQ(session->dispatch[0].busy, 0u);
  // These calls give no status to compare; the check is that they return and leave the session
  // usable.
  kxvisaInvokeHandler(nullptr, 0, nullptr);
  kxvisaInvokeHandler(session, 0, nullptr);
  kxvisaInvokeHandler(session, KXVISA_MAX_EVENT_TYPES, nullptr);
  // A loop with nothing to deliver, with the caller holding the lock by
  // eventLockHeld (no flag needed).
  session->eventLockHeld = 1;
  // The same null flag was refused above, when eventLockHeld was not set.
  EXPECT_EQ(kxvisaInvokeHandlerLoop(session, 0, nullptr), VI_SUCCESS);
  session->eventLockHeld = 0;
}

TEST_F(Raise, InvokeHandlerDirectly) {
  // Suspended, so that the raise leaves the event in the table for the direct call below.
  ASSERT_EQ(passport.Enable(session, kServiceRequest, VI_SUSPEND_HNDLR), VI_SUCCESS);
  ASSERT_EQ(Install(NewRecorder(1)), VI_SUCCESS);
  ASSERT_EQ(Install(NewRecorder(2)), VI_SUCCESS);
  ASSERT_EQ(RaiseWord(5), VI_SUCCESS);
  kxvisaEventNode *node = nullptr;
  {
    EventLockGuard lock(session);
    ASSERT_EQ(kxvisaReadNodeAtStart(HandlerTable(), &node), VI_SUCCESS);
  }
  // Called after the guard has let go of the lock. Unlike the loop, this entry does not look at
  // the mechanism: both handlers run although the type is suspended.
  kxvisaInvokeHandler(session, 0, node);
  EXPECT_EQ(Handlers(), (Calls{2, 1}));
  // Delivered but not freed: deleting the node is up to the loop, so after a direct call the
  // context remains valid.
  EXPECT_EQ(node->state, KXVISA_NODE_DELIVERED);
  EXPECT_EQ(kxvisaValidateEvent(node->selfHandle), node->selfHandle);
  // The thread id stays after the call, so only currentHandler tells whether a handler is running.
  EXPECT_EQ(session->dispatch[0].dispatchThread, visaThreadGetID());
  EXPECT_EQ(session->dispatch[0].currentHandler, nullptr);
}

}  // namespace
}  // namespace kxvisa::test
