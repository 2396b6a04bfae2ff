// SPDX-License-Identifier: MIT
// Handles: stale, freed, foreign and wrong-kind handles are refused with
// VI_ERROR_INV_OBJECT by every call, never dereferenced; handles are used
// from several threads while others are closed.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/core_fixture.h"

namespace kxvisa::coretest {
namespace {

class HandleTest : public CoreTest {};

// Every call that takes a session, with that handle.
std::vector<ViStatus> SessionCalls(ViSession vi) {
  char buf[64];
  ViUInt32 n = 0, value = 0;
  ViUInt16 stb = 0;
  ViChar key[256];
  return {viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &n),
          viWrite(vi, reinterpret_cast<ViConstBuf>("x"), 1, &n),
          viGetAttribute(vi, VI_ATTR_TMO_VALUE, &value),
          viSetAttribute(vi, VI_ATTR_TMO_VALUE, 10),
          viClear(vi),
          viFlush(vi, VI_WRITE_BUF),
          viSetBuf(vi, VI_READ_BUF, 100),
          viReadSTB(vi, &stb),
          viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT),
          viLock(vi, VI_SHARED_LOCK, 0, VI_NULL, key),
          viUnlock(vi),
          viDisableEvent(vi, VI_ALL_ENABLED_EVENTS, VI_ALL_MECH),
          viDiscardEvents(vi, VI_ALL_ENABLED_EVENTS, VI_ALL_MECH),
          viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL),
          viClose(vi)};
}

TEST_F(HandleTest, InvalidSessionHandlesAreRefused) {
  LineServer server;
  ViSession closed = Open(server.Resource());
  ASSERT_EQ(viClose(closed), VI_SUCCESS);
  ViFindList list = VI_NULL;
  ViUInt32 count = 0;
  char desc[VI_FIND_BUFLEN];
  WriteConfig("[LAN-INSTRUMENTS]\nResource1=" + server.Resource() + "\n");
  ASSERT_EQ(viFindRsrc(rm_, "?*SOCKET", &list, &count, desc), VI_SUCCESS);
  const ViSession handles[] = {closed, closed ^ 0x00010000u, 0x12345678u, 0xFFFFFFFFu, 0x20000000u, 0x2FFFFFFFu};
  for (ViSession vi : handles) {
    SCOPED_TRACE(vi);
    for (ViStatus status : SessionCalls(vi)) EXPECT_EQ(status, VI_ERROR_INV_OBJECT);
  }
  // Handles of the other kinds are no sessions (viClose and the attribute
  // calls do take them, so only the I/O calls are tried).
  for (ViSession vi : {rm_, ViSession(list)}) {
    char buf[8];
    ViUInt32 n;
    EXPECT_EQ(viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &n), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(viLock(vi, VI_EXCLUSIVE_LOCK, 0, VI_NULL, VI_NULL), VI_ERROR_INV_OBJECT);
  }
  EXPECT_EQ(viFindNext(rm_, desc), VI_ERROR_INV_OBJECT);
  ViSession vi;
  EXPECT_EQ(viOpen(list, server.Resource().c_str(), VI_NO_LOCK, 0, &vi), VI_ERROR_INV_OBJECT);
  // The RM and the list are still fine after all that.
  EXPECT_EQ(viFindNext(list, desc), VI_ERROR_RSRC_NFOUND);
  EXPECT_EQ(viClose(list), VI_SUCCESS);
  EXPECT_EQ(viFindNext(list, desc), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(viClose(list), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(viClose(VI_NULL), VI_WARN_NULL_OBJECT);
  WriteConfig("[VISA-CONFIG]\n");
}

TEST_F(HandleTest, ClosedResourceManagerClosesItsSessions) {
  LineServer server;
  ViSession rm2 = VI_NULL, vi = VI_NULL;
  ASSERT_EQ(viOpenDefaultRM(&rm2), VI_SUCCESS);
  EXPECT_NE(rm2, rm_);
  ASSERT_EQ(viOpen(rm2, server.Resource().c_str(), VI_NO_LOCK, 2000, &vi), VI_SUCCESS);
  EXPECT_EQ(viClose(rm2), VI_SUCCESS);
  ViUInt32 value;
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TMO_VALUE, &value), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(viOpen(rm2, server.Resource().c_str(), VI_NO_LOCK, 2000, &vi), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(viClose(rm2), VI_ERROR_INV_OBJECT);
}

TEST_F(HandleTest, ThreadsUseAndCloseSessionsAtOnce) {
  LineServer server;
  constexpr int kThreads = 6, kRounds = 30;
  std::atomic<ViSession> shared{VI_NULL};
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  // Readers hammer whatever handle is current, stale or not.
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        ViUInt32 value = 0;
        ViStatus s = viGetAttribute(shared.load(), VI_ATTR_TMO_VALUE, &value);
        if (s != VI_SUCCESS && s != VI_ERROR_INV_OBJECT) failures.fetch_add(1);
        if (s == VI_SUCCESS && value != 2000) failures.fetch_add(1);
      }
    });
  for (int i = 0; i < kRounds; ++i) {
    ViSession vi = Open(server.Resource());
    shared.store(vi);
    EXPECT_EQ(Query(vi, "ping"), "ping\n");
    shared.store(vi);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
  }
  stop.store(true);
  for (std::thread &t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kxvisa::coretest
