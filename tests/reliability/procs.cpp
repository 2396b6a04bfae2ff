// SPDX-License-Identifier: MIT
#include "procs.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/shm.h"
#include "support/emulation.h"

// Runs a peer program as a child process whose standard output comes back through a non-blocking
// pipe, so that one thread can look after many children. The constructor forks and executes; Poll
// drains the pipe and reaps, and WaitFor repeats it. Once ended_ is set, neither Kill nor the
// destructor signals the pid, since the system may have given the number to another process. Two
// free functions read a number from the environment and probe a byte lock on a shared memory file.
extern char **environ;

namespace kxvisa::test {

Child::Child(const std::vector<std::string> &script, const std::vector<std::string> &env, int uid, int gid) {
  int o[2];
  if (pipe2(o, O_CLOEXEC | O_NONBLOCK) != 0) abort();
  // Built before the fork: the child only calls async-signal-safe functions.
  std::vector<std::string> envCopy = env;
  std::vector<std::string> command{KXVISA_TEST_PEER};
  command.insert(command.end(), script.begin(), script.end());
  command = EmulatedCommand(command);  // behind the emulator when emulated
  std::vector<char *> argv;
  for (std::string &a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char *> envp;
  // An added entry replaces the inherited one of the same name.
  auto replaced = [&](const char *e) {
    for (const std::string &add : envCopy) {
      size_t eq = add.find('=');
      // Comparing eq + 1 characters takes in the '=', so "A=1" replaces "A=2" but leaves "AB=2"
      // alone.
      if (eq != std::string::npos && strncmp(e, add.c_str(), eq + 1) == 0) return true;
    }
    return false;
  };
  for (char **e = environ; *e; ++e)
    if (!replaced(*e)) envp.push_back(*e);
  for (std::string &e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(o[1], 1);
    // The user id goes last: once root is given up, the groups can no longer be changed.
    if (uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(gid_t(gid)) != 0 || setuid(uid_t(uid)) != 0)) _exit(126);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(o[1]);
  out_ = o[0];
}

Child::~Child() {
  if (!ended_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
  }
  close(out_);
}

void Child::Drain() {
  char buf[4096];
  ssize_t n;
  while ((n = read(out_, buf, sizeof buf)) > 0) output_.append(buf, size_t(n));
}

bool Child::Poll() {
  Drain();
  if (ended_) return true;
  pid_t r = waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) {
    ended_ = true;
    // The child may have written between the first drain and its exit; nothing more comes from it
    // after the reap.
    Drain();
  }
  return ended_;
}

bool Child::WaitFor(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!Poll()) {
    // Checked after Poll, so even ms = 0 looks at the child once.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void Child::Kill(int signal) {
  if (!ended_) kill(pid_, signal);
}

bool Child::Said(const std::string &prefix) const {
  size_t at = 0;
  while (at < output_.size()) {
    // at is always the start of a line, and a last line without its newline counts too.
    if (output_.compare(at, prefix.size(), prefix) == 0) return true;
    size_t nl = output_.find('\n', at);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return false;
}

long EnvMs(const char *name, long defaultMs) {
  const char *v = getenv(name);
  return (v && *v) ? strtol(v, nullptr, 10) : defaultMs;
}

bool SegmentInUse(const char *name) {
  std::string path = "/dev/shm/" + os::NamespacedName(name);
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 1;
  fl.l_len = 1;
  // An open file description lock also conflicts with one this same process holds through another
  // open; if it is granted here, the close drops it.
  bool free = fcntl(fd, F_OFD_SETLK, &fl) == 0;
  close(fd);
  return !free;
}

}  // namespace kxvisa::test
