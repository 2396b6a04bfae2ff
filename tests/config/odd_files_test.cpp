// SPDX-License-Identifier: MIT
// Files that a query may be pointed at but that are no configuration file:
// devices that never end, a FIFO without a writer, a directory, files past
// the size limit. Each query must end at once with the default and say that
// the file was not read; a file of the limit's size, one line long, still
// reads whole. Every query runs in a child process under a watchdog, so a
// query that hangs fails the test instead of stalling it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config_fixture.h"
#include "kxvisa/config.h"

namespace kxvisa::test {
namespace {

constexpr size_t kLimit = 8u << 20;  // the documented size limit of a file the library reads

// "<status> <value length> <first 16 characters of the value>" of
// visaGetIniString on path, or "hung" when it did not end within 10 s.
std::string BoundedQuery(const std::string &path, const char *key) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    static char value[kLimit + 64];
    ViStatus status = visaGetIniString(path.c_str(), "S", key, "fallback", value);
    char line[96];
    int n = snprintf(line, sizeof line, "0x%08X %zu %.16s", unsigned(status), strlen(value), value);
    if (write(fds[1], line, size_t(n)) != n) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  pollfd p{fds[0], POLLIN, 0};
  for (;;) {
    if (poll(&p, 1, 10000) <= 0) {
      kill(pid, SIGKILL);
      out = "hung";
      break;
    }
    char buf[128];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

TEST(OddFiles, AreRefusedAtOnceAndTheDefaultDelivered) {
  TempDir dir;
  std::string fifo = dir.File("fifo.ini");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string sparse = dir.File("sparse.ini");
  ASSERT_EQ(truncate(dir.Write("sparse.ini", "[S]\nk=v\n").c_str(), off_t(kLimit) + 1), 0);
  std::string longLine = dir.Write("line.ini", "[S]\nk=" + std::string(kLimit, 'v'));
  mkdir(dir.File("dir.ini").c_str(), 0700);

  const struct {
    const char *what;
    std::string path;
  } cases[] = {
      {"endless zeros", "/dev/zero"},
      {"endless random bytes", "/dev/urandom"},
      {"a FIFO without a writer", fifo},
      {"a directory", dir.File("dir.ini")},
      {"one byte past the limit, sparse", sparse},
      {"one line past the limit", longLine},
  };
  for (const auto &c : cases) EXPECT_EQ(BoundedQuery(c.path, "k"), "0xBFFF00A1 8 fallback") << c.what;
}

TEST(OddFiles, AFileOfTheLimitsSizeInOneLineReadsWhole) {
  TempDir dir;
  // The status of a query that read its file (without an attached library
  // it is that of releasing a semaphore that does not exist yet).
  std::string ordinary = BoundedQuery(dir.Write("small.ini", "[S]\nk=v\n"), "k");
  ASSERT_EQ(ordinary.substr(10), " 1 v");
  std::string success = ordinary.substr(0, 10);
  EXPECT_NE(success, "0xBFFF00A1");

  const std::string head = "[S]\nk=";
  std::string path = dir.Write("line.ini", head + std::string(kLimit - head.size(), 'v'));
  EXPECT_EQ(BoundedQuery(path, "k"), success + " " + std::to_string(kLimit - head.size()) + " vvvvvvvvvvvvvvvv");
  // A missing file is no failure either: the default, with the same status.
  EXPECT_EQ(BoundedQuery(dir.File("missing.ini"), "k"), success + " 8 fallback");
}

}  // namespace
}  // namespace kxvisa::test
