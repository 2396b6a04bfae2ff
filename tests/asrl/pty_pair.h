// SPDX-License-Identifier: MIT
// A pseudo-terminal pair for serial tests: the test plays the instrument
// on the master side, the code under test opens the slave's path.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

namespace kxvisa::test {

class PtyPair {
 public:
  PtyPair() {
    char name[128];
    if (openpty(&master_, &slave_, name, nullptr, nullptr) == 0) {
      path_ = name;
      fcntl(master_, F_SETFD, FD_CLOEXEC);
      fcntl(slave_, F_SETFD, FD_CLOEXEC);
    }
  }
  ~PtyPair() {
    CloseMaster();
    if (slave_ >= 0) close(slave_);
  }
  PtyPair(const PtyPair &) = delete;
  PtyPair &operator=(const PtyPair &) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string &path() const { return path_; }
  int master() const { return master_; }
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  // Instrument side: send bytes, or collect what arrives within `wait`.
  bool Send(std::string_view bytes) const {
    return write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  std::string Receive(std::chrono::milliseconds wait, std::size_t want = 1 << 20) const {
    std::string out;
    auto end = std::chrono::steady_clock::now() + wait;
    while (out.size() < want) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{master_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

}  // namespace kxvisa::test
