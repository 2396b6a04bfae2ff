// SPDX-License-Identifier: MIT
// The rest of the API surface: event calls on a session with nothing
// enabled (clients make them before every close), the functions not built
// yet, buffers, and status descriptions.
#include <gtest/gtest.h>

#include <cstring>

#include "core/core_fixture.h"
#include "kxvisa/version.h"

namespace kxvisa::coretest {
namespace {

class ApiTest : public CoreTest {
 protected:
  LineServer server_;
};

TEST_F(ApiTest, EventCallsWithNothingEnabled) {
  ViSession vi = Open(server_.Resource());
  // Clients disable and discard everything before each close.
  EXPECT_EQ(viDisableEvent(vi, VI_ALL_ENABLED_EVENTS, VI_ALL_MECH), VI_SUCCESS);
  EXPECT_EQ(viDiscardEvents(vi, VI_ALL_ENABLED_EVENTS, VI_ALL_MECH), VI_SUCCESS_QUEUE_EMPTY);
  // A SOCKET session has no service requests; I/O completion it has.
  EXPECT_EQ(viDisableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE), VI_ERROR_INV_EVENT);
  EXPECT_EQ(viDiscardEvents(vi, VI_EVENT_IO_COMPLETION, VI_ALL_MECH), VI_SUCCESS_QUEUE_EMPTY);
  EXPECT_EQ(viDisableEvent(vi, VI_EVENT_IO_COMPLETION, VI_QUEUE), VI_SUCCESS_EVENT_DIS);
  EXPECT_EQ(viDisableEvent(vi, VI_ALL_ENABLED_EVENTS, 0), VI_ERROR_INV_MECH);
  EXPECT_EQ(viEnableEvent(vi, VI_EVENT_SERVICE_REQ, VI_QUEUE, VI_NULL), VI_ERROR_INV_EVENT);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(ApiTest, FunctionsNotBuiltRefuse) {
  ViSession vi = Open(server_.Resource());
  char buf[16];
  ViUInt32 n;
  ViUInt8 u8 = 7;
  EXPECT_EQ(viPrintf(vi, "%d", 1), VI_ERROR_NSUP_OPER);
  EXPECT_EQ(viBufRead(vi, reinterpret_cast<ViPBuf>(buf), sizeof buf, &n), VI_ERROR_NSUP_OPER);
  EXPECT_EQ(viIn8(vi, VI_A16_SPACE, 0, &u8), VI_ERROR_NSUP_OPER);
  EXPECT_EQ(viGpibSendIFC(vi), VI_ERROR_NSUP_OPER);
  EXPECT_EQ(viGpibControlREN(vi, VI_GPIB_REN_ASSERT), VI_ERROR_NSUP_OPER);  // a socket has no remote/local control
  viPeek8(vi, nullptr, &u8);
  EXPECT_EQ(u8, 0);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(ApiTest, BuffersAndFlush) {
  ViSession vi = Open(server_.Resource());
  ViUInt32 size = 0;
  EXPECT_EQ(viSetBuf(vi, VI_READ_BUF, 4096), VI_SUCCESS);
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_RD_BUF_SIZE, &size), VI_SUCCESS);
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(viSetBuf(vi, 0, 1), VI_ERROR_INV_MASK);
  EXPECT_EQ(viFlush(vi, VI_WRITE_BUF | VI_READ_BUF_DISCARD), VI_SUCCESS);
  EXPECT_EQ(viFlush(vi, 0x8000), VI_ERROR_INV_MASK);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

// The release the headers state is the one the services library reports
// and the one the core gives as the implementation version, for the
// resource manager and for sessions alike.
TEST_F(ApiTest, VersionsAgreeWithTheHeaders) {
  EXPECT_STREQ(kxvisaVersion(), KXVISA_VERSION);
  EXPECT_EQ(kxvisaVersionNumber(), KXVISA_VERSION_NUMBER);
  char text[32];
  snprintf(text, sizeof text, "%u.%u.%u", KXVISA_VERSION_NUMBER >> 20, (KXVISA_VERSION_NUMBER >> 8) & 0xFFFu,
           KXVISA_VERSION_NUMBER & 0xFFu);
  EXPECT_STREQ(text, KXVISA_VERSION);
  ViSession vi = Open(server_.Resource());
  for (ViSession object : {rm_, vi}) {
    ViUInt32 impl = 0, standard = 0;
    EXPECT_EQ(viGetAttribute(object, VI_ATTR_RSRC_IMPL_VERSION, &impl), VI_SUCCESS);
    EXPECT_EQ(impl, KXVISA_VERSION_NUMBER);
    EXPECT_EQ(viGetAttribute(object, VI_ATTR_RSRC_SPEC_VERSION, &standard), VI_SUCCESS);
    EXPECT_EQ(standard, VI_SPEC_VERSION);
    EXPECT_EQ(viSetAttribute(object, VI_ATTR_RSRC_IMPL_VERSION, 0), VI_ERROR_ATTR_READONLY);
  }
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST(StatusDesc, KnownAndUnknownCodes) {
  struct Case {
    ViStatus status;
    ViStatus result;
    const char *prefix;
  } cases[] = {
      {VI_SUCCESS, VI_SUCCESS, "VI_SUCCESS: "},
      {VI_ERROR_TMO, VI_SUCCESS, "VI_ERROR_TMO: "},
      {VI_ERROR_CONN_LOST, VI_SUCCESS, "VI_ERROR_CONN_LOST: "},
      {VI_SUCCESS_TERM_CHAR, VI_SUCCESS, "VI_SUCCESS_TERM_CHAR: "},
      {ViStatus(0xBFFF7777), VI_WARN_UNKNOWN_STATUS, "Unknown status 0xBFFF7777"},
  };
  for (const Case &c : cases) {
    char text[256] = {};
    EXPECT_EQ(viStatusDesc(VI_NULL, c.status, text), c.result);
    EXPECT_EQ(strncmp(text, c.prefix, strlen(c.prefix)), 0) << text;
  }
}

}  // namespace
}  // namespace kxvisa::coretest

namespace kxvisa::coretest {
namespace {

// Passports come from visaconf.ini when it names them; each process loads
// them once, at its first resource manager, so the peer shows the effect.
TEST_F(ApiTest, PassportsNamedInTheConfiguration) {
  std::string dir = KXVISA_CORE_TEST_LIBRARY;
  dir = dir.substr(0, dir.rfind('/') + 1);
  const std::string write = "write";
  struct Case {
    std::string section;
    const char *want;  // viOpen's status, then viWrite's
  } cases[] = {
      {"Passport1=libkxvisa_no_such_passport.so\n", "0xBFFF0011\n"},
      {"Passport1=libkxvisa_no_such_passport.so\nPassport2=" + dir + "libkxvisa_tcpip_socket.so\n",
       "0x00000000\n0x00000000\n"},
      {"Passport1=libkxvisa_tcpip_socket.so\n", "0x00000000\n0x00000000\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.section);
    WriteConfig("[KXVISA-PASSPORTS]\n" + c.section);
    EXPECT_EQ(RunPeer({write, server_.Resource(), "hello\n"}), c.want);
  }
  WriteConfig("[VISA-CONFIG]\n");
}

}  // namespace
}  // namespace kxvisa::coretest
