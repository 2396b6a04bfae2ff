// SPDX-License-Identifier: MIT
// Searches: configured LAN instruments are listed (and stay listed with
// nothing listening), expressions and attribute parts filter them without
// connecting, an edited visaconf.ini shows at the next search, and aliases
// open and parse.
#include <gtest/gtest.h>

#include <set>

#include "core/core_fixture.h"
#include "kxvisa/version.h"

namespace kxvisa::coretest {
namespace {

// Runs searches and alias look-ups against a configuration that each test writes for itself,
// through the resource manager session rm_ of the base fixture. Find turns one search into a set
// of names and checks the find list protocol on the way, so the tests only compare sets and
// statuses. The configuration has to be written before the search or open that relies on it. Only
// the alias test starts a server, because it alone opens a session.
class FindTest : public CoreTest {
 protected:
  void TearDown() override {
    WriteConfig("[VISA-CONFIG]\n");
    CoreTest::TearDown();
  }
  // The names viFindRsrc and viFindNext give; *status gets viFindRsrc's.
  std::set<std::string> Find(const char *expr, ViStatus *status = nullptr) {
    // Stays VI_NULL when the search fails; the early return below then skips viClose and yields an
    // empty set.
    ViFindList list = VI_NULL;
    ViUInt32 count = 0;
    char desc[VI_FIND_BUFLEN];
    std::set<std::string> names;
    ViStatus s = viFindRsrc(rm_, expr, &list, &count, desc);
    if (status) *status = s;
    if (s != VI_SUCCESS) return names;
    names.insert(desc);
    // Starts at 1 because viFindRsrc has already delivered the first name: a count of 3 means two
    // viFindNext calls, and the extra one after the loop must report the end of the list.
    for (ViUInt32 i = 1; i < count; ++i) {
      EXPECT_EQ(viFindNext(list, desc), VI_SUCCESS);
      names.insert(desc);
    }
    EXPECT_EQ(viFindNext(list, desc), VI_ERROR_RSRC_NFOUND);
    EXPECT_EQ(viClose(list), VI_SUCCESS);
    // The set drops duplicates, so a name listed twice makes its size smaller than count and fails
    // here.
    EXPECT_EQ(names.size(), count);
    return names;
  }
};

const char *kConfig =
    "[LAN-INSTRUMENTS]\n"
    "Resource1=TCPIP::127.0.0.1::%u::SOCKET\n"
    "Alias1=echo\n"
    "Resource2=TCPIP0::127.0.0.1::5025::SOCKET\n"
    "Resource3=tcpip1::127.0.0.2::inst1\n"
    "[ALIASES]\n"
    "Alias1=meter\n"
    "Resource1=ASRL/dev/ttyUSB7::INSTR\n";

std::string Config(unsigned port) {
  char text[1024];
  snprintf(text, sizeof text, kConfig, port);
  return text;
}

TEST_F(FindTest, ExpressionsAndAttributeParts) {
  // Nothing listens on these ports: attribute parts are answered from the
  // names alone.
  uint16_t port = UnusedPort();
  WriteConfig(Config(port));
  std::string p = std::to_string(port);
  std::string first = "TCPIP0::127.0.0.1::" + p + "::SOCKET";
  struct Case {
    std::string expr;
    std::set<std::string> want;
  } cases[] = {
      {"TCPIP?*", {first, "TCPIP0::127.0.0.1::5025::SOCKET", "TCPIP1::127.0.0.2::inst1::INSTR"}},
      {"?*SOCKET", {first, "TCPIP0::127.0.0.1::5025::SOCKET"}},
      {"?*INSTR{VI_ATTR_INTF_NUM==1}", {"TCPIP1::127.0.0.2::inst1::INSTR"}},
      {"TCPIP?*{VI_ATTR_TCPIP_PORT==5025}", {"TCPIP0::127.0.0.1::5025::SOCKET"}},
      {"?*SOCKET{VI_ATTR_TCPIP_PORT!=5025 && VI_ATTR_INTF_TYPE==6}", {first}},
      {"TCPIP?*{VI_ATTR_TCPIP_DEVICE_NAME==\"inst1\"}", {"TCPIP1::127.0.0.2::inst1::INSTR"}},
      {"(TCPIP0|TCPIP1)::127.0.0.2?*", {"TCPIP1::127.0.0.2::inst1::INSTR"}},
      {"?*INSTR{VI_ATTR_RSRC_IMPL_VERSION==" + std::to_string(KXVISA_VERSION_NUMBER) + "}",
       {"TCPIP1::127.0.0.2::inst1::INSTR"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expr);
    ViStatus status;
    std::set<std::string> found = Find(c.expr.c_str(), &status);
    EXPECT_EQ(status, VI_SUCCESS);
    // Patterns such as ?*INSTR can also match resources that are not TCPIP, for example serial
    // ports, so only TCPIP names are compared.
    std::set<std::string> tcpip;
    for (const std::string &n : found)
      if (n.rfind("TCPIP", 0) == 0) tcpip.insert(n);
    EXPECT_EQ(tcpip, c.want);
  }
  ViStatus status;
  // A well-formed expression without a match gives VI_ERROR_RSRC_NFOUND, whereas the last two,
  // with a stray space and a missing operand, must give VI_ERROR_INV_EXPR.
  Find("GPIB?*", &status);
  EXPECT_EQ(status, VI_ERROR_RSRC_NFOUND);
  Find("?*SOCKET{VI_ATTR_TCPIP_PORT==1}", &status);
  EXPECT_EQ(status, VI_ERROR_RSRC_NFOUND);
  Find("?* INSTR", &status);
  EXPECT_EQ(status, VI_ERROR_INV_EXPR);
  Find("?*SOCKET{VI_ATTR_TCPIP_PORT==}", &status);
  EXPECT_EQ(status, VI_ERROR_INV_EXPR);
}

TEST_F(FindTest, EditedConfigurationShowsAtTheNextSearch) {
  WriteConfig("[LAN-INSTRUMENTS]\nResource1=TCPIP::127.0.0.1::7001::SOCKET\n");
  EXPECT_EQ(Find("TCPIP?*"), std::set<std::string>{"TCPIP0::127.0.0.1::7001::SOCKET"});
  // The same rm_ stays open across the edits, so a list cached at the first search would still
  // show port 7001.
  WriteConfig("[LAN-INSTRUMENTS]\nResource1=TCPIP::127.0.0.1::7002::SOCKET\n");
  EXPECT_EQ(Find("TCPIP?*"), std::set<std::string>{"TCPIP0::127.0.0.1::7002::SOCKET"});
  WriteConfig("[VISA-CONFIG]\n");
  ViStatus status;
  Find("TCPIP?*", &status);
  EXPECT_EQ(status, VI_ERROR_RSRC_NFOUND);
}

TEST_F(FindTest, AliasesOpenAndParse) {
  LineServer server;
  // The server comes first because its port goes into the configuration.
  WriteConfig(Config(server.port()));
  ViUInt16 type = 0, num = 9;
  ViChar cls[VI_FIND_BUFLEN], expanded[VI_FIND_BUFLEN], alias[VI_FIND_BUFLEN];
  // Alias look-up ignores case, yet the alias comes back as the configuration spells it.
  ASSERT_EQ(viParseRsrcEx(rm_, "ECHO", &type, &num, cls, expanded, alias), VI_SUCCESS);
  EXPECT_EQ(type, VI_INTF_TCPIP);
  EXPECT_STREQ(cls, "SOCKET");
  EXPECT_EQ(expanded, server.Resource());
  EXPECT_STREQ(alias, "echo");
  // The alias is reported for the resource's other spellings too.
  ASSERT_EQ(viParseRsrcEx(rm_, server.Resource().c_str(), &type, &num, cls, expanded, alias), VI_SUCCESS);
  EXPECT_STREQ(alias, "echo");
  // Parsing needs no device behind the name.
  ASSERT_EQ(viParseRsrcEx(rm_, "meter", &type, &num, cls, expanded, alias), VI_SUCCESS);
  EXPECT_STREQ(expanded, "ASRL/dev/ttyUSB7::INSTR");
  EXPECT_STREQ(alias, "meter");
  ViSession vi = Open("echo");
  char name[256];
  // The session reports the resource it opened, not the alias.
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_NAME, name), VI_SUCCESS);
  EXPECT_EQ(name, server.Resource());
  EXPECT_EQ(Query(vi, "*IDN?"), "KX,Echo,0,1\n");
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
  ViUInt16 t, n;
  EXPECT_EQ(viParseRsrc(rm_, "nosuchalias", &t, &n), VI_ERROR_INV_RSRC_NAME);
}

}  // namespace
}  // namespace kxvisa::coretest
