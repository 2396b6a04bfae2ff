// SPDX-License-Identifier: MIT
// The instrument simulator as a child process of a test: started with a
// pipe on its standard input (so that it also stops if the test dies), its
// announced endpoints read from standard output, and stopped with SIGTERM
// by the destructor, which checks the clean exit.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kxvisa::test {

class SimProcess {
 public:
  // Starts `kxvisa-instsim ARGS... --exit-on-stdin-eof` and waits for
  // "ready". ok() tells whether it got there.
  explicit SimProcess(std::vector<std::string> args, bool exit_on_eof = true);
  ~SimProcess();
  SimProcess(const SimProcess &) = delete;
  SimProcess &operator=(const SimProcess &) = delete;

  bool ok() const { return ready_; }
  int pid() const { return pid_; }
  const std::vector<int> &ports() const { return ports_; }
  const std::vector<std::string> &ptys() const { return ptys_; }
  const std::vector<int> &hislip_ports() const { return hislip_ports_; }
  // Core channel ports of the VXI-11 instruments, and the portmapper's.
  const std::vector<int> &vxi11_ports() const { return vxi11_ports_; }
  const std::vector<int> &portmap_ports() const { return portmap_ports_; }

  // The next line the simulator prints after "ready" (an "srq N" report),
  // or "" after the time-out.
  std::string NextLine(std::chrono::milliseconds timeout);
  void CloseStdin();
  // Sends `sig` and returns the exit status (-1: killed by a signal, or
  // no exit within the time-out).
  int Stop(int sig = 15, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool ready_ = false;
  bool exited_ = false;
  std::string buffered_;
  std::vector<int> ports_;
  std::vector<std::string> ptys_;
  std::vector<int> hislip_ports_;
  std::vector<int> vxi11_ports_;
  std::vector<int> portmap_ports_;
};

// The port the tests give a HiSLIP server: KXVISA_TEST_HISLIP_PORT (the wire
// check runs them one at a time on the protocol's port, in a network
// namespace of its own), else "0", a free one.
std::string HislipPort();

// A connected loopback TCP socket, or -1.
int ConnectLoopback(int port);
// Reads until `out` ends with `end` or the time-out passes; false then.
bool ReadUntil(int fd, std::string_view end, std::string &out,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Reads whatever arrives within `timeout`.
std::string ReadFor(int fd, std::chrono::milliseconds timeout);
bool WriteAll(int fd, std::string_view data);

// Runs the simulator with `args` to completion (usage and help), capturing
// standard output; returns the exit status.
int RunSimulator(const std::vector<std::string> &args, std::string *output);

}  // namespace kxvisa::test
