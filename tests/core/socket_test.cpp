// SPDX-License-Identifier: MIT
// The TCPIP SOCKET passport through the core: reads that end on the
// termination character, the count or the time-out, full writes, a peer
// that goes away, viClear, refused connections, attributes, and one
// resource identity for the names of one host.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/core_fixture.h"
#include "kxvisa/platform.h"

namespace kxvisa::coretest {
namespace {

class SocketTest : public CoreTest {
 protected:
  LineServer server_;
};

TEST_F(SocketTest, ReadsEndOnTermCharCountOrTimeout) {
  ViSession vi = Open(server_.Resource());
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 300), VI_SUCCESS);
  struct Case {
    const char *send;   // written before the read
    bool termCharEn;
    ViUInt32 count;
    ViStatus status;
    const char *got;
  } cases[] = {
      {"abc\ndef\n", true, 100, VI_SUCCESS_TERM_CHAR, "abc\n"},
      {nullptr, true, 100, VI_SUCCESS_TERM_CHAR, "def\n"},  // what the last read left
      {"abcdef\n", true, 3, VI_SUCCESS_MAX_CNT, "abc"},
      {nullptr, true, 3, VI_SUCCESS_MAX_CNT, "def"},
      {nullptr, true, 3, VI_SUCCESS_TERM_CHAR, "\n"},
      {"ab\ncd\n", false, 6, VI_SUCCESS_MAX_CNT, "ab\ncd\n"},
      {"SEND 5\n", false, 10, VI_ERROR_TMO, "xxxxx"},  // the time-out counts what came
      {"SEND 3\n", true, 10, VI_ERROR_TMO, "xxx"},
      {"QUIET\n", true, 10, VI_ERROR_TMO, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.got);
    if (c.send) Write(vi, c.send);
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, c.termCharEn), VI_SUCCESS);
    std::string got;
    ViUInt32 start = visaGetTickCount();
    EXPECT_EQ(Read(vi, c.count, &got), c.status);
    EXPECT_EQ(got, c.got);
    if (c.status == VI_ERROR_TMO) {
      EXPECT_GE(visaGetTickCount() - start, 250u);
    }
  }
  // Another termination character.
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR, ';'), VI_SUCCESS);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
  Write(vi, "a;b\n");
  std::string got;
  EXPECT_EQ(Read(vi, 10, &got), VI_SUCCESS_TERM_CHAR);
  EXPECT_EQ(got, "a;");
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(SocketTest, LargeTransfersGoWhole) {
  ViSession vi = Open(server_.Resource());
  std::string big(3 * 1024 * 1024, 'q');
  Write(vi, big + "\n");
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
  std::string got;
  EXPECT_EQ(Read(vi, ViUInt32(big.size() + 10), &got), VI_SUCCESS_TERM_CHAR);
  EXPECT_EQ(got, big + "\n");
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(SocketTest, ClearDiscardsInputAlreadyReceived) {
  ViSession vi = Open(server_.Resource());
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
  Write(vi, "one\ntwo\n");
  std::string got;
  ASSERT_EQ(Read(vi, 100, &got), VI_SUCCESS_TERM_CHAR);  // "two" now waits in the buffer
  visaSleep(50);
  EXPECT_EQ(viClear(vi), VI_SUCCESS);
  EXPECT_EQ(Query(vi, "three"), "three\n");
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(SocketTest, PeerThatClosedGivesConnectionLost) {
  ViSession vi = Open(server_.Resource());
  Write(vi, "last\nCLOSE\n");
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
  std::string got;
  EXPECT_EQ(Read(vi, 100, &got), VI_SUCCESS_TERM_CHAR);
  EXPECT_EQ(got, "last\n");
  EXPECT_EQ(Read(vi, 100, &got), VI_ERROR_CONN_LOST);
  // Writes into a closed connection fail too (the first may still go out).
  ViStatus status = VI_SUCCESS;
  for (int i = 0; i < 50 && status == VI_SUCCESS; ++i) {
    ViUInt32 n;
    status = viWrite(vi, reinterpret_cast<ViConstBuf>("x\n"), 2, &n);
    visaSleep(5);
  }
  EXPECT_EQ(status, VI_ERROR_CONN_LOST);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(SocketTest, CloseEndsAReadWaitingInAnotherThread) {
  ViSession vi = Open(server_.Resource());
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE), VI_SUCCESS);
  std::atomic<ViStatus> readStatus{VI_SUCCESS};
  std::thread reader([&] {
    char buf[16];
    ViUInt32 n;
    readStatus.store(viRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &n));
  });
  visaSleep(100);  // the reader now waits for input that never comes
  ViUInt32 start = visaGetTickCount();
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
  reader.join();
  EXPECT_LT(visaGetTickCount() - start, 1000u);
  // Cut short inside the passport; or, on a machine so loaded that the
  // reader only starts after the close, refused at once.
  ViStatus status = readStatus.load();
  EXPECT_TRUE(status == VI_ERROR_CONN_LOST || status == VI_ERROR_INV_OBJECT) << status;
}

TEST_F(SocketTest, RefusedConnectionFailsOpenAtOnce) {
  ViSession vi = VI_NULL;
  std::string name = "TCPIP::127.0.0.1::" + std::to_string(UnusedPort()) + "::SOCKET";
  ViUInt32 start = visaGetTickCount();
  EXPECT_EQ(viOpen(rm_, name.c_str(), VI_NO_LOCK, 2000, &vi), VI_ERROR_RSRC_NFOUND);
  EXPECT_LT(visaGetTickCount() - start, 1000u);
  EXPECT_EQ(viOpen(rm_, "TCPIP::127.0.0.1::0::SOCKET", VI_NO_LOCK, 2000, &vi), VI_ERROR_INV_RSRC_NAME);
  EXPECT_EQ(viOpen(rm_, "GPIB::1::INSTR", VI_NO_LOCK, 2000, &vi), VI_ERROR_RSRC_NFOUND);  // no passport
  EXPECT_EQ(viOpen(rm_, server_.Resource().c_str(), 8, 2000, &vi), VI_ERROR_INV_ACC_MODE);
}

TEST_F(SocketTest, Attributes) {
  ViSession vi = Open(server_.Resource("localhost"));
  char text[256];
  ViUInt16 u16 = 0;
  ViBoolean b = 9;
  ViUInt32 u32 = 0;
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_ADDR, text), VI_SUCCESS);
  EXPECT_STREQ(text, "127.0.0.1");
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_HOSTNAME, text), VI_SUCCESS);
  EXPECT_STREQ(text, "localhost");
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_PORT, &u16), VI_SUCCESS);
  EXPECT_EQ(u16, server_.port());
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_NODELAY, &b), VI_SUCCESS);
  EXPECT_EQ(b, VI_TRUE);
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_KEEPALIVE, &b), VI_SUCCESS);
  EXPECT_EQ(b, VI_FALSE);
  EXPECT_EQ(viSetAttribute(vi, VI_ATTR_TCPIP_KEEPALIVE, VI_TRUE), VI_SUCCESS);
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TCPIP_KEEPALIVE, &b), VI_SUCCESS);
  EXPECT_EQ(b, VI_TRUE);
  EXPECT_EQ(viSetAttribute(vi, VI_ATTR_TCPIP_NODELAY, 7), VI_ERROR_NSUP_ATTR_STATE);
  EXPECT_EQ(viSetAttribute(vi, VI_ATTR_TCPIP_PORT, 1), VI_ERROR_ATTR_READONLY);
  // The core's own attributes of the session.
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_CLASS, text), VI_SUCCESS);
  EXPECT_STREQ(text, "SOCKET");
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_INTF_TYPE, &u16), VI_SUCCESS);
  EXPECT_EQ(u16, VI_INTF_TCPIP);
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TMO_VALUE, &u32), VI_SUCCESS);
  EXPECT_EQ(u32, 2000u);
  // The time-out reads back as used: an immediate one waits the 1 ms a
  // network reply needs at least; the others as set.
  for (ViUInt32 set : {ViUInt32(VI_TMO_IMMEDIATE), 1u, 10u, ViUInt32(VI_TMO_INFINITE)}) {
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, set), VI_SUCCESS);
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TMO_VALUE, &u32), VI_SUCCESS);
    EXPECT_EQ(u32, set == VI_TMO_IMMEDIATE ? 1u : set) << set;
  }
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000), VI_SUCCESS);
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_LOCK_STATE, &u32), VI_SUCCESS);
  EXPECT_EQ(u32, VI_NO_LOCK);
  EXPECT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR, 0x100), VI_ERROR_NSUP_ATTR_STATE);
  EXPECT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, 2), VI_ERROR_NSUP_ATTR_STATE);
  EXPECT_EQ(viSetAttribute(vi, VI_ATTR_RSRC_NAME, 0), VI_ERROR_ATTR_READONLY);
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_GPIB_PRIMARY_ADDR, &u16), VI_ERROR_NSUP_ATTR);
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TMO_VALUE, nullptr), VI_ERROR_USER_BUF);
  EXPECT_EQ(viGetAttribute(rm_, VI_ATTR_RSRC_MANF_NAME, text), VI_SUCCESS);
  EXPECT_STREQ(text, "KX-VISA");
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(SocketTest, LocalhostAndLoopbackAddressAreOneResource) {
  // An open time-out of 0 still leaves the time to resolve and connect.
  ViSession a = VI_NULL;
  ASSERT_EQ(viOpen(rm_, server_.Resource("localhost").c_str(), VI_NO_LOCK, VI_TMO_IMMEDIATE, &a), VI_SUCCESS);
  ViSession b = Open(server_.Resource("127.0.0.1"));
  ASSERT_EQ(viLock(a, VI_EXCLUSIVE_LOCK, 0, VI_NULL, VI_NULL), VI_SUCCESS);
  ViUInt32 state = 0, n = 0;
  EXPECT_EQ(viGetAttribute(b, VI_ATTR_RSRC_LOCK_STATE, &state), VI_SUCCESS);
  EXPECT_EQ(state, VI_EXCLUSIVE_LOCK);
  EXPECT_EQ(viWrite(b, reinterpret_cast<ViConstBuf>("x\n"), 2, &n), VI_ERROR_RSRC_LOCKED);
  EXPECT_EQ(Query(a, "mine"), "mine\n");
  EXPECT_EQ(viUnlock(a), VI_SUCCESS);
  EXPECT_EQ(Query(b, "yours"), "yours\n");
  EXPECT_EQ(viClose(a), VI_SUCCESS);
  EXPECT_EQ(viClose(b), VI_SUCCESS);
}

TEST_F(SocketTest, StatusByteAndProtocol4882Commands) {
  ViSession vi = Open(server_.Resource());
  // The status byte is the 488.2 query in either protocol: a raw socket has
  // no other; a trigger and the clear's "*CLS" need the 488.2 protocol set.
  ViUInt16 stb = 0;
  EXPECT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
  EXPECT_EQ(stb, 66);
  EXPECT_EQ(viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), VI_ERROR_NSUP_OPER);
  ASSERT_EQ(viSetAttribute(vi, VI_ATTR_IO_PROT, VI_PROT_4882_STRS), VI_SUCCESS);
  EXPECT_EQ(viAssertTrigger(vi, VI_TRIG_PROT_DEFAULT), VI_SUCCESS);
  EXPECT_EQ(Query(vi, "after"), "*TRG\n");  // the server echoes the trigger command
  std::string rest;
  EXPECT_EQ(Read(vi, 100, &rest), VI_SUCCESS_TERM_CHAR);
  EXPECT_EQ(rest, "after\n");
  EXPECT_EQ(viReadSTB(vi, &stb), VI_SUCCESS);
  EXPECT_EQ(stb, 66);
  // With the 488.2 protocol a clear also sends "*CLS" (echoed back here).
  EXPECT_EQ(viClear(vi), VI_SUCCESS);
  EXPECT_EQ(Read(vi, 100, &rest), VI_SUCCESS_TERM_CHAR);
  EXPECT_EQ(rest, "*CLS\n");
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

}  // namespace
}  // namespace kxvisa::coretest
