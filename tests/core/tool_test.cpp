// SPDX-License-Identifier: MIT
// kxvisa list and kxvisa query: the tool drives the core library of the
// test's installation and namespace.
#include <gtest/gtest.h>

#include "core/core_fixture.h"

namespace kxvisa::coretest {
namespace {

// Each test writes its own configuration naming server_, then runs the tool as a child process and
// compares its standard output and exit status exactly.
class ToolTest : public CoreTest {
 protected:
  // The configuration is emptied before the base teardown, so the server's resource and alias do
  // not carry over into a later test.
  void TearDown() override {
    WriteConfig("[VISA-CONFIG]\n");
    CoreTest::TearDown();
  }
  LineServer server_;
};

TEST_F(ToolTest, ListShowsWhereResourcesComeFrom) {
  WriteConfig("[LAN-INSTRUMENTS]\nResource1=" + server_.Resource() + "\nAlias1=bench\n");
  int status = -1;
  std::string out = RunProgram({KXVISA_CORE_TEST_TOOL, "list", "--json", "TCPIP?*"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "{\"expression\":\"TCPIP?*\",\"resources\":[{\"name\":\"" + server_.Resource() +
                     "\",\"interface\":\"TCPIP\",\"class\":\"SOCKET\",\"alias\":\"bench\",\"source\":\"configured\"}]}\n");
  // A valid expression that matches no resource exits with 1, a malformed one with 2.
  struct Case {
    const char *expr;
    int status;
  } cases[] = {{"GPIB?*", 1}, {"?* x", 2}};
  for (const Case &c : cases) {
    RunProgram({KXVISA_CORE_TEST_TOOL, "list", c.expr}, &status);
    EXPECT_EQ(status, c.status) << c.expr;
  }
}

TEST_F(ToolTest, QueryPrintsTheReply) {
  WriteConfig("[LAN-INSTRUMENTS]\nResource1=" + server_.Resource() + "\nAlias1=bench\n");
  int status = -1;
  EXPECT_EQ(RunProgram({KXVISA_CORE_TEST_TOOL, "query", "bench", "*IDN?"}, &status), "KX,Echo,0,1\n");
  EXPECT_EQ(status, 0);
  // Nothing listens on this port, so the open fails: no output and status 1. Leaving out the
  // message is a usage error, status 2.
  std::string refused = "TCPIP::127.0.0.1::" + std::to_string(UnusedPort()) + "::SOCKET";
  EXPECT_EQ(RunProgram({KXVISA_CORE_TEST_TOOL, "query", refused, "*IDN?"}, &status), "");
  EXPECT_EQ(status, 1);
  RunProgram({KXVISA_CORE_TEST_TOOL, "query", "bench"}, &status);
  EXPECT_EQ(status, 2);
}

}  // namespace
}  // namespace kxvisa::coretest
