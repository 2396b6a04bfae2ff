// SPDX-License-Identifier: MIT
// The HiSLIP client against the simulator's server, without the core:
// service requests on the asynchronous channel, and the device's locks
// between clients (what keeps other machines out).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "client.h"
#include "sim_process.h"
#include "visa.h"

namespace kxvisa::hislip {
namespace {

using namespace std::chrono_literals;

class HislipClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<test::SimProcess>(std::vector<std::string>{"--hislip", test::HislipPort()});
    ASSERT_TRUE(sim_->ok());
    ASSERT_EQ(sim_->hislip_ports().size(), 1u);
  }
  std::unique_ptr<Client> Connect() {
    auto c = std::make_unique<Client>();
    net::Address a;
    EXPECT_EQ(net::Resolve("127.0.0.1", 1000, &a), VI_SUCCESS);
    EXPECT_EQ(c->Open(a, uint16_t(sim_->hislip_ports()[0]), "hislip0", 2000), VI_SUCCESS);
    return c;
  }
  static void Send(Client &c, const std::string &text) {
    size_t sent = 0;
    ASSERT_EQ(c.Write(text.data(), text.size(), true, 1000, &sent), VI_SUCCESS);
  }
  static std::string Receive(Client &c, uint32_t timeout, ViStatus *status) {
    char buf[256];
    size_t got = 0;
    *status = c.Read(buf, sizeof buf, ReadEnd{false, '\n', timeout}, &got);
    return std::string(buf, got);
  }
  std::unique_ptr<test::SimProcess> sim_;
};

TEST_F(HislipClientTest, HandshakeTellsSessionAndSizes) {
  auto a = Connect();
  auto b = Connect();
  EXPECT_NE(a->sessionId(), b->sessionId());
  EXPECT_EQ(a->serverVersion(), kProtocolVersion);
  EXPECT_EQ(a->serverVendor(), 0x4B58);
  EXPECT_FALSE(a->overlapped());
  EXPECT_EQ(a->serverMaxMessage(), uint64_t(1) << 20);
  EXPECT_EQ(a->SetMaxMessage(100, 1000), VI_ERROR_NSUP_ATTR_STATE);
}

TEST_F(HislipClientTest, ServiceRequestsReachTheSink) {
  auto c = Connect();
  std::atomic<int> calls{0};
  std::atomic<int> stb{0};
  c->SetServiceRequestSink([&](uint8_t s) {
    ++calls;
    stb = s;
  });
  Send(*c, "SIM:SRQ\n");
  for (int i = 0; i < 200 && calls == 0; ++i) {
    ASSERT_EQ(c->PollServiceRequests(), VI_SUCCESS);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(stb & 0x40, 0x40);
  // A request that arrives while another asynchronous request waits for
  // its answer reaches the sink as well.
  Send(*c, "SIM:SRQDELAY 0\nRCVSLOWSRQ\n");
  Send(*c, "x\n");
  Send(*c, "SENDSLOWSRQ\n");
  ViStatus status;
  EXPECT_EQ(Receive(*c, 2000, &status), "x\n");
  uint8_t polled = 0;
  for (int i = 0; i < 200 && calls < 2; ++i) {
    ASSERT_EQ(c->StatusQuery(1000, &polled), VI_SUCCESS);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(calls, 2);
}

TEST_F(HislipClientTest, LocksBetweenClients) {
  auto a = Connect();
  auto b = Connect();
  auto c = Connect();
  struct Step {
    Client *who;
    const char *text;  // "" exclusive; nullptr: release
    ViStatus status;
  } steps[] = {
      {a.get(), "", VI_SUCCESS},             // a exclusive
      {b.get(), "", VI_ERROR_TMO},           // refused within its time-out
      {b.get(), "key", VI_ERROR_TMO},        // a shared lock too
      {a.get(), "", VI_ERROR_RSRC_LOCKED},   // a holds it already
      {a.get(), nullptr, VI_SUCCESS},
      {a.get(), nullptr, VI_ERROR_SESN_NLOCKED},
      {b.get(), "key", VI_SUCCESS},          // b shared "key"
      {c.get(), "key", VI_SUCCESS},          // c joins it
      {a.get(), "other", VI_ERROR_TMO},      // another text does not
      {a.get(), "", VI_ERROR_TMO},           // nor an exclusive lock
      {b.get(), "", VI_SUCCESS},             // a sharer may take it: c is kept out then
      {b.get(), nullptr, VI_SUCCESS},        // the exclusive lock goes first
      {c.get(), nullptr, VI_SUCCESS},
      {b.get(), nullptr, VI_SUCCESS},        // then the shared one
  };
  int n = 0;
  for (const Step &s : steps) {
    SCOPED_TRACE(n++);
    ViStatus status = s.text ? s.who->Lock(s.text, 100, 1000) : s.who->Unlock(1000);
    EXPECT_EQ(status, s.status);
  }
  bool exclusive = true;
  uint32_t holders = 9;
  ASSERT_EQ(a->LockInfo(1000, &exclusive, &holders), VI_SUCCESS);
  EXPECT_FALSE(exclusive);
  EXPECT_EQ(holders, 0u);
}

TEST_F(HislipClientTest, WaitingRequestAndKeptOutIoGoOnWhenTheLockGoes) {
  auto a = Connect();
  auto b = Connect();
  ASSERT_EQ(a->Lock("", 0, 1000), VI_SUCCESS);
  bool exclusive = false;
  uint32_t holders = 0;
  ASSERT_EQ(b->LockInfo(1000, &exclusive, &holders), VI_SUCCESS);
  EXPECT_TRUE(exclusive);
  EXPECT_EQ(holders, 1u);
  // b's query waits unanswered while a holds the lock...
  Send(*b, "*IDN?\n");
  ViStatus status;
  EXPECT_EQ(Receive(*b, 200, &status), "");
  EXPECT_EQ(status, VI_ERROR_TMO);
  // ...and b's lock request waits for a's release.
  std::thread waiter([&] { EXPECT_EQ(b->Lock("", 3000, 1000), VI_SUCCESS); });
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(a->Unlock(1000), VI_SUCCESS);
  waiter.join();
  EXPECT_EQ(Receive(*b, 2000, &status), "KX-VISA,InstSim,SIM0,1.0\n");
  EXPECT_EQ(status, VI_SUCCESS);
  // A client that goes away gives its lock up.
  b.reset();
  EXPECT_EQ(a->Lock("", 2000, 1000), VI_SUCCESS);
}

}  // namespace
}  // namespace kxvisa::hislip
