// SPDX-License-Identifier: MIT
// VXI-11 links against the simulator's server on 127.0.0.1: the
// portmapper look-up, device errors, the device lock between two links,
// service requests on the interrupt channel, and servers that misbehave
// (a reply cut short, a bad length, no reply), which must end in a clear
// status within the time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kxvisa/platform.h"
#include "link.h"
#include "sim_process.h"
#include "visa.h"

namespace kxvisa::vxi11 {
namespace {

using kxvisa::test::SimProcess;

// gtest builds a new fixture for each test, so each test gets a simulator process of its own and
// may stop it or leave it faulty without harm to the next.
class LinkTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the port look-ups with at(0) are not
  // reached when the simulator did not start.
  void SetUp() override { ASSERT_TRUE(sim_.ok()); }
  Link::Where Direct(const char *device = "inst0") {
    Link::Where w;
    w.host = "127.0.0.1";
    w.device = device;
    // With the core port given, the tests that use this do not rest on the portmapper; OpenErrors
    // sets it back to 0 to bring the look-up in.
    w.corePort = uint16_t(sim_.vxi11_ports().at(0));
    return w;
  }
  // Returns void because the ASSERT macros need it. A failure leaves only this helper, and the
  // calling test goes on.
  void Write(Link &link, const std::string &text) {
    ViUInt32 n = 0;
    ASSERT_EQ(link.Write(text.data(), text.size(), true, 2000, &n), VI_SUCCESS);
    ASSERT_EQ(n, text.size());
  }
  // Hands the status back unchecked, since many tests expect an error. A term of -1 asks for no
  // termination character, and out gets just the bytes that arrived, also when the read fails.
  ViStatus Read(Link &link, size_t n, int term, uint32_t timeout, std::string *out) {
    std::string buf(n, '\0');
    ViUInt32 got = 0;
    ViStatus status = link.Read(buf.data(), n, term, timeout, &got);
    out->assign(buf.data(), got);
    return status;
  }
  // Both ports are passed as 0, so tests must ask sim_ for the real numbers and never assume fixed
  // ones.
  SimProcess sim_{{"--vxi11", "0", "--portmap", "0", "--srq-delay", "10"}};
};

TEST_F(LinkTest, PortmapperFindsTheCoreChannel) {
  Link::Where w;
  w.host = "127.0.0.1";
  w.device = "inst0";
  w.portmapper = uint16_t(sim_.portmap_ports().at(0));
  Link link;
  ASSERT_EQ(link.Open(w, 2000), VI_SUCCESS);
  // Open was given no core port, so a match here shows that the number came from the portmapper.
  EXPECT_EQ(link.corePort(), sim_.vxi11_ports().at(0));
  Write(link, "*IDN?\n");
  std::string got;
  EXPECT_EQ(Read(link, 100, -1, 2000, &got), VI_SUCCESS);
  EXPECT_EQ(got, "KX-VISA,InstSim,SIM0,1.0\n");
}

TEST_F(LinkTest, OpenErrors) {
  Link unknown;
  EXPECT_EQ(unknown.Open(Direct("nosuch"), 2000), VI_ERROR_RSRC_NFOUND);
  Link::Where w = Direct();
  w.corePort = 0;
  w.portmapper = uint16_t(sim_.vxi11_ports().at(0));  // no portmapper there
  Link wrong;
  // Only failure is required here; which status it gives is left open.
  EXPECT_NE(wrong.Open(w, 1000), VI_SUCCESS);
}

TEST_F(LinkTest, ReadsEndOnEndTermCharOrCount) {
  Link link;
  ASSERT_EQ(link.Open(Direct(), 2000), VI_SUCCESS);
  // The rows depend on their order, because a null write goes on with the reply of the row before.
  // After SEND the stored "ab;cd\n" is read as "ab;" up to the termination character, "cd" by the
  // count of 2, and "\n" by END.
  struct Case {
    const char *write;  // null: read what is left
    size_t count;
    int term;
    ViStatus status;
    const char *got;
  } cases[] = {
      {"RECEIVE\nab;cd\n", 0, -1, VI_SUCCESS, nullptr},
      {"SEND\n", 100, ';', VI_SUCCESS_TERM_CHAR, "ab;"},
      {nullptr, 2, -1, VI_SUCCESS_MAX_CNT, "cd"},
      {nullptr, 10, -1, VI_SUCCESS, "\n"},
      {"DATA? 5\n", 100, '\n', VI_SUCCESS, "ABCDE\n"},  // END wins over the termination character
      {"DATA? 5\n", 100, 'C', VI_SUCCESS_TERM_CHAR, "ABC"},
      {nullptr, 100, 'C', VI_SUCCESS, "DE\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.write ? c.write : "rest");
    if (c.write) Write(link, c.write);
    // A row without an expected text only sends, so its count, term and status are not used.
    if (!c.got) continue;
    std::string got;
    EXPECT_EQ(Read(link, c.count, c.term, 2000, &got), c.status);
    EXPECT_EQ(got, c.got);
  }
  // A new message while a reply is unread interrupts that query.
  Write(link, "*IDN?\n");
  std::string part;
  // Three bytes leave the rest of the identity unread, which is the state the next write has to
  // interrupt.
  EXPECT_EQ(Read(link, 3, -1, 2000, &part), VI_SUCCESS_MAX_CNT);
  Write(link, "SYST:ERR?\n");
  EXPECT_EQ(Read(link, 100, -1, 2000, &part), VI_SUCCESS);
  EXPECT_EQ(part, "-410,\"Query INTERRUPTED\"\n");
  // Nothing to read: the device's own time-out, in time.
  std::string got;
  uint32_t start = visaGetTickCount();
  EXPECT_EQ(Read(link, 10, -1, 200, &got), VI_ERROR_TMO);
  // The bound ties the client's extra wait to the device's time-out: 200 ms for the device and
  // less than kReplyGrace on top.
  EXPECT_LT(visaGetTickCount() - start, 200 + kReplyGrace);
  // Status byte, trigger and clear.
  ViUInt16 stb = 0xFFFF;
  EXPECT_EQ(link.ReadStb(1000, &stb), VI_SUCCESS);
  EXPECT_EQ(stb, 0);
  EXPECT_EQ(link.Trigger(1000), VI_SUCCESS);
  Write(link, "SIM:TRIGGERS?\n");
  EXPECT_EQ(Read(link, 10, -1, 1000, &got), VI_SUCCESS);
  EXPECT_EQ(got, "1\n");
  Write(link, "*IDN?\n");
  EXPECT_EQ(link.Clear(1000), VI_SUCCESS);
  // The identity reply was pending when Clear ran, so a time-out here shows that it was dropped.
  EXPECT_EQ(Read(link, 100, -1, 100, &got), VI_ERROR_TMO);
  EXPECT_EQ(link.Remote(1000), VI_SUCCESS);
  EXPECT_EQ(link.Local(1000), VI_SUCCESS);
}

TEST_F(LinkTest, LargeWritesGoInPiecesTheDeviceTakes) {
  Link link;
  ASSERT_EQ(link.Open(Direct(), 2000), VI_SUCCESS);
  // The 17 extra bytes keep the length from being a multiple of the limit. With a limit of 1024
  // the message and its newline are 3090 bytes: three full pieces and one of 18.
  std::string big(3 * link.maxRecvSize() + 17, 'q');
  Write(link, "RECEIVE\n");
  Write(link, big + "\n");
  Write(link, "SEND\n");
  std::string got;
  // The count is larger than the message, so the read must end on END and not on the count.
  EXPECT_EQ(Read(link, big.size() + 10, -1, 5000, &got), VI_SUCCESS);
  EXPECT_EQ(got, big + "\n");
}

TEST_F(LinkTest, DeviceLockKeepsOtherLinksOut) {
  Link a;
  // Held by pointer so that the link can be destroyed in mid-test; b must not be used after
  // owned.reset().
  auto owned = std::make_unique<Link>();
  Link &b = *owned;
  ASSERT_EQ(a.Open(Direct(), 2000), VI_SUCCESS);
  ASSERT_EQ(b.Open(Direct(), 2000), VI_SUCCESS);
  // A time-out of 0 does not wait, so the lock has to be free at this moment.
  ASSERT_EQ(a.Lock(0), VI_SUCCESS);
  ViUInt32 n = 0;
  EXPECT_EQ(b.Write("*IDN?\n", 6, true, 1000, &n), VI_ERROR_RSRC_LOCKED);
  uint32_t start = visaGetTickCount();
  EXPECT_EQ(b.Lock(200), VI_ERROR_RSRC_LOCKED);
  // The refusal must come after the wait, not at once; 10 ms are allowed for the coarseness of the
  // tick count.
  EXPECT_GE(visaGetTickCount() - start, 190u);
  EXPECT_EQ(b.Unlock(1000), VI_ERROR_SESN_NLOCKED);
  // A waiting lock is granted when the holder lets go.
  std::thread release([&] {
    // The pause gives b.Lock below time to start waiting before the lock is released.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(a.Unlock(1000), VI_SUCCESS);
  });
  EXPECT_EQ(b.Lock(2000), VI_SUCCESS);
  // The join comes before a is used again, so that two threads do not work on that link at once.
  release.join();
  EXPECT_EQ(a.Write("*IDN?\n", 6, true, 1000, &n), VI_ERROR_RSRC_LOCKED);
  // A link that goes away gives its lock up.
  owned.reset();
  EXPECT_EQ(a.Lock(0), VI_SUCCESS);
}

TEST_F(LinkTest, ServiceRequestsArriveOnTheInterruptChannel) {
  Link link, other;
  ASSERT_EQ(link.Open(Direct(), 2000), VI_SUCCESS);
  ASSERT_EQ(other.Open(Direct(), 2000), VI_SUCCESS);
  std::mutex mu;
  std::condition_variable cv;
  int requests = 0;
  // The callback refers to locals declared after link, which are destroyed before it, so
  // DisableSrq has to run before the test ends.
  ASSERT_EQ(link.EnableSrq([&] {
    std::lock_guard<std::mutex> lock(mu);
    ++requests;
    cv.notify_all();
  }, 2000), VI_SUCCESS);
  auto wait_for = [&](int n) {
    std::unique_lock<std::mutex> lock(mu);
    // Compares the running total, so a request that came before the wait still counts. It gives
    // false after five seconds.
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return requests >= n; });
  };
  Write(link, "SIM:SRQ\n");
  ASSERT_TRUE(wait_for(1));
  ViUInt16 stb = 0;
  EXPECT_EQ(link.ReadStb(1000, &stb), VI_SUCCESS);
  // 0x40 is bit 6 of the status byte, the request for service in IEEE 488.
  EXPECT_EQ(stb & 0x40, 0x40);
  EXPECT_EQ(link.ReadStb(1000, &stb), VI_SUCCESS);
  EXPECT_EQ(stb & 0x40, 0) << "the serial poll clears the request";
  // A request raised through another link of the instrument arrives too.
  Write(other, "RCVSLOWSRQ\n");
  Write(other, "late\n");
  Write(other, "SENDSLOWSRQ\n");
  ASSERT_TRUE(wait_for(2));
  EXPECT_EQ(link.DisableSrq(1000), VI_SUCCESS);
  Write(link, "SIM:SRQ\n");
  // That nothing arrives can only be shown by waiting; the total must then still be 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(requests, 2);
}

TEST_F(LinkTest, MisbehavingServersGiveClearStatusesInTime) {
  struct Case {
    const char *fault;
    ViStatus read;   // the faulty read
    // Shows whether the link outlives the fault. After a bad length it is given up, so the next
    // call finds the connection lost, while a silent server leaves it open and the next call times
    // out again.
    ViStatus after;  // the next call
  } cases[] = {
      {"DROP", VI_ERROR_CONN_LOST, VI_ERROR_CONN_LOST},
      {"BADLEN", VI_ERROR_IO, VI_ERROR_CONN_LOST},
      {"SILENT", VI_ERROR_TMO, VI_ERROR_TMO},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault);
    // Each fault needs a new link, since two of the three end the connection.
    Link link;
    ASSERT_EQ(link.Open(Direct(), 2000), VI_SUCCESS);
    Write(link, std::string("SIM:FAULT ") + c.fault + "\n");
    // Both writes must still succeed; the fault shows only when the reply is read.
    Write(link, "DATA? 64\n");
    std::string got;
    uint32_t start = visaGetTickCount();
    EXPECT_EQ(Read(link, 100, -1, 300, &got), c.read);
    // Allows the time-out of 300 ms, the grace twice and 200 ms for a slow machine.
    EXPECT_LE(visaGetTickCount() - start, 300 + 2 * kReplyGrace + 200);
    ViUInt16 stb;
    start = visaGetTickCount();
    EXPECT_EQ(link.ReadStb(300, &stb), c.after);
    EXPECT_LE(visaGetTickCount() - start, 300 + 2 * kReplyGrace + 200);
  }
}

TEST_F(LinkTest, AServerThatDiesGivesConnectionLost) {
  Link link;
  ASSERT_EQ(link.Open(Direct(), 2000), VI_SUCCESS);
  // The delay is longer than the read's 3000 ms, so no reply can come before the server is
  // stopped.
  Write(link, "SIM:DELAY 5000\n");
  Write(link, "*IDN?\n");
  std::thread kill([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sim_.Stop();
  });
  std::string got;
  uint32_t start = visaGetTickCount();
  EXPECT_EQ(Read(link, 100, -1, 3000, &got), VI_ERROR_CONN_LOST);
  // Well below the read's own time-out, so the status must come from the lost connection and not
  // from waiting to the end.
  EXPECT_LT(visaGetTickCount() - start, 2000u);
  kill.join();
  ViUInt32 n;
  EXPECT_EQ(link.Write("x\n", 2, true, 1000, &n), VI_ERROR_CONN_LOST);
}

}  // namespace
}  // namespace kxvisa::vxi11
