// SPDX-License-Identifier: MIT
// Fixtures of the core tests: the test installation's visaconf.ini, a
// small line server on 127.0.0.1 that a test starts and stops itself, and
// a resource manager session per test.
#ifndef KXVISA_TESTS_CORE_CORE_FIXTURE_H
#define KXVISA_TESTS_CORE_CORE_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "visa.h"

namespace kxvisa::coretest {

// Replaces the test installation's visaconf.ini (its modification time
// moves on each time, so the change is seen at once).
void WriteConfig(const std::string &text);

// A line server on 127.0.0.1 with an ephemeral port. Each line it gets
// (ending in '\n') is answered:
//   "*IDN?"    "KX,Echo,0,1\n"
//   "*STB?"    "66\n"
//   "SEND n"   n bytes of 'x', no terminator
//   "CLOSE"    the server closes the connection
//   "QUIET"    nothing
//   other      the line itself, with '\n'
class LineServer {
 public:
  LineServer();
  ~LineServer();
  LineServer(const LineServer &) = delete;
  LineServer &operator=(const LineServer &) = delete;
  uint16_t port() const { return port_; }
  std::string Resource(const char *host = "127.0.0.1") const;
  int connections() const { return connections_.load(); }

 private:
  void Accept();
  void Serve(int fd);

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<int> clients_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A port on 127.0.0.1 that nothing listens on (bound, then released).
uint16_t UnusedPort();

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Opens a session (VI_NO_LOCK, time-out 2000 ms) or fails the test.
  ViSession Open(const std::string &name, ViAccessMode mode = VI_NO_LOCK);
  // Writes text, reads one reply with the termination character '\n'.
  std::string Query(ViSession vi, const std::string &text);
  // Writes all of text or fails the test.
  void Write(ViSession vi, const std::string &text);
  // Reads up to count bytes into *out; returns viRead's status.
  ViStatus Read(ViSession vi, ViUInt32 count, std::string *out);
  ViSession rm_ = VI_NULL;
};

// The command that starts the peer program with arguments (behind the
// emulator when the tests run emulated).
std::vector<std::string> PeerCommand(const std::vector<std::string> &args);

// Runs the peer program (tests/core/peer_main.c) with arguments; waits for
// it and returns its standard output.
std::string RunPeer(const std::vector<std::string> &args);
// The same for any program of the build (path first in argv); *exitStatus
// gets its exit status.
std::string RunProgram(const std::vector<std::string> &argv, int *exitStatus = nullptr);

}  // namespace kxvisa::coretest

#endif
