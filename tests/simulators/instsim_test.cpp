// SPDX-License-Identifier: MIT
// The simulator as a program: started and stopped here, driven over
// loopback sockets and its pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim_process.h"

namespace {

using namespace std::chrono_literals;
using kxvisa::test::ConnectLoopback;
using kxvisa::test::ReadFor;
using kxvisa::test::ReadUntil;
using kxvisa::test::RunSimulator;
using kxvisa::test::SimProcess;
using kxvisa::test::WriteAll;

// Owns a descriptor and closes it at the end of the scope, also when an ASSERT leaves the test
// early. A negative value from a failed connect or open is left alone.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// A failure comes back as text together with what had arrived so far, so the caller's comparison
// fails and prints it.
std::string Query(int fd, const std::string &message, const std::string &end = "\n") {
  std::string reply;
  if (!WriteAll(fd, message) || !ReadUntil(fd, end, reply)) return "<no reply: " + reply + ">";
  return reply;
}

// The local addresses of listening IPv4 and IPv6 sockets on `port`, as the
// kernel reports them.
std::vector<std::string> ListeningAddresses(int port) {
  std::vector<std::string> found;
  // Both tables are read, so a socket listening on an IPv6 address would be found too.
  for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line holds column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string slot, local, remote, state;
      words >> slot >> local >> remote >> state;
      std::size_t colon = local.rfind(':');
      // State 0A is a listening socket. The port follows the last colon in hexadecimal: "1F90" is
      // 8080.
      if (state == "0A" && colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port)
        found.push_back(local.substr(0, colon));
    }
  }
  return found;
}

TEST(InstSim, FreePortsAreAnnouncedAndInstancesRunSideBySide) {
  SimProcess a({"--tcp", "0", "--tcp", "0"});
  SimProcess b({"--tcp", "0"});
  ASSERT_TRUE(a.ok() && b.ok());
  std::set<int> ports(a.ports().begin(), a.ports().end());
  ports.insert(b.ports().begin(), b.ports().end());
  // The set drops duplicates, so three entries mean that no two listeners got the same port,
  // within one simulator or across both.
  ASSERT_EQ(ports.size(), 3u);
  // Each --tcp is its own instrument, numbered in order.
  for (int i = 0; i < 2; ++i) {
    Fd s(ConnectLoopback(a.ports()[i]));
    ASSERT_GE(s.fd, 0);
    EXPECT_EQ(Query(s.fd, "*IDN?\n"), "KX-VISA,InstSim,SIM" + std::to_string(i) + ",1.0\n");
  }
  Fd s(ConnectLoopback(b.ports()[0]));
  // Numbering starts again at 0 in each process.
  EXPECT_EQ(Query(s.fd, "*IDN?\n"), "KX-VISA,InstSim,SIM0,1.0\n");
}

TEST(InstSim, ListensOnLoopbackOnly) {
  SimProcess sim({"--tcp", "0"});
  ASSERT_TRUE(sim.ok());
  // 127.0.0.1 as /proc/net/tcp writes it (host byte order, little-endian).
  EXPECT_EQ(ListeningAddresses(sim.ports()[0]), std::vector<std::string>{"0100007F"});
}

TEST(InstSim, ConversationOverTcp) {
  SimProcess sim({"--tcp", "0", "--idn", "ACME,X,1,2", "--payload", "5"});
  ASSERT_TRUE(sim.ok());
  Fd s(ConnectLoopback(sim.ports()[0]));
  ASSERT_GE(s.fd, 0);
  EXPECT_EQ(Query(s.fd, "*IDN?\n"), "ACME,X,1,2\n");
  // Only the line feed ends a message here, so both carriage returns count as data: "te\rst\r" is
  // stored and comes back with a line feed added.
  EXPECT_EQ(Query(s.fd, "RECEIVE\nte\rst\r\nSEND\n"), "te\rst\r\n");
  // The length comes from --payload 5 when DATA? names none.
  EXPECT_EQ(Query(s.fd, "DATA?\n"), "ABCDE\n");
  // The unknown command gets no reply of its own; its error is kept until SYST:ERR? asks for it.
  EXPECT_EQ(Query(s.fd, "NOPE\nSYST:ERR?\n"), "-113,\"Undefined header\"\n");
  // Large replies go out in pieces as the socket takes them.
  std::string big = Query(s.fd, "DATA? 4000000\n");
  // 4000000 letters plus the terminator.
  ASSERT_EQ(big.size(), 4000001u);
  std::size_t wrong = 0;
  // The letters repeat every 26 bytes, so byte 26 is "A" again. Mismatches are counted, not
  // reported singly, which would flood the output.
  for (std::size_t i = 0; i + 1 < big.size(); ++i) wrong += big[i] != static_cast<char>('A' + i % 26);
  EXPECT_EQ(wrong, 0u);
}

TEST(InstSim, TerminationOptions) {
  // The doubled backslashes pass the two characters \r to the program, which turns them into the
  // control character itself.
  SimProcess sim({"--tcp", "0", "--term-in", "\\r", "--term-out", "\\r\\n", "--idn", "I"});
  ASSERT_TRUE(sim.ok());
  Fd s(ConnectLoopback(sim.ports()[0]));
  EXPECT_EQ(Query(s.fd, "*IDN?\r", "\r\n"), "I\r\n");
  // With a carriage return as the input terminator, the line feed inside the message is plain
  // data.
  EXPECT_EQ(Query(s.fd, "RECEIVE\ra\nb\rSEND\r", "\r"), "a\nb\r");
}

TEST(InstSim, ReplyDelay) {
  SimProcess sim({"--tcp", "0", "--delay", "300"});
  ASSERT_TRUE(sim.ok());
  Fd s(ConnectLoopback(sim.ports()[0]));
  ASSERT_TRUE(WriteAll(s.fd, "*OPC?\n"));
  auto start = std::chrono::steady_clock::now();
  std::string reply;
  ASSERT_TRUE(ReadUntil(s.fd, "\n", reply));
  // The clock starts only after the command was written, so the wait seen here can be a little
  // under 300 ms; the limit leaves 10 ms for that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
  EXPECT_EQ(reply, "1\n");
  // The setting changes at run time.
  ASSERT_TRUE(WriteAll(s.fd, "SIM:DELAY 0\n"));
  EXPECT_EQ(Query(s.fd, "SIM:DELAY?\n"), "0\n");
}

TEST(InstSim, ConnectionsKeepTheirOwnMessagesAndShareTheStatus) {
  SimProcess sim({"--tcp", "0"});
  ASSERT_TRUE(sim.ok());
  Fd a(ConnectLoopback(sim.ports()[0])), b(ConnectLoopback(sim.ports()[0]));
  ASSERT_TRUE(WriteAll(a.fd, "RECEIVE\nfor a\n"));
  // Comes between the RECEIVE and SEND of the other connection, so a buffer shared by both would
  // make the next query return "for b".
  EXPECT_EQ(Query(b.fd, "RECEIVE\nfor b\nSEND\n"), "for b\n");
  EXPECT_EQ(Query(a.fd, "SEND\n"), "for a\n");
  ASSERT_TRUE(WriteAll(a.fd, "SIM:SRQ\n"));
  // The reply shows that SIM:SRQ, sent before it on the same connection, has been handled;
  // otherwise the query on b could overtake it.
  EXPECT_EQ(Query(a.fd, "*OPC?\n"), "1\n");
  // 64 is bit 6 of the status byte, the service request bit, seen here from the connection that
  // did not raise it.
  EXPECT_EQ(Query(b.fd, "*STB?\n"), "64\n");
}

TEST(InstSim, SlowServiceRequestIsReported) {
  SimProcess sim({"--tcp", "0", "--report-srq", "--srq-delay", "100"});
  ASSERT_TRUE(sim.ok());
  Fd s(ConnectLoopback(sim.ports()[0]));
  ASSERT_TRUE(WriteAll(s.fd, "RCVSLOWSRQ\n1\nSENDSLOWSRQ\n"));
  // Listens for only half of the 100 ms delay, so nothing of the reply is used up before the
  // ReadUntil below.
  EXPECT_EQ(ReadFor(s.fd, 50ms), "");  // not before the SRQ delay
  std::string reply;
  ASSERT_TRUE(ReadUntil(s.fd, "\n", reply));
  EXPECT_EQ(reply, "1\n");
  EXPECT_EQ(sim.NextLine(5s), "srq 0");
  EXPECT_EQ(Query(s.fd, "*STB?\n"), "64\n");
  // Reading the status did not clear it; *CLS does.
  EXPECT_EQ(Query(s.fd, "*CLS\n*STB?\n"), "0\n");
}

TEST(InstSim, CloseCommandAndClientsThatLeave) {
  SimProcess sim({"--tcp", "0"});
  ASSERT_TRUE(sim.ok());
  {
    // The inner scope closes this connection while a message is still expected on it, and the
    // simulator must go on serving others.
    Fd gone(ConnectLoopback(sim.ports()[0]));
    ASSERT_TRUE(WriteAll(gone.fd, "RECEIVE\n"));  // leaves mid-conversation
  }
  Fd s(ConnectLoopback(sim.ports()[0]));
  ASSERT_TRUE(WriteAll(s.fd, "*OPC?\nSIM:CLOSE\n"));
  std::string reply;
  // The text never arrives, so the call collects everything up to the end of the stream and then
  // reports failure.
  EXPECT_FALSE(ReadUntil(s.fd, "never", reply));
  EXPECT_EQ(reply, "1\n");  // queued reply first, then end of stream
  char c;
  EXPECT_EQ(read(s.fd, &c, 1), 0);
  // SIM:CLOSE ends one connection, not the listener.
  Fd again(ConnectLoopback(sim.ports()[0]));
  EXPECT_EQ(Query(again.fd, "*OPC?\n"), "1\n");
}

TEST(InstSim, PseudoTerminal) {
  SimProcess sim({"--pty", "--tcp", "0"});
  ASSERT_TRUE(sim.ok());
  ASSERT_EQ(sim.ptys().size(), 1u);
  // rfind with position 0 tests for a prefix.
  ASSERT_EQ(sim.ptys()[0].rfind("/dev/pts/", 0), 0u) << sim.ptys()[0];
  for (int round = 0; round < 2; ++round) {  // the device can be opened again
    // O_NOCTTY keeps the device from becoming the controlling terminal of the test process.
    Fd tty(open(sim.ptys()[0].c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(tty.fd, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(tty.fd, &tio), 0);
    // With echo on, the query would come back in front of its own answer; canonical mode would
    // hold input back until a full line.
    EXPECT_FALSE(tio.c_lflag & (ICANON | ECHO));  // handed out raw
    EXPECT_EQ(Query(tty.fd, "*IDN?\n"), "KX-VISA,InstSim,SIM0,1.0\n");
    // No CR/LF translation on either way.
    EXPECT_EQ(Query(tty.fd, "RECEIVE\r\nx\ry\r\nSEND\n"), "x\ry\r\n");
  }
}

TEST(InstSim, StopsOnSignalsAndOnEndOfInput) {
  for (int sig : {SIGTERM, SIGINT}) {
    SimProcess sim({"--tcp", "0", "--pty"});
    ASSERT_TRUE(sim.ok());
    int port = sim.ports()[0];
    // Kept open across the stop, so a connected client must not hold up the exit or change its
    // status.
    Fd s(ConnectLoopback(port));
    EXPECT_EQ(sim.Stop(sig), 0) << strsignal(sig);
    EXPECT_LT(ConnectLoopback(port), 0) << "still listening after " << strsignal(sig);
    EXPECT_TRUE(ListeningAddresses(port).empty());
  }
  SimProcess sim({"--tcp", "0"});
  ASSERT_TRUE(sim.ok());
  sim.CloseStdin();
  // No signal is given this time: the exit with status 0 has to come from the closed input.
  EXPECT_EQ(sim.Stop(0), 0);
}

TEST(InstSim, EndOfInputIsIgnoredUnlessAsked) {
  SimProcess sim({"--tcp", "0"}, /*exit_on_eof=*/false);
  ASSERT_TRUE(sim.ok());
  sim.CloseStdin();
  // Gives a simulator that wrongly reacts to the end of input time to exit before it is queried.
  usleep(100 * 1000);
  Fd s(ConnectLoopback(sim.ports()[0]));
  EXPECT_EQ(Query(s.fd, "*OPC?\n"), "1\n");
  EXPECT_EQ(sim.Stop(SIGTERM), 0);
}

TEST(InstSim, CommandLine) {
  std::string out;
  EXPECT_EQ(RunSimulator({"--help"}, &out), 0);
  for (const char *word : {"RECEIVE", "SENDSLOWSRQ", "--tcp", "127.0.0.1", "--exit-on-stdin-eof"})
    EXPECT_NE(out.find(word), std::string::npos) << word;
  // Each row must be refused before anything starts. 65536 is one above the highest port, and
  // "80x" begins with a valid number, so the whole argument has to be checked.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--tcp"},
      {"--tcp", "65536"},
      {"--tcp", "-1"},
      {"--tcp", "80x"},
      {"--tcp", "0", "--term-in", "ab"},
      {"--tcp", "0", "--term-in", "\\q"},
      {"--tcp", "0", "--delay", "soon"},
      {"--tcp", "0", "--payload", "999999999999"},
      {"--tcp", "0", "--listen", "0.0.0.0"},
  };
  for (const auto &args : bad) {
    std::string joined;
    for (auto &a : args) joined += a + " ";
    EXPECT_EQ(RunSimulator(args, &out), 2) << joined;
    // Empty output matters to a caller that reads the announced ports.
    EXPECT_EQ(out, "") << joined;  // nothing announced
  }
}

TEST(InstSim, PortInUseIsAnError) {
  SimProcess first({"--tcp", "0"});
  ASSERT_TRUE(first.ok());
  std::string out;
  // Status 1 reports a failure at run time, as opposed to 2 for a bad command line. The first
  // simulator lives to the end of the test and keeps the port taken.
  EXPECT_EQ(RunSimulator({"--tcp", std::to_string(first.ports()[0])}, &out), 1);
  EXPECT_EQ(out, "");
}

}  // namespace
