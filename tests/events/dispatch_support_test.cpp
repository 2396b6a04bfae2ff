// SPDX-License-Identifier: MIT
// Event support and the read-back of mechanisms and handlers.
#include <gtest/gtest.h>

#include <vector>

#include "dispatch_fixture.h"

namespace kxvisa::test {
namespace {

using Support = DispatchTest;

// Grows a session's list of event types with visaSupportEvents and reads mechanisms and handlers
// back with visaGetEventMech and visaGetEventHandlers. The tests that count types open a session
// of their own, since SetUp has already given the fixture's session two. Outputs are preset to 77
// where it matters whether a refused call stored anything. Types builds a run of n consecutive
// type codes.
std::vector<ViEventType> Types(ViEventType first, unsigned n) {
  std::vector<ViEventType> t;
  for (unsigned i = 0; i < n; ++i) t.push_back(first + i);
  return t;
}

TEST_F(Support, LimitOf31CountsTheRequestNotTheNewTypes) {
  kxvisaSessionIO *s = passport.Open();
  ASSERT_NE(s, nullptr);
  std::vector<ViEventType> all = Types(0x3FFF2000, 31);
  ASSERT_EQ(visaSupportEvents(s, 31, all.data(), nullptr), VI_SUCCESS);
  EXPECT_EQ(s->eventTypeCount, 31);
  // Types are stored in the order requested, so the last of the 31 is at index 30.
  EXPECT_EQ(s->eventTypes[30], 0x3FFF2000u + 30);
  ViEventType more = 0x3FFF3000;
  // 31 present and 1 requested make 32, one over the limit.
  EXPECT_EQ(visaSupportEvents(s, 1, &more, nullptr), VI_ERROR_ALLOC);
  // All present already, but 31 + 31 exceeds the limit.
  EXPECT_EQ(visaSupportEvents(s, 31, all.data(), nullptr), VI_ERROR_ALLOC);
  // An empty request passes even on a full list, as 31 + 0 does not exceed the limit.
  EXPECT_EQ(visaSupportEvents(s, 0, all.data(), nullptr), VI_SUCCESS);
  EXPECT_EQ(s->eventTypeCount, 31);
  EXPECT_EQ(passport.Close(s), VI_SUCCESS);
}

TEST_F(Support, DuplicatesSkippedAndVectorTableKept) {
  kxvisaSessionIO *s = passport.Open();
  ASSERT_NE(s, nullptr);
  const ViEventType types[] = {kTrigger, kServiceRequest, kTrigger};
  ASSERT_EQ(visaSupportEvents(s, 3, types, nullptr), VI_SUCCESS);
  // The second kTrigger is dropped within the same request, not only against types stored earlier.
  EXPECT_EQ(s->eventTypeCount, 2);
  EXPECT_EQ(s->eventVectorTable, nullptr);
  // types[0] is already supported, so no type is added, but the session had no vector table yet
  // and takes this one.
  ASSERT_EQ(visaSupportEvents(s, 1, types, passport.table()), VI_SUCCESS);
  EXPECT_EQ(s->eventTypeCount, 2);
  EXPECT_EQ(s->eventVectorTable, passport.table());

  // A second passport is refused and nothing changes; null keeps the first.
  kxvisaVectorTable *other = nullptr;
  ASSERT_EQ(visaRegisterTable("KXT other passport", 0x00500000, 0, &other), VI_SUCCESS);
  const ViEventType fresh = 0x3FFF2099;
  EXPECT_EQ(visaSupportEvents(s, 1, &fresh, other), VI_ERROR_ALLOC);
  // The table is checked before any type is stored: the refused call did not add fresh.
  EXPECT_EQ(s->eventTypeCount, 2);
  EXPECT_EQ(visaSupportEvents(s, 1, &fresh, passport.table()), VI_SUCCESS);
  EXPECT_EQ(visaSupportEvents(s, 1, &fresh, nullptr), VI_SUCCESS);
  // fresh came in with the matching table; the call with null found it present and added nothing.
  EXPECT_EQ(s->eventTypeCount, 3);
  EXPECT_EQ(s->eventVectorTable, passport.table());
  EXPECT_EQ(passport.Close(s), VI_SUCCESS);
}

TEST_F(Support, RefusedArguments) {
  kxvisaSessionIO dead{};
  const ViEventType t = kTrigger;
  ViEventMech mech = 77;
  ViUInt16 count = 77;
  ViHndlr handlers[2];
  ViAddr users[2];
  EXPECT_EQ(visaSupportEvents(nullptr, 1, &t, nullptr), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(visaSupportEvents(&dead, 1, &t, nullptr), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(visaSupportEvents(session, 1, nullptr, nullptr), VI_ERROR_USER_BUF);
  EXPECT_EQ(visaGetEventMech(nullptr, t, &mech), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(visaGetEventMech(&dead, t, &mech), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(visaGetEventMech(session, t, nullptr), VI_ERROR_USER_BUF);
  EXPECT_EQ(visaGetEventHandlers(&dead, t, 2, &count, handlers, users), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(visaGetEventHandlers(session, t, 2, nullptr, handlers, users), VI_ERROR_USER_BUF);
  EXPECT_EQ(visaGetEventHandlers(session, t, 2, &count, handlers, nullptr), VI_ERROR_USER_BUF);
  // Null arrays are refused here because the capacity is 2; with a capacity of 0 they are allowed,
  // as the count-only call in HandlersReadBackInPositionOrder shows.
  EXPECT_EQ(visaGetEventHandlers(session, t, 2, &count, nullptr, users), VI_ERROR_USER_BUF);
  // Both outputs keep their preset value, so these refusals come before anything is stored.
  EXPECT_EQ(mech, 77);
  EXPECT_EQ(count, 77);
  EXPECT_EQ(session->eventTypeCount, 2);
}

TEST_F(Support, MechanismsReadBack) {
  ViEventMech mech = 77;
  EXPECT_EQ(visaGetEventMech(session, 0x3FFF2077, &mech), VI_ERROR_INV_EVENT);
  // An unsupported type does store 0, unlike the refusals for a bad session.
  EXPECT_EQ(mech, 0);
  EXPECT_EQ(visaGetEventMech(session, VI_ALL_ENABLED_EVENTS, &mech), VI_SUCCESS);
  EXPECT_EQ(mech, 0);
  ASSERT_EQ(passport.Enable(session, kServiceRequest, VI_QUEUE), VI_SUCCESS);
  ASSERT_EQ(passport.Enable(session, kTrigger, VI_HNDLR), VI_SUCCESS);
  EXPECT_EQ(visaGetEventMech(session, kTrigger, &mech), VI_SUCCESS);
  EXPECT_EQ(mech, VI_HNDLR);
  EXPECT_EQ(visaGetEventMech(session, VI_ALL_ENABLED_EVENTS, &mech), VI_SUCCESS);
  // For VI_ALL_ENABLED_EVENTS the mechanisms of all types are combined: VI_QUEUE from one type,
  // VI_HNDLR from the other.
  EXPECT_EQ(mech, VI_QUEUE | VI_HNDLR);
  // Read under the event lock even when the caller says it holds it.
  session->eventLockHeld = 1;
  EXPECT_EQ(visaGetEventMech(session, kServiceRequest, &mech), VI_SUCCESS);
  EXPECT_EQ(mech, VI_QUEUE);
  // Reset so that later calls on the session do not take the lock as held already.
  session->eventLockHeld = 0;
}

TEST_F(Support, HandlersReadBackInPositionOrder) {
  Recorder *a = NewRecorder(1), *b = NewRecorder(2);
  ASSERT_EQ(Install(a), VI_SUCCESS);
  ASSERT_EQ(Install(b), VI_SUCCESS);
  ViUInt16 count = 0;
  ViHndlr handlers[3] = {};
  ViAddr users[3] = {};
  // Count alone.
  EXPECT_EQ(visaGetEventHandlers(session, kServiceRequest, 0, &count, nullptr, nullptr), VI_SUCCESS);
  EXPECT_EQ(count, 2);
  // Too small: refused, the count still stored, nothing copied.
  count = 0;
  // Two handlers do not fit a capacity of 1, and no partial copy is made; the returned count tells
  // the caller what size to come back with.
  EXPECT_EQ(visaGetEventHandlers(session, kServiceRequest, 1, &count, handlers, users), VI_ERROR_ALLOC);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(users[0], nullptr);
  EXPECT_EQ(visaGetEventHandlers(session, kServiceRequest, 3, &count, handlers, users), VI_SUCCESS);
  EXPECT_EQ(handlers[0], &RecordingHandler);
  EXPECT_EQ(users[0], a);
  // Both entries have the same function, so the user handles show the order: oldest first, the
  // reverse of the order in which handlers are called.
  EXPECT_EQ(users[1], b);
  // An unsupported type stores no count.
  count = 77;
  EXPECT_EQ(visaGetEventHandlers(session, 0x3FFF2077, 3, &count, handlers, users), VI_ERROR_INV_EVENT);
  EXPECT_EQ(count, 77);
  // A supported type without handlers is no error: the count becomes 0, replacing the 77 that the
  // unsupported type left alone.
  EXPECT_EQ(visaGetEventHandlers(session, kTrigger, 3, &count, handlers, users), VI_SUCCESS);
  EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace kxvisa::test
