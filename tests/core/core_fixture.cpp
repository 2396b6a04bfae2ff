// SPDX-License-Identifier: MIT
#include "core/core_fixture.h"

#include "support/emulation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kxvisa::coretest {

// Needs KXVISA_CORE_TEST_DIR in the environment, which RunChild exports before it starts the test
// program. A failed fopen ends this function through ASSERT_NE, but the caller's test goes on with
// the old file.
void WriteConfig(const std::string &text) {
  static int generation = 0;
  std::string path = std::string(getenv("KXVISA_CORE_TEST_DIR")) + "/WinCE/KXvisa/visaconf.ini";
  FILE *f = fopen(path.c_str(), "we");
  ASSERT_NE(f, nullptr);
  fputs(text.c_str(), f);
  fclose(f);
  // Distinct times, far from now, however fast the edits come.
  timespec times[2] = {{1000000 + ++generation, 0}, {1000000 + generation, 0}};
  // Must follow fclose: writing out the buffered text would stamp the file with the current time
  // again. The first call sets 1000001 s, the second 1000002 s, for access and modification alike.
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

namespace {
// The address leaves the port at 0, so the kernel picks a free one and getsockname reads it back.
// On failure the result is -1 and *port keeps its value.
int Listen(uint16_t *port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Send may take only a part, so the loop goes on from the bytes already done. MSG_NOSIGNAL turns a
// connection the client has closed into a false result instead of a SIGPIPE that would end the
// test program.
bool SendAll(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}
}  // namespace

uint16_t UnusedPort() {
  uint16_t port = 0;
  int fd = Listen(&port);
  close(fd);
  return port;
}

// The socket listens before the constructor returns, so a client may connect at once even if the
// acceptor has not run yet. On failure no thread starts, and the destructor copes through its
// joinable and descriptor checks.
LineServer::LineServer() {
  listener_ = Listen(&port_);
  if (listener_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
    return;
  }
  acceptor_ = std::thread([this] { Accept(); });
}

// The order matters: once the acceptor has been joined, nothing adds to clients_ or threads_, so
// the loops after it see complete lists.
LineServer::~LineServer() {
  if (wake_[1] >= 0 && write(wake_[1], "x", 1) != 1) perror("wake");
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Shutdown makes a blocked recv in Serve return, while the descriptor stays valid. Closing
    // here could let its number be reused while a thread still reads from it.
    for (int fd : clients_) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread &t : threads_) t.join();
  for (int fd : clients_) close(fd);
  if (listener_ >= 0) close(listener_);
  for (int fd : wake_)
    if (fd >= 0) close(fd);
}

std::string LineServer::Resource(const char *host) const {
  return "TCPIP0::" + std::string(host) + "::" + std::to_string(port_) + "::SOCKET";
}

// Waits on the listener and the wake pipe together, because a plain accept could not be ended by
// the destructor. An interrupted poll or a failed accept just tries again.
void LineServer::Accept() {
  for (;;) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the serving thread starts, so a client that has had an answer finds itself in
    // connections().
    connections_.fetch_add(1);
    std::lock_guard<std::mutex> lock(mu_);
    clients_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

// TCP keeps no line limits, so bytes gather in buffer until a '\n' shows up. After "*IDN?\nQUI"
// the first line is answered and "QUI" waits for the next recv; one chunk may also hold several
// lines.
void LineServer::Serve(int fd) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buffer.append(chunk, size_t(n));
    size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      if (line == "*IDN?") {
        SendAll(fd, "KX,Echo,0,1\n");
      } else if (line == "*STB?") {
        SendAll(fd, "66\n");
      } else if (line.rfind("SEND ", 0) == 0) {
        SendAll(fd, std::string(size_t(atoi(line.c_str() + 5)), 'x'));
      } else if (line == "CLOSE") {
        // Only shut down here: the descriptor stays in clients_, and the destructor closes it
        // once.
        shutdown(fd, SHUT_RDWR);
        return;
      } else if (line != "QUIET") {
        SendAll(fd, line + "\n");
      }
    }
  }
}

void CoreTest::SetUp() { ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS); }

// GoogleTest calls TearDown even when SetUp has failed, hence the check of rm_.
void CoreTest::TearDown() {
  if (rm_) {
    EXPECT_EQ(viClose(rm_), VI_SUCCESS);
  }
}

ViSession CoreTest::Open(const std::string &name, ViAccessMode mode) {
  ViSession vi = VI_NULL;
  ViStatus status = viOpen(rm_, name.c_str(), mode, 2000, &vi);
  EXPECT_EQ(status, VI_SUCCESS) << name;
  return vi;
}

void CoreTest::Write(ViSession vi, const std::string &text) {
  ViUInt32 n = 0;
  ASSERT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>(text.data()), ViUInt32(text.size()), &n), VI_SUCCESS);
  ASSERT_EQ(n, text.size());
}

ViStatus CoreTest::Read(ViSession vi, ViUInt32 count, std::string *out) {
  std::string buf(count, '\0');
  ViUInt32 n = 0;
  ViStatus status = viRead(vi, reinterpret_cast<ViPBuf>(buf.data()), count, &n);
  out->assign(buf.data(), n);
  return status;
}

// Switches the termination character on and leaves it on, so later reads of this session also stop
// at '\n'. The returned reply includes that '\n'.
std::string CoreTest::Query(ViSession vi, const std::string &text) {
  ViUInt32 n = 0;
  std::string line = text + "\n";
  EXPECT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>(line.data()), ViUInt32(line.size()), &n), VI_SUCCESS);
  EXPECT_EQ(viSetAttribute(vi, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
  char reply[1024];
  EXPECT_EQ(viRead(vi, reinterpret_cast<ViPBuf>(reply), sizeof reply, &n), VI_SUCCESS_TERM_CHAR);
  return std::string(reply, n);
}

std::vector<std::string> PeerCommand(const std::vector<std::string> &args) {
  std::vector<std::string> argv{KXVISA_CORE_TEST_PEER};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::EmulatedCommand(argv);
}

// Passes the plain command, since RunProgram adds the emulator itself; going through PeerCommand
// would wrap it twice.
std::string RunPeer(const std::vector<std::string> &args) {
  std::vector<std::string> argv{KXVISA_CORE_TEST_PEER};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

std::string RunProgram(const std::vector<std::string> &args, int *exitStatus) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "";
  // Built before fork, so that the child, copied from a process that may have other threads, only
  // has to call dup2, execv and _exit.
  std::vector<std::string> command = test::EmulatedCommand(args);
  std::vector<char *> argv;
  for (std::string &a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The copy on descriptor 1 does not inherit O_CLOEXEC and survives execv, while both original
    // pipe ends close there.
    dup2(out[1], 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // While the parent held this end, its read loop would never see the end of the output.
  close(out[1]);
  std::string text;
  char chunk[256];
  ssize_t n;
  while ((n = read(out[0], chunk, sizeof chunk)) > 0) text.append(chunk, size_t(n));
  close(out[0]);
  int status = 0;
  // Waits after the output is drained; the other way round, a child with more output than the pipe
  // holds would block for good.
  waitpid(pid, &status, 0);
  // A program ended by a signal gives -1, and one that could not be started gives 127.
  if (exitStatus) *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return text;
}

}  // namespace kxvisa::coretest
