// SPDX-License-Identifier: MIT
#include "support/library.h"
#include "support/emulation.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kxvisa/lifetime.h"
#include "lifetime/attach.h"
#include "section/state.h"

// Gives tests an attached library, a temporary installation and peer processes that they talk to
// line by line. LibraryTest attaches before each test and detaches after it, through the same two
// functions that other tests can call directly. TempInstall writes the files, and Use points the
// environment at them. Peer starts its program through Spawn with a pipe in each direction, and
// RunPeer takes one from start to exit. Wait reaps the peer and sets waited_, which the destructor
// checks.
extern char **environ;

namespace kxvisa::test {

bool AttachLibrary() {
  // A test that ends its process without detaching (exit, a fatal
  // assertion in a helper thread) would leave its section and mutex table
  // in /dev/shm: detach at exit whatever remains attached.
  static bool atExit = (atexit([] {
                          // The static initializer registers this handler once, however often a
                          // test attaches. The check skips the detach when no services block
                          // remains.
                          if (lib::ServicesBlock()) lib::Detach();
                        }),
                        true);
  (void)atExit;
  return lib::Attach();
}
bool DetachLibrary() { return lib::Detach(); }

void LibraryTest::SetUp() {
  char reason[KXVISA_ATTACH_REASON_SIZE];
  // The message is evaluated only when attaching fails. The comma expression first fills reason
  // and then yields it for printing.
  ASSERT_TRUE(AttachLibrary()) << (kxvisaGetAttachStatus(reason), reason);
}

void LibraryTest::TearDown() { DetachLibrary(); }

TempInstall::TempInstall(const std::vector<std::string> &configLines, bool writeConfig) {
  char tmpl[] = "/tmp/kxvisa-test-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so tmpl has to be a writable array.
  const char *d = mkdtemp(tmpl);
  if (!d) abort();
  dir_ = d;
  std::string conf = dir_ + "/WinCE/KXvisa";
  if (system(("mkdir -p '" + conf + "'").c_str()) != 0) abort();
  if (writeConfig) {
    std::ofstream ini(conf + "/visaconf.ini");
    ini << "[VISA-CONFIG]\n";
    for (const std::string &line : configLines) ini << line << "\n";
  }
  registry_ = dir_ + "/registry.ini";
  std::ofstream reg(registry_);
  reg << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velantix\\KX-VISA for Windows CE]\nInstDir=" << dir_ << "\n";
}

TempInstall::~TempInstall() {
  if (system(("rm -rf '" + dir_ + "'").c_str()) != 0) {
  }
}

// Overwrites an earlier value, so the last installation used wins. Peers started afterwards
// inherit it.
void TempInstall::Use() const { setenv("KXVISA_REGISTRY", registry_.c_str(), 1); }

std::vector<std::string> NamespaceFiles() {
  std::vector<std::string> found;
  const char *ns = getenv("KXVISA_NAMESPACE");
  // With an empty prefix the comparison below would match all files in /dev/shm, and
  // SweepNamespace would then try to remove them.
  if (!ns || !*ns) return found;
  DIR *d = opendir("/dev/shm");
  if (!d) return found;
  while (dirent *e = readdir(d))
    if (strncmp(e->d_name, ns, strlen(ns)) == 0) found.push_back(e->d_name);
  closedir(d);
  return found;
}

void SweepNamespace() {
  for (const std::string &name : NamespaceFiles()) {
    std::string path = "/dev/shm/" + name;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    // The segments' own protocol: guard byte 0, users byte 1.
    struct flock guard = {};
    guard.l_type = F_WRLCK;
    guard.l_whence = SEEK_SET;
    guard.l_start = 0;
    guard.l_len = 1;
    struct flock users = guard;
    users.l_start = 1;
    // The file goes only if both locks are granted at once. F_OFD_SETLK does not wait, so a
    // conflicting lock on either byte makes it fail and the segment stays. Closing fd releases
    // what was taken.
    if (fcntl(fd, F_OFD_SETLK, &guard) == 0 && fcntl(fd, F_OFD_SETLK, &users) == 0) unlink(path.c_str());
    close(fd);
  }
}

namespace {

// Starts the peer with script as its arguments and env added to this
// process's environment; *out and *in get pipe ends to its stdout / stdin.
int Spawn(const std::vector<std::string> &script, const std::vector<std::string> &env, int *out, int *in) {
  int o[2], i[2];
  if (pipe2(o, O_CLOEXEC) != 0 || pipe2(i, O_CLOEXEC) != 0) abort();
  // Built before the fork, behind the emulator when the tests run emulated.
  std::vector<std::string> command{KXVISA_TEST_PEER};
  command.insert(command.end(), script.begin(), script.end());
  command = EmulatedCommand(command);
  std::vector<char *> argv;
  for (std::string &a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  // putenv takes a char pointer to a writable string and keeps that pointer, so the child needs
  // strings of its own that last until the exec.
  std::vector<std::string> envCopy = env;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(o[1], 1);
    dup2(i[0], 0);
    for (std::string &e : envCopy) putenv(e.data());
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // With the parent's copy of this write end closed, ReadLine can see end of file once the peer
  // has gone.
  close(o[1]);
  close(i[0]);
  *out = o[0];
  *in = i[1];
  return pid;
}

}  // namespace

// Collecting stops at the first empty result: end of output, 30 seconds of silence or an empty
// line from the peer. exitStatus receives the raw waitpid value, to be taken apart with WIFEXITED
// and the like.
std::string RunPeer(const std::vector<std::string> &script, int *exitStatus, const std::vector<std::string> &env) {
  Peer peer(script, env);
  std::string all, line;
  while (!(line = peer.ReadLine(30000)).empty()) all += line + "\n";
  int status = peer.Wait();
  if (exitStatus) *exitStatus = status;
  return all;
}

Peer::Peer(const std::vector<std::string> &script, const std::vector<std::string> &env) {
  pid_ = Spawn(script, env, &out_, &in_);
}

Peer::~Peer() {
  if (!waited_) {
    // Without the kill, Wait could block on a peer that does not end by itself.
    kill(pid_, SIGKILL);
    Wait();
  }
  close(out_);
  if (in_ >= 0) close(in_);
}

std::string Peer::ReadLine(int timeoutMs) {
  for (;;) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    pollfd p{out_, POLLIN, 0};
    // The time-out starts afresh with each poll, so a line that arrives in pieces may take longer
    // in total.
    int r = poll(&p, 1, timeoutMs);
    if (r <= 0) return "";
    char buf[512];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return "";
    buffer_.append(buf, size_t(n));
  }
}

// Lines before the wanted one are read and dropped, so waits must follow the order in which the
// peer prints. The time-out applies to each line.
bool Peer::WaitFor(const std::string &want, int timeoutMs) {
  for (;;) {
    std::string line = ReadLine(timeoutMs);
    if (line.empty()) return false;
    if (line == want) return true;
  }
}

void Peer::Send(const std::string &line) {
  std::string l = line + "\n";
  if (write(in_, l.data(), l.size()) != ssize_t(l.size())) {
  }
}

void Peer::Kill(int signal) { kill(pid_, signal); }

int Peer::Wait() {
  if (!waited_) {
    // Closing the pipe first gives a peer that reads its input an end of file, so it can finish.
    // Later calls return the stored status, because a child can be reaped only once.
    if (in_ >= 0) {
      close(in_);
      in_ = -1;
    }
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
  }
  return status_;
}

}  // namespace kxvisa::test
