// SPDX-License-Identifier: MIT
// Fixture of the dispatch tests: the library attached, the test passport and
// one open session that supports two event types; handlers that record what
// they were called with.
#ifndef KXVISA_TESTS_EVENTS_DISPATCH_FIXTURE_H
#define KXVISA_TESTS_EVENTS_DISPATCH_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

#include "kxvisa/events.h"
#include "support/library.h"
#include "support/test_passport.h"

namespace kxvisa::test {

constexpr ViEventType kServiceRequest = 0x3FFF200B;
constexpr ViEventType kTrigger = 0xBFFF200A;

// One handler call as a recording handler saw it.
struct Call {
  int handler;  // the user handle's tag
  ViEventType type;
  ViEvent context;
  ViUInt32 word;  // the node's retCountLow: which event it was
};

// A handler's user handle: a tag, what to return, and an optional action run
// inside the call (with the handler's arguments).
struct Recorder {
  int tag = 0;
  ViStatus result = VI_SUCCESS;
  std::function<void(ViEvent)> action;
  std::vector<Call> *log = nullptr;
  std::mutex *logLock = nullptr;
};

inline ViStatus RecordingHandler(ViSession, ViEventType type, ViEvent context, ViAddr user) {
  auto *r = static_cast<Recorder *>(user);
  auto *node = reinterpret_cast<kxvisaEventNode *>(context);
  if (r->log) {
    std::unique_lock<std::mutex> lock;
    if (r->logLock) lock = std::unique_lock<std::mutex>(*r->logLock);
    r->log->push_back(Call{r->tag, type, context, node->retCountLow});
  }
  if (r->action) r->action(context);
  return r->result;
}

class DispatchTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    if (HasFatalFailure()) return;
    session = passport.Open(queueLength);
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(passport.Support(session, {kServiceRequest, kTrigger}), VI_SUCCESS);
  }
  void TearDown() override {
    if (session && kxvisaValidateIoSession(ViSession(session), 0)) passport.Close(session);
    LibraryTest::TearDown();
  }

  // A recorder that logs into calls.
  Recorder *NewRecorder(int tag, ViStatus result = VI_SUCCESS) {
    recorders.push_back(std::make_unique<Recorder>());
    Recorder *r = recorders.back().get();
    r->tag = tag;
    r->result = result;
    r->log = &calls;
    r->logLock = &callsLock;
    return r;
  }
  ViStatus Install(Recorder *r, ViEventType type = kServiceRequest) {
    return passport.Install(session, type, RecordingHandler, r);
  }
  ViStatus RaiseWord(ViUInt32 word, ViEventType type = kServiceRequest) {
    EventWords w;
    w.retCountLow = word;
    return passport.Raise(session, type, w);
  }
  std::vector<ViUInt32> Words() const {
    std::vector<ViUInt32> out;
    for (const Call &c : calls) out.push_back(c.word);
    return out;
  }
  std::vector<int> Handlers() const {
    std::vector<int> out;
    for (const Call &c : calls) out.push_back(c.handler);
    return out;
  }
  kxvisaEventTable *HandlerTable(ViEventType type = kServiceRequest) {
    return session->handlerQueue[TestPassport::IndexOf(session, type)];
  }
  kxvisaEventTable *QueueTable(ViEventType type = kServiceRequest) {
    return session->eventQueue[TestPassport::IndexOf(session, type)];
  }

  ViUInt16 queueLength = 8;
  TestPassport passport;
  kxvisaSessionIO *session = nullptr;
  std::vector<std::unique_ptr<Recorder>> recorders;
  std::vector<Call> calls;
  std::mutex callsLock;
};

}  // namespace kxvisa::test

#endif  // KXVISA_TESTS_EVENTS_DISPATCH_FIXTURE_H
