// SPDX-License-Identifier: MIT
// Peer processes for storms and soaks: many at once, reaped without
// blocking, their whole output kept (also what a killed one wrote before
// it died).
#ifndef KXVISA_TESTS_RELIABILITY_PROCS_H
#define KXVISA_TESTS_RELIABILITY_PROCS_H

#include <string>
#include <vector>

namespace kxvisa::test {

class Child {
 public:
  // Starts the peer program with script as its arguments; env entries
  // ("NAME=value") are added to its environment, replacing inherited ones. With uid >= 0 the child
  // runs as that user and group (needs root).
  explicit Child(const std::vector<std::string> &script, const std::vector<std::string> &env = {}, int uid = -1,
                 int gid = -1);
  ~Child();  // kills and reaps a child still running
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  // Reads what the child has written so far, without waiting.
  void Drain();
  // Reaps the child if it has ended (true); also drains its output.
  bool Poll();
  // Waits up to ms for the end (true when it ended).
  bool WaitFor(int ms);
  void Kill(int signal);

  int pid() const { return pid_; }
  bool ended() const { return ended_; }
  int status() const { return status_; }  // wait status once ended
  const std::string &output() const { return output_; }
  // Whether the output has a line that starts with prefix.
  bool Said(const std::string &prefix) const;

 private:
  int pid_ = -1;
  int out_ = -1;
  bool ended_ = false;
  int status_ = 0;
  std::string output_;
};

// Milliseconds from an environment setting, or the default.
long EnvMs(const char *name, long defaultMs);

// Whether some live process has the namespace's segment name open (its
// users byte is held); false also when the file does not exist.
bool SegmentInUse(const char *name);

}  // namespace kxvisa::test

#endif  // KXVISA_TESTS_RELIABILITY_PROCS_H
