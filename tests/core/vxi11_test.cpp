// SPDX-License-Identifier: MIT
// TCPIP INSTR sessions (VXI-11) through the core, against the simulator on
// 127.0.0.1: reads and writes with the session's termination and END
// settings, the status byte, triggers and device clear, attributes,
// service requests as events, an
// exclusive viLock that also takes the device's lock (a process of
// another namespace, as a client on another machine would be, is kept out
// by the device), and a server that goes away.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/core_fixture.h"
#include "kxvisa/platform.h"
#include "sim_process.h"

namespace kxvisa::coretest {
namespace {

using kxvisa::test::SimProcess;

class Vxi11Test : public CoreTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.ok());
    // The simulator's portmapper is on a port of its own: the passport is
    // told where to ask.
    WriteConfig("[KXVISA-VXI11]\nPortmapperPort=" + std::to_string(sim_.portmap_ports().at(0)) + "\n");
    CoreTest::SetUp();
  }
  // A query whose reply ends with END (VI_SUCCESS).
  std::string Ask(ViSession vi, const std::string &text) {
    Write(vi, text);
    std::string got;
    EXPECT_EQ(Read(vi, 1024, &got), VI_SUCCESS);
    return got;
  }
  SimProcess sim_{{"--vxi11", "0", "--portmap", "0"}};
  const std::string rsrc_ = "TCPIP0::127.0.0.1::inst0::INSTR";
};

TEST_F(Vxi11Test, ReadsEndOnEndTermCharOrCount) {
  ViSession vi = Open("TCPIP::127.0.0.1::INSTR");  // the device defaults to inst0
  EXPECT_EQ(Ask(vi, "*IDN?\n"), "KX-VISA,InstSim,SIM0,1.0\n");
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR, ';'), VI_SUCCESS);
  struct Case {
    const char *write;
    bool termCharEn;
    ViUInt32 count;
    ViStatus status;
    const char *got;
  } cases[] = {
      {"RECEIVE\nab;cd\n", false, 0, VI_SUCCESS, nullptr},
      {"SEND\n", true, 100, VI_SUCCESS_TERM_CHAR, "ab;"},
      {nullptr, false, 1, VI_SUCCESS_MAX_CNT, "c"},
      {nullptr, false, 100, VI_SUCCESS, "d\n"},  // END
      {"DATA? 3\n", false, 100, VI_SUCCESS, "ABC\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.write ? c.write : "rest");
    if (c.write) Write(vi, c.write);
    if (!c.got) continue;
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, c.termCharEn), VI_SUCCESS);
    std::string got;
    EXPECT_EQ(Read(vi, c.count, &got), c.status);
    EXPECT_EQ(got, c.got);
  }
  // Without END on writes the device waits for the rest of the message.
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_SEND_END_EN, VI_FALSE), VI_SUCCESS);
  Write(vi, "*IDN");
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_SEND_END_EN, VI_TRUE), VI_SUCCESS);
  Write(vi, "?");
  std::string got;
  EXPECT_EQ(Read(vi, 100, &got), VI_SUCCESS);
  EXPECT_EQ(got, "KX-VISA,InstSim,SIM0,1.0\n");
  // The session's time-out is the device's.
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 200), VI_SUCCESS);
  ViUInt32 start = visaGetTickCount();
  EXPECT_EQ(Read(vi, 100, &got), VI_ERROR_TMO);
  EXPECT_GE(visaGetTickCount() - start, 190u);
  EXPECT_LT(visaGetTickCount() - start, 1200u);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(Vxi11Test, StatusByteTriggerClearAndAttributes) {
  ViSession vi = Open(rsrc_);
  ViUInt16 stb = 0xFFFF;
  EXPECT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
  EXPECT_EQ(stb, 0);
  Write(vi, "SIM:SRQ\n");
  visaSleep(50);
  EXPECT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
  EXPECT_EQ(stb & 0x40, 0x40);
  EXPECT_EQ(viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), VI_SUCCESS);
  EXPECT_EQ(viAssertTrigger(vi, VI_TRIG_PROT_ON), VI_ERROR_INV_PROT);
  EXPECT_EQ(Ask(vi, "SIM:TRIGGERS?\n"), "1\n");
  Write(vi, "*IDN?\n");
  EXPECT_EQ(viClear(vi), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 100), VI_SUCCESS);
  std::string got;
  EXPECT_EQ(Read(vi, 100, &got), VI_ERROR_TMO) << "the clear dropped the reply";
  ViChar text[256] = {};
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_DEVICE_NAME, text), VI_SUCCESS);
  EXPECT_STREQ(text, "inst0");
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_ADDR, text), VI_SUCCESS);
  EXPECT_STREQ(text, "127.0.0.1");
  EXPECT_EQ(viSetAttribute(vi, VI_ATTR_TCPIP_DEVICE_NAME, 0), VI_ERROR_ATTR_READONLY);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

// Modes that assert REN are device_remote, modes that deassert it or go to
// local are device_local; the simulator records the device's state.
TEST_F(Vxi11Test, RemoteLocalControl) {
  ViSession vi = Open(rsrc_);
  EXPECT_EQ(Ask(vi, "SIM:RLSTATE?\n"), "LOCS\n");
  struct Case {
    ViUInt16 mode;
    const char *state;
  } cases[] = {
      {VI_GPIB_REN_ASSERT, "REMS\n"},         {VI_GPIB_REN_DEASSERT, "LOCS\n"},
      {VI_GPIB_REN_ASSERT_ADDRESS, "REMS\n"}, {VI_GPIB_REN_ADDRESS_GTL, "LOCS\n"},
      {VI_GPIB_REN_ASSERT_LLO, "REMS\n"},     {VI_GPIB_REN_DEASSERT_GTL, "LOCS\n"},
      {VI_GPIB_REN_ASSERT_ADDRESS_LLO, "REMS\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(viGpibControlREN(vi, c.mode), VI_SUCCESS);
    EXPECT_EQ(Ask(vi, "SIM:RLSTATE?\n"), c.state);
  }
  EXPECT_EQ(viGpibControlREN(vi, 7), VI_ERROR_INV_MODE);
  EXPECT_EQ(Ask(vi, "SIM:RLSTATE?\n"), "REMS\n");
  // The device's lock, held by another link, keeps the control out.
  ViSession other = Open(rsrc_);
  ASSERT_EQ(viLock(other, VI_EXCLUSIVE_LOCK, 1000, VI_NULL, VI_NULL), VI_SUCCESS);
  EXPECT_EQ(viGpibControlREN(vi, VI_GPIB_REN_DEASSERT), VI_ERROR_RSRC_LOCKED);
  ASSERT_EQ(viUnlock(other), VI_SUCCESS);
  EXPECT_EQ(viGpibControlREN(vi, VI_GPIB_REN_DEASSERT), VI_SUCCESS);
  EXPECT_EQ(Ask(vi, "SIM:RLSTATE?\n"), "LOCS\n");
  EXPECT_EQ(viClose(other), VI_SUCCESS);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(Vxi11Test, ServiceRequestsAreEvents) {
  ViSession vi = Open(rsrc_);
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
  ViEventType type = 0;
  ViEvent event = VI_NULL;
  EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 100, &type, &event), VI_ERROR_TMO);
  // Twice: a request after the first was polled arrives as well.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Write(vi, "SIM:SRQ\n");
    ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 5000, &type, &event), VI_SUCCESS);
    EXPECT_EQ(type, VI_EVENT_SERVICE_REQ);
    EXPECT_EQ(viClose(event), VI_SUCCESS);
    ViUInt16 stb = 0;
    EXPECT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
    EXPECT_EQ(stb & 0x40, 0x40);
  }
  // Once disabled, requests are no longer queued.
  ASSERT_EQ(viDisableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE), VI_SUCCESS);
  Write(vi, "SIM:SRQ\n");
  visaSleep(100);
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
  EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 200, &type, &event), VI_ERROR_TMO);
  // A session closed with requests enabled stops cleanly.
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(Vxi11Test, OpenErrors) {
  ViSession vi = VI_NULL;
  EXPECT_EQ(viOpen(rm_, "TCPIP::127.0.0.1::nosuch::INSTR", VI_NO_LOCK, 2000, &vi), VI_ERROR_RSRC_NFOUND);
  WriteConfig("[KXVISA-VXI11]\nPortmapperPort=" + std::to_string(UnusedPort()) + "\n");
  EXPECT_EQ(viOpen(rm_, rsrc_.c_str(), VI_NO_LOCK, 2000, &vi), VI_ERROR_RSRC_NFOUND);
  // The core channel's port given directly needs no portmapper.
  WriteConfig("[KXVISA-VXI11]\nPortmapperPort=" + std::to_string(UnusedPort()) +
              "\nCorePort=" + std::to_string(sim_.vxi11_ports().at(0)) + "\n");
  ASSERT_EQ(viOpen(rm_, rsrc_.c_str(), VI_NO_LOCK, 2000, &vi), VI_SUCCESS);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(Vxi11Test, ExclusiveLockAlsoLocksTheDevice) {
  ViSession vi = Open(rsrc_);
  // Another namespace stands for another machine: only the device's own
  // lock can keep it out.
  auto peer = [&](const char *text) {
    std::string own = getenv("KXVISA_NAMESPACE") ? getenv("KXVISA_NAMESPACE") : "";
    setenv("KXVISA_NAMESPACE", (own + "other.").c_str(), 1);
    std::string out = RunPeer({"write", rsrc_, text});
    setenv("KXVISA_NAMESPACE", own.c_str(), 1);
    return out;
  };
  EXPECT_EQ(peer("*CLS\n"), "0x00000000\n0x00000000\n");
  ASSERT_EQ(viLock(vi, VI_EXCLUSIVE_LOCK, 1000, VI_NULL, VI_NULL), VI_SUCCESS);
  ASSERT_EQ(viLock(vi, VI_EXCLUSIVE_LOCK, 1000, VI_NULL, VI_NULL), VI_SUCCESS_NESTED_EXCLUSIVE);
  EXPECT_EQ(peer("*CLS\n"), "0x00000000\n0xBFFF000F\n");
  EXPECT_EQ(viUnlock(vi), VI_SUCCESS_NESTED_EXCLUSIVE);
  EXPECT_EQ(peer("*CLS\n"), "0x00000000\n0xBFFF000F\n") << "still locked once";
  EXPECT_EQ(viUnlock(vi), VI_SUCCESS);
  EXPECT_EQ(peer("*CLS\n"), "0x00000000\n0x00000000\n");
  // A shared lock is ours alone: the device has none.
  ViChar key[256] = {};
  ASSERT_EQ(viLock(vi, VI_SHARED_LOCK, 1000, VI_NULL, key), VI_SUCCESS);
  EXPECT_EQ(peer("*CLS\n"), "0x00000000\n0x00000000\n");
  EXPECT_EQ(viUnlock(vi), VI_SUCCESS);
  // Closing a session releases its device lock with the link.
  ASSERT_EQ(viLock(vi, VI_EXCLUSIVE_LOCK, 1000, VI_NULL, VI_NULL), VI_SUCCESS);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
  EXPECT_EQ(peer("*CLS\n"), "0x00000000\n0x00000000\n");
}

TEST_F(Vxi11Test, AServerThatGoesAwayGivesConnectionLost) {
  ViSession vi = Open(rsrc_);
  EXPECT_EQ(Ask(vi, "*IDN?\n"), "KX-VISA,InstSim,SIM0,1.0\n");
  ASSERT_EQ(sim_.Stop(), 0);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 1000), VI_SUCCESS);
  ViUInt32 start = visaGetTickCount();
  std::string got;
  ViUInt32 n = 0;
  ViStatus w = viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &n);
  ViStatus r = w == VI_SUCCESS ? Read(vi, 100, &got) : w;
  EXPECT_EQ(r, VI_ERROR_CONN_LOST);
  EXPECT_LT(visaGetTickCount() - start, 1000u);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

}  // namespace
}  // namespace kxvisa::coretest
