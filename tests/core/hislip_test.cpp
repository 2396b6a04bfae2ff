// SPDX-License-Identifier: MIT
// The HiSLIP passport through the core, against the simulator's HiSLIP
// server: reads that end on END, the termination character or the count,
// transfers split at the negotiated size, the status byte, triggers,
// device clear, open errors, attributes, the server's fault modes, a
// server that disappears, and the device lock seen from another namespace
// (as another machine would).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "core/core_fixture.h"
#include "kxvisa/platform.h"
#include "sim_process.h"

namespace kxvisa::coretest {
namespace {

using test::HislipPort;

class HislipTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    sim_ = std::make_unique<test::SimProcess>(std::vector<std::string>{"--hislip", HislipPort(), "--tcp", "0"});
    ASSERT_TRUE(sim_->ok());
    ASSERT_EQ(sim_->hislip_ports().size(), 1u);
  }
  std::string Name(const char *host = "127.0.0.1", const char *sub = "hislip0") const {
    return std::string("TCPIP0::") + host + "::" + sub + "," + std::to_string(sim_->hislip_ports()[0]) + "::INSTR";
  }
  std::unique_ptr<test::SimProcess> sim_;
};

TEST_F(HislipTest, ReadsEndOnEndTermCharOrCount) {
  ViSession vi = Open(Name());
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 300), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR, ';'), VI_SUCCESS);
  struct Case {
    const char *send;  // written before the read
    bool termCharEn;
    ViUInt32 count;
    ViStatus status;
    const char *got;
  } cases[] = {
      {"*IDN?\n", false, 100, VI_SUCCESS, "KX-VISA,InstSim,SIM0,1.0\n"},  // END of the response
      {"*IDN?\n", false, 7, VI_SUCCESS_MAX_CNT, "KX-VISA"},
      {nullptr, false, 100, VI_SUCCESS, ",InstSim,SIM0,1.0\n"},             // the rest, to its END
      {"RECEIVE\n", false, 0, VI_SUCCESS_MAX_CNT, ""},
      {"a;b\n", false, 0, VI_SUCCESS_MAX_CNT, ""},
      {"SEND\n", true, 100, VI_SUCCESS_TERM_CHAR, "a;"},
      {nullptr, true, 100, VI_SUCCESS, "b\n"},                              // the rest, to its END
      {"SIM:DELAY 0\n", false, 10, VI_ERROR_TMO, ""},                       // nothing to read
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.got);
    if (c.send) Write(vi, c.send);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, c.termCharEn), VI_SUCCESS);
    if (c.count == 0) continue;
    std::string got;
    EXPECT_EQ(Read(vi, c.count, &got), c.status);
    EXPECT_EQ(got, c.got);
  }
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(HislipTest, TransfersSplitAtTheNegotiatedSizes) {
  ViSession vi = Open(Name());
  ViUInt32 kb = 0;
  ASSERT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB, &kb), VI_SUCCESS);
  EXPECT_EQ(kb, 1024u);
  // Replies come in messages of at most 1 KiB now, and are read whole.
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB, 1), VI_SUCCESS);
  Write(vi, "DATA? 100000\n");
  std::string got;
  EXPECT_EQ(Read(vi, 200000, &got), VI_SUCCESS);
  ASSERT_EQ(got.size(), 100001u);
  EXPECT_EQ(got.substr(0, 3), "ABC");
  // Writes larger than the server's 1 MiB go as several Data messages.
  std::string big(3 * 1024 * 1024 + 5, 'q');
  big.back() = '\n';
  Write(vi, "RECEIVE\n");
  Write(vi, big);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB, 1024), VI_SUCCESS);
  Write(vi, "SEND\n");
  std::string back;
  EXPECT_EQ(Read(vi, ViUInt32(big.size() + 10), &back), VI_SUCCESS);
  EXPECT_TRUE(back == big) << back.size();
  // Without END a message is not finished: the instrument sees it once the
  // DataEnd that follows arrives.
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_SEND_END_EN, VI_FALSE), VI_SUCCESS);
  Write(vi, "*ID");
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_SEND_END_EN, VI_TRUE), VI_SUCCESS);
  EXPECT_EQ(Query(vi, "N?"), "KX-VISA,InstSim,SIM0,1.0\n");
  for (ViUInt32 bad : {0u, (1u << 20) + 1}) EXPECT_EQ(viSetAttribute(vi, VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB, bad), VI_ERROR_NSUP_ATTR_STATE);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(HislipTest, StatusByteTriggerAndClear) {
  ViSession vi = Open(Name());
  ViUInt16 stb = 0xFF;
  ASSERT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
  EXPECT_EQ(stb, 0);
  Write(vi, "SIM:SRQ\n");
  for (int i = 0; i < 100 && !(stb & 0x40); ++i) {
    ASSERT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
    visaSleep(5);
  }
  EXPECT_EQ(stb & 0x40, 0x40);
  ASSERT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
  EXPECT_EQ(stb & 0x40, 0);  // the poll took the request
  // A response not yet sent shows as message available.
  Write(vi, "SIM:DELAY 300\n");
  Write(vi, "*IDN?\n");
  ASSERT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
  EXPECT_EQ(stb & 0x10, 0x10);
  // The clear drops it: the next read has nothing, a new query works.
  ASSERT_EQ(viClear(vi), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 500), VI_SUCCESS);
  std::string got;
  EXPECT_EQ(Read(vi, 100, &got), VI_ERROR_TMO);
  Write(vi, "SIM:DELAY 0\n");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), VI_SUCCESS);
  EXPECT_EQ(viAssertTrigger(vi, VI_TRIG_PROT_ON), VI_ERROR_INV_PROT);
  EXPECT_EQ(Query(vi, "SIM:TRIGGERS?"), "3\n");
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

// Each mode is the control code of AsyncRemoteLocalControl: the
// instrument's remote/local state and REN after each one, in sequence.
TEST_F(HislipTest, RemoteLocalControl) {
  ViSession vi = Open(Name());
  EXPECT_EQ(Query(vi, "SIM:RLSTATE?"), "LOCS\n");
  struct Case {
    ViUInt16 mode;
    const char *state;
    const char *ren;
  } cases[] = {
      {VI_GPIB_REN_ASSERT, "LOCS\n", "1\n"},
      {VI_GPIB_REN_ASSERT_ADDRESS, "REMS\n", "1\n"},
      {VI_GPIB_REN_ADDRESS_GTL, "LOCS\n", "1\n"},
      {VI_GPIB_REN_ASSERT_LLO, "LWLS\n", "1\n"},
      {VI_GPIB_REN_ASSERT_ADDRESS, "RWLS\n", "1\n"},
      {VI_GPIB_REN_DEASSERT, "LOCS\n", "0\n"},
      {VI_GPIB_REN_ASSERT_ADDRESS_LLO, "RWLS\n", "1\n"},
      {VI_GPIB_REN_DEASSERT_GTL, "LOCS\n", "0\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(viGpibControlREN(vi, c.mode), VI_SUCCESS);
    EXPECT_EQ(Query(vi, "SIM:RLSTATE?"), c.state);
    EXPECT_EQ(Query(vi, "SIM:REN?"), c.ren);
  }
  // An unknown mode never reaches the wire; the channel stays in step.
  EXPECT_EQ(viGpibControlREN(vi, 7), VI_ERROR_INV_MODE);
  EXPECT_EQ(viGpibControlREN(vi, VI_GPIB_REN_ASSERT_ADDRESS), VI_SUCCESS);
  EXPECT_EQ(Query(vi, "SIM:RLSTATE?"), "REMS\n");
  // Another session's exclusive lock keeps the control out.
  ViSession other = Open(Name());
  ASSERT_EQ(viLock(other, VI_EXCLUSIVE_LOCK, 0, VI_NULL, VI_NULL), VI_SUCCESS);
  EXPECT_EQ(viGpibControlREN(vi, VI_GPIB_REN_DEASSERT), VI_ERROR_RSRC_LOCKED);
  EXPECT_EQ(viClose(other), VI_SUCCESS);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(HislipTest, OpenErrors) {
  std::string port = std::to_string(sim_->hislip_ports()[0]);
  std::string unused = std::to_string(UnusedPort());
  std::string plain = std::to_string(sim_->ports()[0]);  // answers no HiSLIP
  struct Case {
    std::string name;
    ViStatus status;
  } cases[] = {
      {"TCPIP::127.0.0.1::hislip0," + unused + "::INSTR", VI_ERROR_RSRC_NFOUND},  // refused
      {"TCPIP::127.0.0.1::hislip1," + port + "::INSTR", VI_ERROR_RSRC_NFOUND},    // no such sub-address
      {"TCPIP::127.0.0.1::hislip0," + plain + "::INSTR", VI_ERROR_TMO},           // never answers
      {"TCPIP::127.0.0.1::hislipX::INSTR", VI_ERROR_INV_RSRC_NAME},
      {"TCPIP::127.0.0.1::hislip0,0::INSTR", VI_ERROR_INV_RSRC_NAME},
      {"TCPIP::127.0.0.1::hislip0,70000::INSTR", VI_ERROR_INV_RSRC_NAME},
      {"TCPIP::127.0.0.1::hislip0,12x::INSTR", VI_ERROR_INV_RSRC_NAME},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ViSession vi = VI_NULL;
    ViUInt32 start = visaGetTickCount();
    EXPECT_EQ(viOpen(rm_, c.name.c_str(), VI_NO_LOCK, 500, &vi), c.status);
    EXPECT_LT(visaGetTickCount() - start, 1500u);
  }
}

TEST_F(HislipTest, Attributes) {
  ViSession vi = Open(Name("localhost"));
  ViBoolean is = VI_FALSE, overlap = VI_TRUE;
  ViVersion version = 0;
  ViChar text[256] = {};
  ViUInt16 port = 0;
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_IS_HISLIP, &is), VI_SUCCESS);
  EXPECT_EQ(is, VI_TRUE);
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_HISLIP_OVERLAP_EN, &overlap), VI_SUCCESS);
  EXPECT_EQ(overlap, VI_FALSE);
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_HISLIP_VERSION, &version), VI_SUCCESS);
  EXPECT_EQ(version, 0x01000000u);
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_ADDR, text), VI_SUCCESS);
  EXPECT_STREQ(text, "127.0.0.1");
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_HOSTNAME, text), VI_SUCCESS);
  EXPECT_STREQ(text, "localhost");
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_DEVICE_NAME, text), VI_SUCCESS);
  EXPECT_EQ(std::string(text), "hislip0," + std::to_string(sim_->hislip_ports()[0]));
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_PORT, &port), VI_SUCCESS);
  EXPECT_EQ(port, sim_->hislip_ports()[0]);
  EXPECT_EQ(viSetAttribute(vi, VI_ATTR_TCPIP_HISLIP_OVERLAP_EN, VI_TRUE), VI_ERROR_NSUP_ATTR_STATE);
  EXPECT_EQ(viSetAttribute(vi, VI_ATTR_TCPIP_HISLIP_OVERLAP_EN, VI_FALSE), VI_SUCCESS);
  for (ViAttr ro : {VI_ATTR_TCPIP_IS_HISLIP, VI_ATTR_TCPIP_HISLIP_VERSION, VI_ATTR_TCPIP_PORT})
    EXPECT_EQ(viSetAttribute(vi, ro, 1), VI_ERROR_ATTR_READONLY);
  EXPECT_EQ(viSetAttribute(vi, VI_ATTR_TCPIP_KEEPALIVE, VI_TRUE), VI_SUCCESS);
  ViBoolean keep = VI_FALSE;
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_KEEPALIVE, &keep), VI_SUCCESS);
  EXPECT_EQ(keep, VI_TRUE);
  // localhost and 127.0.0.1 are one resource: an exclusive lock of one
  // keeps the other out at the core's gate.
  ViSession other = Open(Name("127.0.0.1"));
  ASSERT_EQ(viLock(vi, VI_EXCLUSIVE_LOCK, 0, VI_NULL, VI_NULL), VI_SUCCESS);
  ViUInt32 n = 0;
  EXPECT_EQ(viWrite(other, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &n), VI_ERROR_RSRC_LOCKED);
  EXPECT_EQ(viUnlock(vi), VI_SUCCESS);
  EXPECT_EQ(Query(other, "*IDN?"), "KX-VISA,InstSim,SIM0,1.0\n");
  EXPECT_EQ(viClose(other), VI_SUCCESS);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(HislipTest, FaultsGiveClearStatusesWithinTheTimeout) {
  struct Case {
    const char *fault;
    ViStatus read;   // the read after the query
    ViStatus after;  // the next write
  } cases[] = {
      {"DROP", VI_ERROR_CONN_LOST, VI_ERROR_CONN_LOST},
      {"BADLEN", VI_ERROR_IO, VI_ERROR_CONN_LOST},
      {"MUTE", VI_ERROR_TMO, VI_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault);
    ViSession vi = Open(Name());
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 400), VI_SUCCESS);
    Write(vi, std::string("HISLIP:FAULT ") + c.fault + "\n");
    Write(vi, "DATA? 1000\n");
    std::string got;
    ViUInt32 start = visaGetTickCount();
    EXPECT_EQ(Read(vi, 2000, &got), c.read);
    EXPECT_LT(visaGetTickCount() - start, 1000u);
    ViUInt32 n = 0;
    EXPECT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &n), c.after);
    if (c.after == VI_SUCCESS) {
      // A device clear ends the mute.
      ASSERT_EQ(viClear(vi), VI_SUCCESS);
      EXPECT_EQ(Query(vi, "*IDN?"), "KX-VISA,InstSim,SIM0,1.0\n");
    } else {
      ViUInt16 stb = 0;
      EXPECT_EQ(viReadSTB(vi, &stb), VI_ERROR_CONN_LOST);
    }
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
  }
}

TEST_F(HislipTest, ServerThatDisappearsGivesConnectionLost) {
  ViSession vi = Open(Name());
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 5000), VI_SUCCESS);
  Write(vi, "SIM:DELAY 3000\n");
  Write(vi, "*IDN?\n");
  std::thread killer([&] {
    visaSleep(200);
    sim_->Stop(SIGKILL);
  });
  std::string got;
  ViUInt32 start = visaGetTickCount();
  EXPECT_EQ(Read(vi, 100, &got), VI_ERROR_CONN_LOST);
  EXPECT_LT(visaGetTickCount() - start, 2000u);
  killer.join();
  ViUInt16 stb = 0;
  EXPECT_EQ(viReadSTB(vi, &stb), VI_ERROR_CONN_LOST);
  EXPECT_EQ(viClear(vi), VI_ERROR_CONN_LOST);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(HislipTest, CloseEndsAReadWaitingInAnotherThread) {
  ViSession vi = Open(Name());
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE), VI_SUCCESS);
  ViStatus status = VI_SUCCESS;
  std::thread reader([&] {
    std::string got;
    status = Read(vi, 10, &got);
  });
  visaSleep(200);
  ViUInt32 start = visaGetTickCount();
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
  reader.join();
  EXPECT_LT(visaGetTickCount() - start, 1000u);
  EXPECT_TRUE(status == VI_ERROR_CONN_LOST || status == VI_ERROR_INV_OBJECT) << status;
}

ViStatus _VI_FUNCH CountRequest(ViSession, ViEventType type, ViEvent, ViAddr user) {
  if (type == VI_EVENT_SERVICE_REQ) ++*static_cast<std::atomic<int> *>(user);
  return VI_SUCCESS;
}

// A handler that closes its session from the thread that raised the event.
ViStatus _VI_FUNCH CloseFromHandler(ViSession vi, ViEventType, ViEvent, ViAddr user) {
  static_cast<std::atomic<ViStatus> *>(user)->store(viClose(vi));
  return VI_SUCCESS;
}

TEST_F(HislipTest, ServiceRequestsAreEvents) {
  ViSession vi = Open(Name());
  // Requests before the enable are no events.
  Write(vi, "SIM:SRQ\n");
  visaSleep(100);
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_SUCCESS);
  ViEventType type = 0;
  ViEvent event = VI_NULL;
  EXPECT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 200, &type, &event), VI_ERROR_TMO);
  // One request per SENDSLOWSRQ, after its reply.
  Write(vi, "SIM:SRQDELAY 50\n");
  for (int i = 0; i < 2; ++i) {
    Write(vi, "RCVSLOWSRQ\n");
    Write(vi, "slow\n");
    Write(vi, "SENDSLOWSRQ\n");
    ASSERT_EQ(viWaitOnEvent(vi, VI_EVENT_SERVICE_REQ, 2000, &type, &event), VI_SUCCESS);
    EXPECT_EQ(type, VI_EVENT_SERVICE_REQ);
    EXPECT_EQ(viClose(event), VI_SUCCESS);
    std::string got;
    EXPECT_EQ(Read(vi, 100, &got), VI_SUCCESS);
    EXPECT_EQ(got, "slow\n");
    ViUInt16 stb = 0;
    ASSERT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
    EXPECT_EQ(stb & 0x40, 0x40);
  }
  // Handlers run on the passport's thread, and one may close the session.
  std::atomic<int> count{0};
  ASSERT_EQ(viInstallHandler(vi, VI_EVENT_SERVICE_REQ, CountRequest, &count), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
  Write(vi, "SIM:SRQ\n");
  for (int i = 0; i < 200 && count == 0; ++i) visaSleep(10);
  EXPECT_EQ(count, 1);
  ASSERT_EQ(viDisableEvent(vi, VI_EVENT_SERVICE_REQ, VI_ALL_MECH), VI_SUCCESS);
  ASSERT_EQ(viUninstallHandler(vi, VI_EVENT_SERVICE_REQ, CountRequest, &count), VI_SUCCESS);
  std::atomic<ViStatus> closed{1};
  ASSERT_EQ(viInstallHandler(vi, VI_EVENT_SERVICE_REQ, CloseFromHandler, &closed), VI_SUCCESS);
  ASSERT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_HNDLR, VI_NULL), VI_SUCCESS);
  Write(vi, "SIM:SRQ\n");
  for (int i = 0; i < 200 && closed == 1; ++i) visaSleep(10);
  EXPECT_EQ(closed, VI_SUCCESS);
  ViUInt16 stb = 0;
  EXPECT_EQ(viReadSTB(vi, &stb), VI_ERROR_INV_OBJECT);
}

// Another namespace stands for another machine: the core's locks of the
// two never meet, only the device's lock keeps them apart.
TEST_F(HislipTest, DeviceLockKeepsOtherMachinesOut) {
  ViSession vi = Open(Name());
  std::string name = Name();
  auto peer = [&](const char *key) {
    const char *mine = getenv("KXVISA_NAMESPACE");
    std::string saved = mine ? mine : "";
    setenv("KXVISA_NAMESPACE", (saved + "other-machine.").c_str(), 1);
    std::string out = RunPeer({"shared", name, key, "*CLS\n"});
    setenv("KXVISA_NAMESPACE", saved.c_str(), 1);
    std::istringstream lines(out);
    std::string open, lock;
    lines >> open >> lock;
    return open + " " + lock;
  };
  char tmo[16], ok[16];
  snprintf(tmo, sizeof tmo, "0x%08X", unsigned(VI_ERROR_TMO));
  snprintf(ok, sizeof ok, "0x%08X", unsigned(VI_SUCCESS));
  ASSERT_EQ(viLock(vi, VI_EXCLUSIVE_LOCK, 1000, VI_NULL, VI_NULL), VI_SUCCESS);
  ASSERT_EQ(viLock(vi, VI_EXCLUSIVE_LOCK, 1000, VI_NULL, VI_NULL), VI_SUCCESS_NESTED_EXCLUSIVE);
  EXPECT_EQ(peer("k1"), std::string(ok) + " " + tmo);
  ASSERT_EQ(viUnlock(vi), VI_SUCCESS_NESTED_EXCLUSIVE);
  EXPECT_EQ(peer("k1"), std::string(ok) + " " + tmo);  // still held: nested
  ASSERT_EQ(viUnlock(vi), VI_SUCCESS);
  ViChar key[256] = {};
  ASSERT_EQ(viLock(vi, VI_SHARED_LOCK, 1000, "k1", key), VI_SUCCESS);
  EXPECT_EQ(peer("k1"), std::string(ok) + " " + ok);   // joins with the key
  EXPECT_EQ(peer("k2"), std::string(ok) + " " + tmo);  // not with another
  ASSERT_EQ(viUnlock(vi), VI_SUCCESS);
  EXPECT_EQ(peer("k2"), std::string(ok) + " " + ok);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

}  // namespace
}  // namespace kxvisa::coretest
