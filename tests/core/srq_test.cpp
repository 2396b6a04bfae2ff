// SPDX-License-Identifier: MIT
// Service requests of a passport's own (the test passport in srq_passport/)
// through the core: the passport is told when the application starts and
// stops wanting them, and they reach a queue and a handler.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/core_fixture.h"

namespace kxvisa::coretest {
namespace {

constexpr const char kSrqResource[] = "TCPIP::kx-srq-test::1::SOCKET";

class SrqTest : public CoreTest {
 protected:
  void SetUp() override {
    // Passports load once per process, at its first resource manager.
    WriteConfig(std::string("[KXVISA-PASSPORTS]\nPassport1=") + KXVISA_CORE_TEST_SRQ_PASSPORT +
                "\nPassport2=libkxvisa_tcpip_socket.so\n");
    CoreTest::SetUp();
    if (viOpen(rm_, kSrqResource, VI_NO_LOCK, 2000, &vi_) != VI_SUCCESS)
      GTEST_SKIP() << "the passports were loaded before this test named its own (run it alone)";
  }
  void TearDown() override {
    WriteConfig("[VISA-CONFIG]\n");
    CoreTest::TearDown();
  }
  void Send(const char *text) {
    ViUInt32 n;
    ASSERT_EQ(viWrite(vi_, reinterpret_cast<ViConstBuf>(text), ViUInt32(strlen(text)), &n), VI_SUCCESS);
  }
  std::string Enabled() {
    Send("ENABLED?");
    char buf[32] = {};
    ViUInt32 n = 0;
    viRead(vi_, reinterpret_cast<ViPBuf>(buf), sizeof buf - 1, &n);
    return std::string(buf, n);
  }
  ViSession vi_ = VI_NULL;
};

TEST_F(SrqTest, ServiceRequestReachesTheQueue) {
  EXPECT_EQ(Enabled(), "0 0\n");
  ASSERT_EQ(viEnableEvent(vi_, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
  EXPECT_EQ(Enabled(), "1 0\n");
  Send("SRQ");
  ViEventType type = 0;
  ViEvent event = 0;
  ASSERT_EQ(viWaitOnEvent(vi_, VI_ALL_ENABLED_EVENTS, 1000, &type, &event), VI_SUCCESS);
  EXPECT_EQ(type, VI_EVENT_SERVICE_REQ);
  ViEventType attrType = 0;
  ViStatus status;
  EXPECT_EQ(viGetAttribute(event, VI_ATTR_EVENT_TYPE, &attrType), VI_SUCCESS);
  EXPECT_EQ(attrType, VI_EVENT_SERVICE_REQ);
  EXPECT_EQ(viGetAttribute(event, VI_ATTR_STATUS, &status), VI_ERROR_NSUP_ATTR);  // I/O completion's only
  EXPECT_EQ(viClose(event), VI_SUCCESS);
  ViUInt16 stb = 0;
  EXPECT_EQ(viReadSTB(vi_, &stb), VI_SUCCESS);
  EXPECT_EQ(stb, 0x40);
  // Adding a mechanism does not start the passport again; the last one off
  // stops it.
  ASSERT_EQ(viInstallHandler(vi_, VI_EVENT_SERVICE_REQ, [](ViSession, ViEventType, ViEvent, ViAddr) { return VI_SUCCESS; },
                             nullptr),
            VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi_, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
  ASSERT_EQ(viDisableEvent(vi_, VI_EVENT_SERVICE_REQ, VI_QUEUE), VI_SUCCESS);
  EXPECT_EQ(Enabled(), "1 0\n");
  ASSERT_EQ(viDisableEvent(vi_, VI_ALL_ENABLED_EVENTS, VI_ALL_MECH), VI_SUCCESS);
  EXPECT_EQ(Enabled(), "1 1\n");
  EXPECT_EQ(viClose(vi_), VI_SUCCESS);
}

// An enable that is refused never starts the passport's source: nothing
// would stop it again.
TEST_F(SrqTest, ARefusedEnableLeavesTheSourceOff) {
  EXPECT_EQ(viEnableEvent(vi_, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_ERROR_HNDLR_NINSTALLED);
  EXPECT_EQ(Enabled(), "0 0\n");
  ASSERT_EQ(viEnableEvent(vi_, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
  EXPECT_EQ(Enabled(), "1 0\n");
  ASSERT_EQ(viDisableEvent(vi_, VI_EVENT_SERVICE_REQ, VI_ALL_MECH), VI_SUCCESS);
  EXPECT_EQ(Enabled(), "1 1\n");
  EXPECT_EQ(viClose(vi_), VI_SUCCESS);
}

struct SrqSeen {
  ViSession vi = 0;
  ViEventType type = 0;
  int calls = 0;
};

TEST_F(SrqTest, ServiceRequestReachesAHandler) {
  SrqSeen seen;
  auto handler = [](ViSession vi, ViEventType type, ViEvent, ViAddr user) {
    auto *s = static_cast<SrqSeen *>(user);
    s->vi = vi;
    s->type = type;
    ++s->calls;
    ViUInt16 stb = 0;
    viReadSTB(vi, &stb);  // I/O on the session from the handler
    return stb == 0x40 ? VI_SUCCESS : VI_ERROR_INV_SETUP;
  };
  ASSERT_EQ(viInstallHandler(vi_, VI_EVENT_SERVICE_REQ, handler, &seen), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi_, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
  Send("SRQ");
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.vi, vi_);
  EXPECT_EQ(seen.type, VI_EVENT_SERVICE_REQ);
  // Not enabled: nothing is delivered.
  ASSERT_EQ(viDisableEvent(vi_, VI_EVENT_SERVICE_REQ, VI_HNDLR), VI_SUCCESS);
  Send("SRQ");
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(viClose(vi_), VI_SUCCESS);
}

}  // namespace
}  // namespace kxvisa::coretest
