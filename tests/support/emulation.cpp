// SPDX-License-Identifier: MIT
#include "support/emulation.h"

#include <cerrno>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kxvisa::test {

// Finds out what the kernel or emulator under the tests can do, and builds command lines that work
// in both settings. Each probe makes real system calls on its first use and keeps the answer in a
// local static. EmulatedCommand puts the emulator's words in front of a command; RunsEmulated
// passes it a single word and checks whether the result grew.
const char kRobustMutexAbandonmentSkipReason[] =
    "this kernel or emulator cannot report a robust mutex whose owner died "
    "(get_robust_list fails with ENOSYS, as under qemu-user)";

bool RobustMutexAbandonmentUnsupported() {
  static const bool unsupported = [] {
    void *head = nullptr;
    size_t len = 0;
    // Pid 0 means the calling thread. Failures other than ENOSYS do not count as missing support.
    return syscall(SYS_get_robust_list, 0, &head, &len) != 0 && errno == ENOSYS;
  }();
  return unsupported;
}

const char kAddressSpaceLimitSkipReason[] =
    "a limit on the address space has no effect here (setrlimit RLIMIT_AS is "
    "ignored, as under qemu-user)";

bool AddressSpaceLimitUnsupported() {
  static const bool unsupported = [] {
    rlimit old{};
    // A limit of 0 is left out because subtracting 1 from the unsigned value would wrap round.
    if (getrlimit(RLIMIT_AS, &old) != 0 || old.rlim_cur == 0) return false;
    rlimit lower{old.rlim_cur - 1, old.rlim_max};
    if (setrlimit(RLIMIT_AS, &lower) != 0) return false;
    rlimit now{};
    bool ignored = getrlimit(RLIMIT_AS, &now) == 0 && now.rlim_cur != lower.rlim_cur;
    setrlimit(RLIMIT_AS, &old);
    return ignored;
  }();
  return unsupported;
}

std::vector<std::string> EmulatedCommand(std::vector<std::string> argv) {
  const char *list = getenv("KXVISA_TEST_EMULATOR");
#ifdef KXVISA_TEST_EMULATOR
  if (!list) list = KXVISA_TEST_EMULATOR;
#endif
  std::vector<std::string> command;
  std::string word;
  for (const char *p = list ? list : ""; ; ++p) {
    // The closing NUL also acts as a separator, so the last word is stored before the loop ends.
    // Doubled separators add no empty words: "a; b" gives two.
    if (*p == ';' || *p == ' ' || *p == '\0') {
      if (!word.empty()) command.push_back(word);
      word.clear();
      if (*p == '\0') break;
    } else {
      word += *p;
    }
  }
  // Found on PATH here, so that callers may start the command with execv or
  // execve, which do not search.
  if (!command.empty() && command[0].find('/') == std::string::npos) {
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      // An empty PATH entry stands for the current directory.
      std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + command[0];
      if (access(candidate.c_str(), X_OK) == 0) {
        command[0] = candidate;
        break;
      }
      start = end + 1;
    }
  }
  // The emulator itself is the process that would open /proc/self/exe, so
  // name the test program by its path; readlink in an emulated program
  // answers with the program's own path.
  if (!command.empty() && !argv.empty() && argv[0] == "/proc/self/exe") {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink adds no terminating NUL, hence the explicit length.
    if (n > 0) argv[0].assign(path, size_t(n));
  }
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

bool RunsEmulated() { return EmulatedCommand({"x"}).size() > 1; }

}  // namespace kxvisa::test
