// SPDX-License-Identifier: MIT
#include "support/test_passport.h"

#include <atomic>

#include "section/state.h"

namespace kxvisa::test {
namespace {

// Gives the test passport its close function and lock time-out; the close function leaves its
// traces in these process-wide atomics, which nothing here resets, so counts carry over between
// instances.
std::atomic<int> g_closeCalls{0};
std::atomic<ViEvent> g_lastClosed{0};

ViStatus PassportClose(ViEvent context, ViSession, kxvisaVectorTable *) {
  // Two separate atomic steps: a concurrent reader may see the new count with the previous
  // context.
  g_closeCalls.fetch_add(1);
  g_lastClosed.store(context);
  return VI_SUCCESS;
}

ViUInt32 LockTimeout() { return lib::SemTimeout(); }

}  // namespace

int TestPassport::CloseCalls() { return g_closeCalls.load(); }
ViEvent TestPassport::LastClosed() { return g_lastClosed.load(); }

TestPassport::TestPassport()
    : host_(passport::RegisterTable(kName, {.more = {{"viClose", passport::Proc(PassportClose)}}}), 0x7E57,
            "KXT Session Events", LockTimeout) {}

EventLockGuard::EventLockGuard(kxvisaSessionIO *session) : EventLock(session, lib::SemTimeout()) {}

}  // namespace kxvisa::test
