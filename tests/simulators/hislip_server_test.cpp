// SPDX-License-Identifier: MIT
// The simulator's HiSLIP server spoken to byte by byte: what it answers to
// messages out of order, malformed or unknown, which a well-behaved client
// never sends.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "message.h"
#include "sim_process.h"

namespace {

using namespace std::chrono_literals;
namespace hs = kxvisa::hislip;
using kxvisa::test::ConnectLoopback;
using kxvisa::test::ReadFor;
using kxvisa::test::SimProcess;
using kxvisa::test::WriteAll;

// Builds a well-formed message with the shared encoder; tests that need a malformed one alter the
// bytes afterwards or encode a bare header.
std::string Msg(hs::Type type, uint8_t control, uint32_t parameter, std::string_view payload = {}) {
  std::string out;
  hs::Append(out, type, control, parameter, payload);
  return out;
}

// The defaults describe silence, so a test that expects an answer fails on the type when none
// comes.
struct Reply {
  int type = -1;  // -1: nothing came
  uint8_t control = 0;
  uint32_t parameter = 0;
  bool closed = false;  // the server closed the connection after it
};

// Sends bytes and takes the first message that comes back.
Reply Exchange(int fd, const std::string &bytes) {
  Reply r;
  // An empty string sends nothing and only listens, which is how a test watches a channel for
  // being closed.
  if (!bytes.empty() && !WriteAll(fd, bytes)) return r;
  std::string got = ReadFor(fd, 300ms);
  hs::Header h;
  std::string_view payload;
  size_t used = 0;
  // Payloads of up to 1 MiB (1 << 20) are decoded. An incomplete or invalid message leaves type at
  // -1, and whatever follows the first message is dropped.
  if (hs::Decode(got, 1 << 20, &h, &payload, &used) == hs::DecodeStatus::kOk) {
    r.type = h.type;
    r.control = h.control;
    r.parameter = h.parameter;
  }
  // Closed: end of file at once (ReadFor stops at it, or the server closes
  // right after its message).
  pollfd p{fd, POLLIN, 0};
  char c;
  // Readable with zero bytes means end of file. On an open, quiet connection poll times out after
  // 100 ms and closed stays false; MSG_DONTWAIT keeps recv from blocking.
  r.closed = poll(&p, 1, 100) > 0 && recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  return r;
}

// Each test gets a fixture object and so a simulator of its own, which means that no session
// outlives its test.
class HislipServerTest : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, so hislip_ports()[0] is not read from a simulator
  // that did not start.
  void SetUp() override { ASSERT_TRUE(sim_.ok()); }
  int Connect() {
    int fd = ConnectLoopback(sim_.hislip_ports()[0]);
    EXPECT_GE(fd, 0);
    return fd;
  }
  // A synchronous channel after Initialize; *session gets its id.
  int Sync(uint16_t *session) {
    // The caller closes the returned descriptor. The session id is the low 16 bits of the response
    // parameter, and AsyncInitialize needs it to join the second channel to this one.
    int fd = Connect();
    Reply r = Exchange(fd, Msg(hs::Type::kInitialize, 0, 0x0100584B, "hislip0"));
    EXPECT_EQ(r.type, int(hs::Type::kInitializeResponse));
    *session = uint16_t(r.parameter & 0xFFFF);
    return fd;
  }
  SimProcess sim_{{"--hislip", "0"}};
};

TEST_F(HislipServerTest, FirstMessagesOfAConnection) {
  // The bad prologue replaces the first two bytes of a good message. The over-long sub-address is
  // a single byte above the bound. The last row is the only one that keeps the connection, and it
  // shows that the case of the sub-address does not matter.
  struct Case {
    const char *what;
    std::string bytes;
    int type;
    int control;
    bool closed;
  } cases[] = {
      {"bad prologue", "XS" + Msg(hs::Type::kInitialize, 0, 0, "hislip0").substr(2), int(hs::Type::kFatalError),
       int(hs::FatalCode::kBadHeader), true},
      {"data before Initialize", Msg(hs::Type::kDataEnd, 0, 0, "*IDN?\n"), int(hs::Type::kFatalError),
       int(hs::FatalCode::kBadInitSequence), true},
      {"unknown sub-address", Msg(hs::Type::kInitialize, 0, 0x0100584B, "hislip7"), int(hs::Type::kFatalError),
       int(hs::FatalCode::kUnidentified), true},
      {"AsyncInitialize of no session", Msg(hs::Type::kAsyncInitialize, 0, 0xBEEF), int(hs::Type::kFatalError),
       int(hs::FatalCode::kBadInitSequence), true},
      {"Initialize with a sub-address over the bound",
       Msg(hs::Type::kInitialize, 0, 0x0100584B, std::string(hs::kControlPayloadMax + 1, 'h')),
       int(hs::Type::kFatalError), int(hs::FatalCode::kBadHeader), true},
      {"Initialize", Msg(hs::Type::kInitialize, 0, 0x0100584B, "HISLIP0"), int(hs::Type::kInitializeResponse), 0,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new connection for each row, since a fatal error closes the old one and only the first
    // message is under test.
    int fd = Connect();
    Reply r = Exchange(fd, c.bytes);
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.control, c.control);
    EXPECT_EQ(r.closed, c.closed);
    close(fd);
  }
}

TEST_F(HislipServerTest, MessagesOnAnEstablishedSession) {
  uint16_t session = 0;
  int sync = Sync(&session);
  // Data while the asynchronous channel is missing ends the session.
  Reply early = Exchange(sync, Msg(hs::Type::kDataEnd, 0, hs::kFirstMessageId, "*IDN?\n"));
  // Initialize alone is not enough: until the asynchronous channel has joined, data is answered
  // with a fatal error and the connection is closed.
  EXPECT_EQ(early.type, int(hs::Type::kFatalError));
  EXPECT_EQ(early.control, int(hs::FatalCode::kNoChannelPair));
  EXPECT_TRUE(early.closed);
  close(sync);

  // The first session is over, so a new one is opened and session now holds its id.
  sync = Sync(&session);
  int async = Connect();
  // The parameter carries the id from Sync, so the synchronous channel has to be set up first.
  ASSERT_EQ(Exchange(async, Msg(hs::Type::kAsyncInitialize, 0, session)).type, int(hs::Type::kAsyncInitializeResponse));
  // The rows run in order over the same two connections. A mistake that damaged the session would
  // therefore show in the later rows, above all in the last two.
  struct Case {
    const char *what;
    bool onAsync;
    std::string bytes;
    int type;
    int control;
  } cases[] = {
      {"unknown type on sync", false, Msg(hs::Type(200), 0, 0), int(hs::Type::kError), int(hs::ErrorCode::kBadMessageType)},
      {"async message on sync", false, Msg(hs::Type::kAsyncStatusQuery, 0, 0), int(hs::Type::kError),
       int(hs::ErrorCode::kBadMessageType)},
      {"sync message on async", true, Msg(hs::Type::kDataEnd, 0, 0, "x"), int(hs::Type::kError),
       int(hs::ErrorCode::kBadMessageType)},
      {"lock control code 9", true, Msg(hs::Type::kAsyncLock, 9, 0), int(hs::Type::kError),
       int(hs::ErrorCode::kBadControlCode)},
      {"remote/local code 7", true, Msg(hs::Type::kAsyncRemoteLocalControl, 7, 0), int(hs::Type::kError),
       int(hs::ErrorCode::kBadControlCode)},
      {"size not 8 bytes", true, Msg(hs::Type::kAsyncMaximumMessageSize, 0, 0, "1234"), int(hs::Type::kError),
       int(hs::ErrorCode::kUnidentified)},
      {"release unheld lock", true, Msg(hs::Type::kAsyncLock, hs::kLockRelease, 0), int(hs::Type::kAsyncLockResponse),
       hs::kLockError},
      // The session still works after all of them.
      {"query", false, Msg(hs::Type::kDataEnd, 0, hs::kFirstMessageId, "*IDN?\n"), int(hs::Type::kDataEnd), 0},
      {"status", true, Msg(hs::Type::kAsyncStatusQuery, 0, hs::kFirstMessageId), int(hs::Type::kAsyncStatusResponse), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = Exchange(c.onAsync ? async : sync, c.bytes);
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.control, c.control);
    // These are answered with Error or an ordinary response, not FatalError, and the connection
    // must stay open after each of them.
    EXPECT_FALSE(r.closed);
  }
  // A Data payload over the server's maximum ends the session.
  uint8_t header[hs::kHeaderSize];
  // Announces (1 << 20) + 1 = 1048577 bytes but sends only the header, so the server has to refuse
  // on the announced length without waiting for the payload.
  hs::EncodeHeader({uint8_t(hs::Type::kData), 0, 0, (uint64_t(1) << 20) + 1}, header);
  // The length is given explicitly because the header contains zero bytes, which would end a C
  // string early.
  Reply big = Exchange(sync, std::string(reinterpret_cast<char *>(header), sizeof header));
  EXPECT_EQ(big.type, int(hs::Type::kFatalError));
  EXPECT_TRUE(big.closed);
  EXPECT_TRUE(Exchange(async, "").closed);  // the other channel goes with it
  close(sync);
  close(async);
}

}  // namespace
