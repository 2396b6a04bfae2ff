// SPDX-License-Identifier: MIT
#include "sim_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "support/emulation.h"

namespace kxvisa::test {
namespace {

using Clock = std::chrono::steady_clock;

// Runs the simulator as a child process joined by two pipes, and offers small socket helpers for
// talking to it. Spawn starts the child; the SimProcess constructor then reads announcements
// through NextLine until "ready" and sorts the endpoints by kind. Output read ahead stays in
// buffered_ for later NextLine calls. Stop reaps the child and sets exited_, which keeps the
// destructor from signalling it again. Polling loops draw on one deadline through RemainingMs,
// which stops at 0 because poll takes a negative time as no limit.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The caller owns the two descriptors handed back: *in writes to the child's standard input, *out
// reads its standard output. If a pipe cannot be made, the result is -1 and both are left
// untouched.
pid_t Spawn(const std::vector<std::string> &args, int *in, int *out) {
  // Behind the emulator when the suite runs emulated.
  std::vector<std::string> command = {KXVISA_TEST_INSTSIM};
  command.insert(command.end(), args.begin(), args.end());
  command = EmulatedCommand(command);
  int to_child[2], from_child[2];
  // O_CLOEXEC keeps these ends out of other programs the test starts; a stray write end would hide
  // end of file from the child. The copies dup2 makes on 0 and 1 do not carry the flag, so they
  // survive execv.
  if (pipe2(to_child, O_CLOEXEC) < 0) return -1;
  if (pipe2(from_child, O_CLOEXEC) < 0) {
    close(to_child[0]);
    close(to_child[1]);
    return -1;
  }
  // Holds pointers into command, which must not change before execv. It is filled before the fork
  // so that the child need not allocate.
  std::vector<char *> argv;
  for (auto &a : command) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and buffered output that the child inherited from the test.
    _exit(127);
  }
  // The parent gives up the child's ends. If it kept from_child[1], its own reads would never see
  // end of file.
  close(to_child[0]);
  close(from_child[1]);
  *in = to_child[1];
  *out = from_child[0];
  return pid;
}

}  // namespace

std::string HislipPort() {
  const char *port = std::getenv("KXVISA_TEST_HISLIP_PORT");
  return port && *port ? port : "0";
}

// Only "ready" sets ready_. A failed start, ten seconds without a complete line, end of output or
// an unexpected announcement, such as a tcp line for another address, ends the constructor with
// ok() false.
SimProcess::SimProcess(std::vector<std::string> args, bool exit_on_eof) {
  if (exit_on_eof) args.push_back("--exit-on-stdin-eof");
  pid_ = Spawn(args, &in_, &out_);
  if (pid_ < 0) return;
  for (;;) {
    std::string line = NextLine(std::chrono::seconds(10));
    if (line.empty()) return;
    std::istringstream words(line);
    std::string kind, where;
    words >> kind >> where;
    if (kind == "ready") {
      ready_ = true;
      return;
    } else if (kind == "tcp" && where == "127.0.0.1") {
      int port = 0;
      words >> port;
      ports_.push_back(port);
    } else if (kind == "hislip" && where == "127.0.0.1") {
      int port = 0;
      words >> port;
      hislip_ports_.push_back(port);
    } else if ((kind == "vxi11" || kind == "portmap") && where == "127.0.0.1") {
      int port = 0;
      words >> port;
      (kind == "vxi11" ? vxi11_ports_ : portmap_ports_).push_back(port);
    } else if (kind == "pty") {
      ptys_.push_back(where);
    } else {
      return;  // anything else is a fault the tests will show
    }
  }
}

SimProcess::~SimProcess() {
  // A child already reaped is left alone, since its pid may by then belong to another process.
  if (pid_ > 0 && !exited_) Stop(SIGKILL);
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

std::string SimProcess::NextLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // A read may bring several lines or part of one, so the buffer is searched before polling and
    // the remainder is kept. An empty line from the child looks the same to callers as a time-out.
    std::size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, RemainingMs(deadline)) <= 0) return "";
    char buf[512];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return "";
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

void SimProcess::CloseStdin() {
  if (in_ >= 0) close(in_);
  // Makes a second call and the destructor skip this descriptor, whose number may be in use again.
  in_ = -1;
}

int SimProcess::Stop(int sig, std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || exited_) return -1;
  // A sig of 0 sends nothing and just waits, for a child expected to end by itself.
  if (sig) kill(pid_, sig);
  auto deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (Clock::now() >= deadline) {
      // After SIGKILL the blocking waitpid reaps the child, so that no zombie remains.
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      exited_ = true;
      return -1;
    }
    usleep(2000);
  }
  exited_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool ReadUntil(int fd, std::string_view end, std::string &out, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Only the tail of out is compared, and text already there counts. If more bytes follow end in
  // the same read, the loop goes on.
  while (out.size() < end.size() || out.compare(out.size() - end.size(), end.size(), end) != 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, RemainingMs(deadline)) <= 0) return false;
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

std::string ReadFor(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, RemainingMs(deadline)) <= 0) return out;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int RunSimulator(const std::vector<std::string> &args, std::string *output) {
  int in = -1, out = -1;
  pid_t pid = Spawn(args, &in, &out);
  if (pid < 0) return -1;
  // The child sees end of file on its input at once. Its output is then drained before waitpid,
  // because a child blocked on a full pipe would never exit.
  close(in);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(out);
  int status = 0;
  waitpid(pid, &status, 0);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kxvisa::test
