// SPDX-License-Identifier: MIT
// Fixtures for tests that need the library attached in the test process,
// and for tests that run other processes.
//
//   LibraryTest         attaches in SetUp (as loading the shared library
//                       would, with the test process's private namespace
//                       and registry) and detaches in TearDown.
//   TempInstall         a registry file and visaconf.ini of its own, with
//                       chosen "VISA-CONFIG" lines, in a temporary
//                       directory; Use() points KXVISA_REGISTRY at it.
//   RunPeer / Peer      the peer program (tests/peer) run with a script.
#ifndef KXVISA_TESTS_SUPPORT_LIBRARY_H
#define KXVISA_TESTS_SUPPORT_LIBRARY_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

// ThreadSanitizer models neither mutexes that another process holds nor
// the take-over of a dead owner's robust mutex; tests of those skip there.
#if defined(__SANITIZE_THREAD__)
#define KXVISA_SKIP_UNDER_TSAN() GTEST_SKIP() << "ThreadSanitizer cannot follow cross-process or abandoned mutexes"
#else
#define KXVISA_SKIP_UNDER_TSAN() (void)0
#endif

namespace kxvisa::test {

// Runs the library's attach in this process; returns whether it succeeded
// (the reason of a failure is in kxvisaGetAttachStatus). Whatever is still
// attached when the process exits is detached then. The configuration path
// is taken once per process: a test that needs another installation
// (TempInstall) calls Use() before its process first attaches.
bool AttachLibrary();
// Runs the detach; returns its result.
bool DetachLibrary();

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

class TempInstall {
 public:
  // configLines go below "[VISA-CONFIG]" in visaconf.ini, e.g.
  // {"NumProcessSems=4"}. With writeConfig false there is no visaconf.ini.
  explicit TempInstall(const std::vector<std::string> &configLines = {}, bool writeConfig = true);
  ~TempInstall();
  TempInstall(const TempInstall &) = delete;
  TempInstall &operator=(const TempInstall &) = delete;
  const std::string &registry() const { return registry_; }
  const std::string &dir() const { return dir_; }
  // Sets KXVISA_REGISTRY to this installation's registry file.
  void Use() const;

 private:
  std::string dir_;
  std::string registry_;
};

// Files of /dev/shm whose names start with the test process's namespace.
std::vector<std::string> NamespaceFiles();
// Removes the files of the test process's namespace that no process uses
// any more (left by a peer that was killed while it was their last user).
// The test main runs it at exit.
void SweepNamespace();

// The peer program, run with the given script lines as arguments; waits for
// it and returns its standard output. *exitStatus gets the wait status.
std::string RunPeer(const std::vector<std::string> &script, int *exitStatus = nullptr,
                    const std::vector<std::string> &env = {});

// A peer that runs in the background. Lines of its output are read with
// ReadLine (empty string at end of output or after timeoutMs).
class Peer {
 public:
  explicit Peer(const std::vector<std::string> &script, const std::vector<std::string> &env = {});
  ~Peer();
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;
  std::string ReadLine(int timeoutMs = 10000);
  // Writes one line to the peer's standard input (read by its "wait" step).
  void Send(const std::string &line);
  // Reads lines until one equals want; false when output ends first.
  bool WaitFor(const std::string &want, int timeoutMs = 10000);
  void Kill(int signal);
  // Waits for the peer to end; returns its wait status.
  int Wait();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buffer_;
  bool waited_ = false;
  int status_ = 0;
};

}  // namespace kxvisa::test

#endif  // KXVISA_TESTS_SUPPORT_LIBRARY_H
