// SPDX-License-Identifier: MIT
// The simulator's message protocol, driven directly: what each message
// sequence replies, how replies keep their order under delays, and when a
// service request is raised.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instrument.h"

namespace {

using namespace std::string_literals;
using instsim::Clock;
using instsim::Instrument;
using instsim::Millis;
using instsim::Session;
using instsim::Settings;

// Message text is fed to a Session built on an Instrument, and the text that TakeDue hands back is
// compared with the expected replies. Time is an argument of Feed and TakeDue, so delays are
// tested without sleeping. Exchange joins both steps for tests that do not care about timing,
// while the delay tests call Feed and TakeDue themselves at chosen time points. Settings start
// from Defaults, which fixes the identification string the expected replies repeat.
Settings Defaults() {
  Settings s;
  s.idn = "ACME,Model 1,42,1.0";
  return s;
}

// Collects at one hour past t, so that replies held back by the delays set here are due by then.
// Input that yields no reply gives an empty string. Calls may reuse the same t, as the service
// request test does, because no real time passes.
std::string Exchange(Session &session, const std::string &input, Clock::time_point t) {
  session.Feed(input, t);
  std::string out;
  session.TakeDue(t + std::chrono::hours(1), out);
  return out;
}

// The reply is the whole output expected, so an extra or missing line fails the case. Both texts
// are std::string because some cases hold NUL bytes.
struct Case {
  const char *name;
  std::string input;
  std::string reply;
};

TEST(Protocol, RepliesToMessages) {
  // The binary texts need the s suffix: a plain literal would be cut at its first NUL. In "#212",
  // the 2 announces two length digits and 12 is the byte count; the 12 bytes that follow include a
  // CR and six NULs, which must come back unchanged. The default payload is 64 characters, the
  // alphabet twice (52) and then A to L (12).
  const std::vector<Case> cases = {
      {"identification", "*IDN?\n", "ACME,Model 1,42,1.0\n"},
      {"header case and blanks ignored", "  *idn?\r\n", "ACME,Model 1,42,1.0\n"},
      {"empty messages ignored", "\n\r\n\n*OPC?\n", "1\n"},
      {"stored message returned byte for byte", "RECEIVE\nte\rst\r\nSEND\n", "te\rst\r\n"},
      {"stored binary", "RECEIVE\n#212\x01\x00\x02\x00\r\x00\x00\x03\x00\x04\x00\x05\nSEND\n"s,
       "#212\x01\x00\x02\x00\r\x00\x00\x03\x00\x04\x00\x05\n"s},
      {"a command word is data after RECEIVE", "RECEIVE\nSEND\nSEND\n", "SEND\n"},
      {"SEND repeats the stored message", "RECEIVE\nab\nSEND\nSEND\n", "ab\nab\n"},
      {"SEND before any RECEIVE is empty", "SEND\n*OPC?\n", "1\n"},
      {"payload of the configured size", "DATA?\n", std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKL\n")},
      {"payload of a given size", "DATA? 3\n", "ABC\n"},
      {"empty payload", "DATA? 0\n", "\n"},
      {"payload size setting", "SIM:PAYLOAD 2\nSIM:PAYLOAD?\nDATA?\n", "2\nAB\n"},
      {"unknown header queues an error", "FOO\nSYST:ERR?\nSYST:ERR?\n", "-113,\"Undefined header\"\n0,\"No error\"\n"},
      {"bad number queues an error", "DATA? x\nSIM:DELAY -1\nSYST:ERR?\nSYST:ERR?\n",
       "-222,\"Data out of range\"\n-222,\"Data out of range\"\n"},
      {"*CLS empties the error queue", "FOO\n*CLS\nSYST:ERR?\n", "0,\"No error\"\n"},
      {"*RST restores settings", "SIM:PAYLOAD 1\nSIM:DELAY 5\n*RST\nSIM:PAYLOAD?\nSIM:DELAY?\n", "64\n0\n"},
      {"status byte at rest", "*STB?\n*ESR?\n*TST?\n", "0\n0\n0\n"},
      {"triggers are counted", "SIM:TRIGGERS?\n*TRG\n*trg\nSIM:TRIGGERS?\n", "0\n2\n"},
  };
  // A new instrument and session for each case keep queued errors, stored messages and trigger
  // counts from reaching the next one.
  for (const auto &c : cases) {
    Instrument inst(0, Defaults());
    Session session(inst);
    EXPECT_EQ(Exchange(session, c.input, Clock::now()), c.reply) << c.name;
  }
}

TEST(Protocol, MessagesMaySplitAnywhere) {
  const std::string input = "*IDN?\nRECEIVE\nx\ry\nSEND\n";
  Instrument inst(0, Defaults());
  Session session(inst);
  auto t = Clock::now();
  std::string out;
  // One byte per Feed puts a break between all neighbouring characters, also inside a header and
  // beside the bare CR. TakeDue appends to out, so the replies of the separate calls add up.
  for (char c : input) {
    session.Feed(std::string(1, c), t);
    session.TakeDue(t, out);
  }
  EXPECT_EQ(out, "ACME,Model 1,42,1.0\nx\ry\n");
}

TEST(Protocol, TerminationCharactersAreSettings) {
  Settings s = Defaults();
  s.term_in = '\r';
  // Differs from term_in so that the expected text shows which one was sent: the *IDN? reply ends
  // in CR LF, the SEND reply in its stored CR alone.
  s.term_out = "\r\n";
  Instrument inst(0, s);
  Session session(inst);
  // A line feed is ordinary data now; the stored message keeps its CR.
  EXPECT_EQ(Exchange(session, "*IDN?\rRECEIVE\ra\nb\rSEND\r", Clock::now()),
            "ACME,Model 1,42,1.0\r\na\nb\r");
}

TEST(Protocol, RepliesWaitForTheirDelayAndKeepTheirOrder) {
  Settings s = Defaults();
  s.delay = Millis(100);
  // Longer than the ordinary delay, so the reply queued first has the later due time. With equal
  // values the test could not tell queue order from time order.
  s.srq_delay = Millis(300);
  Instrument inst(0, s);
  Session session(inst);
  auto t0 = Clock::now();
  session.Feed("RCVSLOWSRQ\nslow\nSENDSLOWSRQ\n*OPC?\n", t0);
  std::string out;
  session.TakeDue(t0 + Millis(99), out);
  EXPECT_EQ(out, "");
  // NextDue speaks for the head of the queue, 300 ms, and not for the 100 ms reply behind it. The
  // ASSERT ends the test before an empty optional could be dereferenced.
  ASSERT_TRUE(session.NextDue());
  EXPECT_EQ(*session.NextDue(), t0 + Millis(300));
  // *OPC? would be due at 100 ms, but leaves behind the slow reply.
  session.TakeDue(t0 + Millis(200), out);
  EXPECT_EQ(out, "");
  session.TakeDue(t0 + Millis(300), out);
  EXPECT_EQ(out, "slow\n1\n");
  EXPECT_FALSE(session.NextDue());
}

TEST(Protocol, ServiceRequestComesAfterItsReply) {
  Settings s = Defaults();
  s.srq_delay = Millis(50);
  Instrument inst(0, s);
  std::vector<std::string> seen;
  std::string out;
  // Records the output collected so far together with the status byte, so that one string shows
  // both the order of events and the state the listener saw.
  inst.AddSrqListener([&](Instrument &i) {
    seen.push_back(out + "|" + std::to_string(i.status_byte()));
  });
  Session session(inst);
  auto t0 = Clock::now();
  session.Feed("RCVSLOWSRQ\n1\nSENDSLOWSRQ\n", t0);
  session.TakeDue(t0 + Millis(49), out);
  EXPECT_TRUE(seen.empty());
  session.TakeDue(t0 + Millis(50), out);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "1\n|64");  // the data was out before the listener ran
  // *STB? reports the request without clearing it; a serial poll clears it.
  EXPECT_EQ(Exchange(session, "*STB?\n", t0), "64\n");
  // The first poll returns the request bit and clears it, so the second returns 0. This also
  // leaves the status clean for the SIM:SRQ steps below.
  EXPECT_EQ(inst.SerialPoll(), instsim::kStbRqs);
  EXPECT_EQ(inst.SerialPoll(), 0);
  // SIM:SRQ takes its turn after the replies queued before it.
  EXPECT_EQ(Exchange(session, "SIM:SRQ\n", t0), "");
  EXPECT_EQ(Exchange(session, "*STB?\n*CLS\n*STB?\n", t0), "64\n0\n");
  // One call came from SENDSLOWSRQ and one from SIM:SRQ; reading or clearing the status adds none.
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Protocol, SessionsOfOneInstrumentShareStatusNotMessages) {
  Instrument inst(0, Defaults());
  // Both sessions store a message before a sends its own, so storage shared between them would
  // make a answer "for b". The status byte is the opposite case: a raises the request and b reads
  // the 64.
  Session a(inst), b(inst);
  auto t = Clock::now();
  EXPECT_EQ(Exchange(a, "RECEIVE\nfor a\n", t), "");
  EXPECT_EQ(Exchange(b, "RECEIVE\nfor b\nSEND\n", t), "for b\n");
  EXPECT_EQ(Exchange(a, "SEND\nSIM:SRQ\n", t), "for a\n");
  EXPECT_EQ(Exchange(b, "*STB?\n", t), "64\n");
}

// Remote/local control codes in sequence, from power-on (local, REN off),
// with the IEEE 488.1 state and REN after the last one.
TEST(Protocol, RemoteLocalStateFollowsTheControlCodes) {
  // The codes are applied in order to a new instrument, and an empty list checks power-on. The
  // states are LOCS (local), REMS (remote), LWLS (local with lockout) and RWLS (remote with
  // lockout).
  struct RlCase {
    const char *name;
    std::vector<std::uint8_t> codes;
    const char *state;
    bool ren;
  } cases[] = {
      {"power-on", {}, "LOCS", false},
      {"REN alone leaves the device local", {instsim::kRenAssert}, "LOCS", true},
      {"addressed with REN", {instsim::kRenAssertAddress}, "REMS", true},
      {"lockout while local", {instsim::kRenAssertLlo}, "LWLS", true},
      {"addressed with lockout", {instsim::kRenAssertAddressLlo}, "RWLS", true},
      {"lockout then addressed", {instsim::kRenAssertLlo, instsim::kRenAssertAddress}, "RWLS", true},
      {"go to local keeps lockout and REN", {instsim::kRenAssertAddressLlo, instsim::kRenAddressGtl}, "LWLS", true},
      {"go to local from remote", {instsim::kRenAssertAddress, instsim::kRenAddressGtl}, "LOCS", true},
      {"REN off ends remote and lockout", {instsim::kRenAssertAddressLlo, instsim::kRenDeassert}, "LOCS", false},
      {"go to local and REN off", {instsim::kRenAssertAddressLlo, instsim::kRenDeassertGtl}, "LOCS", false},
  };
  for (const RlCase &c : cases) {
    Instrument inst(0, Defaults());
    for (std::uint8_t code : c.codes) EXPECT_TRUE(inst.RemoteLocal(code)) << c.name;
    Session session(inst);
    EXPECT_EQ(Exchange(session, "SIM:RLSTATE?\nSIM:REN?\n", Clock::now()),
              std::string(c.state) + "\n" + (c.ren ? "1" : "0") + "\n")
        << c.name;
  }
  // An unknown code changes nothing; *RST and *CLS leave the state alone.
  Instrument inst(0, Defaults());
  // Starts from REMS, not from the power-on state, so that a fall back to LOCS through the unknown
  // code, *RST or *CLS would show.
  ASSERT_TRUE(inst.RemoteLocal(instsim::kRenAssertAddress));
  EXPECT_FALSE(inst.RemoteLocal(7));
  Session session(inst);
  EXPECT_EQ(Exchange(session, "*RST\n*CLS\nSIM:RLSTATE?\n", Clock::now()), "REMS\n");
}

TEST(Protocol, CloseWaitsForQueuedReplies) {
  Settings s = Defaults();
  s.delay = Millis(10);
  Instrument inst(0, s);
  Session session(inst);
  auto t = Clock::now();
  session.Feed("*OPC?\nSIM:CLOSE\n", t);
  EXPECT_FALSE(session.close_requested());
  std::string out;
  // Collecting the reply is also what lets the close through: the flag is still false after Feed
  // alone and true after this call.
  session.TakeDue(t + Millis(10), out);
  EXPECT_EQ(out, "1\n");
  EXPECT_TRUE(session.close_requested());
}

TEST(Protocol, Unescape) {
  // An expected nullopt means the text is refused: a backslash at the end, an unknown letter, or
  // \x without two hex digits. The NUL case is built from a count because the literal "\0" would
  // convert to an empty string.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"plain", "plain"},
      {"\\n", "\n"},
      {"\\r\\n", "\r\n"},
      {"\\0", std::string(1, '\0')},
      {"\\x41\\x0a", "A\n"},
      {"a\\\\b", "a\\b"},
      {"\\", std::nullopt},
      {"\\q", std::nullopt},
      {"\\x4", std::nullopt},
      {"\\xg1", std::nullopt},
  };
  for (const auto &[text, expected] : cases) EXPECT_EQ(instsim::Unescape(text), expected) << text;
}

}  // namespace
