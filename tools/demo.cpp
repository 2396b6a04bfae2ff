// SPDX-License-Identifier: MIT
// kxvisa demo: a narrated end-to-end run of locking between two real
// processes, on a namespace of its own so that it never meets the state of
// running applications.
//
// The demo process starts itself again as a child with KXVISA_NAMESPACE set
// to a fresh "kxvisa-demo-<pid>-" prefix (the library attaches at load,
// before main, so the setting must be in place first). It then starts a second
// process, "kxvisa demo-peer", and drives it line by line over pipes: each
// request is one line on the peer's standard input, each answer one line on
// its standard output. Both open a session on the same resource, and every
// step compares the statuses the library returned with the expected ones.
//
// Divisions: sessions, the peer (its command loop), the driver's pipe
// handling, the steps.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common.h"
#include "demo_async.h"
#include "kxvisa/lock.h"
#include "kxvisa/objects.h"
#include "kxvisa/platform.h"
#include "kxvisa/resource.h"

namespace kxtool {
namespace {

const char kDemoUsage[] =
    "usage: kxvisa demo [--quiet]\n"
    "\n"
    "Runs two processes against one resource and shows, step by step, what the\n"
    "library did and what was expected: an exclusive lock that the other process's\n"
    "operation gate refuses, a shared lock joined with the generated access key,\n"
    "an asynchronous read completing through the worker thread and a handler, and\n"
    "a lock holder killed with SIGKILL whose lock is recovered. The run uses a\n"
    "private namespace (KXVISA_NAMESPACE=kxvisa-demo-<pid>-) and leaves nothing\n"
    "behind.\n"
    "\n"
    "  --quiet   print only the verdict of each step\n"
    "\n"
    "Exit status: 0 when every step did what it should, 1 otherwise.\n";

constexpr ViUInt16 kDemoResource = 0x4B58;  // identity word A of the demo's resource
constexpr char kNamespacePrefix[] = "kxvisa-demo-";

// ---- sessions -------------------------------------------------------------

kxvisaSessionIO *OpenSession() {
  ViObject handle = 0;
  auto *s = static_cast<kxvisaSessionIO *>(kxvisaCreateObject(KXVISA_KIND_SESSION_IO, sizeof(kxvisaSessionIO), &handle));
  if (!s) return nullptr;
  s->handle = handle;
  s->ownerProcess = visaProcGetID();
  s->rsrcIdA = kDemoResource;
  s->rsrcIdB = 1;
  if (!kxvisaRsrcOpenSession(s)) {
    kxvisaFreeObject(KXVISA_KIND_SESSION_IO, s, handle);
    return nullptr;
  }
  return s;
}

void CloseSession(kxvisaSessionIO *s) {
  if (!s) return;
  kxvisaUnlockAllSessionLocks(s);
  kxvisaRsrcCloseSession(s->rsrcRecord);
  kxvisaFreeObject(KXVISA_KIND_SESSION_IO, s, s->handle);
}

// Passes the gate and leaves it again; the entry's status.
ViStatus TryOperation(kxvisaSessionIO *s) {
  ViUInt16 entered = 0;
  ViStatus st = visaEnterLockOper(s->handle, &entered);
  visaExitLockOper(s, entered);
  return st;
}

std::string Hex(ViStatus st) {
  char buf[16];
  snprintf(buf, sizeof buf, "%08X", unsigned(st));
  return buf;
}

}  // namespace

// ---- the peer ---------------------------------------------------------------
//
// Requests and answers:
//   open                  "open 1|0"
//   lock TYPE TIMEOUT [KEY]  "lock <status> <key or ->"; blanks of KEY
//                         are sent as 0x1F
//   unlock                "unlock <status>"
//   gate                  "gate <status>"
//   pid                   "pid <process id>"
//   close                 "close"
//   exit                  ends (closing the session first)
int CmdDemoPeer(int, char **) {
  kxvisaSessionIO *s = nullptr;
  char line[1024];
  setvbuf(stdout, nullptr, _IOLBF, 0);
  while (fgets(line, sizeof line, stdin)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "open") {
      s = OpenSession();
      printf("open %d\n", s ? 1 : 0);
    } else if (cmd == "lock" && s) {
      unsigned type = 0, timeout = 0;
      std::string key;
      in >> type >> timeout >> key;
      for (char &c : key)
        if (c == '\x1f') c = ' ';  // the driver's stand-in for a blank
      ViChar granted[KXVISA_ACCESS_KEY_SIZE] = {0};
      ViStatus st = kxvisaLock(s, type, timeout, key.empty() ? nullptr : key.c_str(), granted);
      printf("lock %s %s\n", Hex(st).c_str(), granted[0] ? granted : "-");
    } else if (cmd == "unlock" && s) {
      printf("unlock %s\n", Hex(kxvisaUnlock(s)).c_str());
    } else if (cmd == "gate" && s) {
      printf("gate %s\n", Hex(TryOperation(s)).c_str());
    } else if (cmd == "pid") {
      printf("pid %u\n", visaProcGetID());
    } else if (cmd == "close") {
      CloseSession(s);
      s = nullptr;
      printf("close\n");
    } else if (cmd == "exit") {
      break;
    } else {
      printf("error unknown request\n");
    }
  }
  CloseSession(s);
  return 0;
}

namespace {

// ---- the driver's side of the pipes ---------------------------------------

class PeerProcess {
 public:
  bool Start() {
    int toPeer[2], fromPeer[2];
    if (pipe2(toPeer, O_CLOEXEC) != 0) return false;
    if (pipe2(fromPeer, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(toPeer[0], 0);
      dup2(fromPeer[1], 1);
      char self[] = "kxvisa", sub[] = "demo-peer";
      char *args[] = {self, sub, nullptr};
      execv("/proc/self/exe", args);
      _exit(127);
    }
    close(toPeer[0]);
    close(fromPeer[1]);
    in_ = toPeer[1];
    out_ = fromPeer[0];
    return true;
  }

  // Sends one request and returns the answer's words; empty when the peer
  // did not answer within 10 s.
  std::vector<std::string> Ask(const std::string &request) {
    std::string line = request + "\n";
    if (write(in_, line.data(), line.size()) != ssize_t(line.size())) return {};
    std::string answer;
    if (!ReadLine(&answer, 10000)) return {};
    std::istringstream words(answer);
    std::vector<std::string> out;
    for (std::string w; words >> w;) out.push_back(w);
    return out;
  }

  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  int Wait() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return status;
  }

  void Finish() {
    if (pid_ <= 0) return;
    Ask("exit");
    close(in_);
    // A peer that does not end by itself within a second is stopped.
    for (int i = 0; i < 100; ++i) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      usleep(10000);
    }
    Kill();
  }

  ~PeerProcess() {
    Kill();
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }

 private:
  bool ReadLine(std::string *line, int timeoutMs) {
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        *line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      struct pollfd p = {out_, POLLIN, 0};
      int r = poll(&p, 1, timeoutMs);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      char buf[512];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      buffer_.append(buf, size_t(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

// ---- the steps ------------------------------------------------------------

struct Narrator {
  bool quiet = false;
  int failures = 0;
  int step = 0;

  void Title(const char *text) {
    ++step;
    printf("\n%d. %s\n", step, text);
  }
  // One check: what happened, what was expected, and whether they agree.
  bool Check(bool ok, const char *fmt, ...) __attribute__((format(printf, 3, 4))) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (!ok) ++failures;
    if (!quiet || !ok) printf("   %-6s %s\n", ok ? "ok" : "FAILED", buf);
    return ok;
  }
  void Note(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (quiet) return;
    va_list ap;
    va_start(ap, fmt);
    printf("   ");
    vprintf(fmt, ap);
    printf("\n");
    va_end(ap);
  }
};

// "<status> <name>" of a hexadecimal status word from the peer.
std::string Named(const std::string &hex) { return StatusText(ViStatus(strtoul(hex.c_str(), nullptr, 16))); }

bool Is(const std::vector<std::string> &answer, size_t word, ViStatus want) {
  return answer.size() > word && strtoul(answer[word].c_str(), nullptr, 16) == uint32_t(want);
}

std::string Word(const std::vector<std::string> &answer, size_t word) {
  return answer.size() > word ? Named(answer[word]) : std::string("no answer");
}

int RunSteps(bool quiet) {
  Narrator n;
  n.quiet = quiet;
  printf("kxvisa demo: two processes, one resource, namespace %s\n", getenv("KXVISA_NAMESPACE"));

  // Step 1: both processes open a session on the resource.
  n.Title("Both processes open a session on the same resource.");
  kxvisaSessionIO *a = OpenSession();
  if (!n.Check(a != nullptr, "this process (%u) opened its session", visaProcGetID())) return 1;
  PeerProcess peer;
  if (!n.Check(peer.Start(), "started the second process")) return 1;
  auto pidAnswer = peer.Ask("pid");
  unsigned peerPid = pidAnswer.size() > 1 ? unsigned(strtoul(pidAnswer[1].c_str(), nullptr, 10)) : 0;
  auto answer = peer.Ask("open");
  if (!n.Check(answer.size() > 1 && answer[1] == "1", "the second process (%u) opened its session", peerPid)) {
    CloseSession(a);
    return 1;
  }
  kxvisaRsrcRecord *record = a->rsrcRecord;
  ViUInt32 count = kxvisaRsrcGetSessionCount(record);
  n.Check(count == 2, "the shared resource record #%u counts %u sessions (expected 2)", record->index, count);

  // Step 2: exclusive lock and the gate.
  n.Title("This process takes an exclusive lock; the other's operations are refused.");
  ViStatus st = kxvisaLock(a, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr);
  n.Check(st == VI_SUCCESS, "exclusive lock: %s (expected VI_SUCCESS)", StatusText(st).c_str());
  answer = peer.Ask("gate");
  n.Check(Is(answer, 1, ViStatus(0xBFFF000F)), "the other process's operation at the gate: %s (expected VI_ERROR_RSRC_LOCKED)",
          Word(answer, 1).c_str());
  st = TryOperation(a);
  n.Check(st == VI_SUCCESS, "this process's own operation: %s (expected VI_SUCCESS)", StatusText(st).c_str());
  answer = peer.Ask("lock 1 100");
  n.Check(Is(answer, 1, ViStatus(0xBFFF000F)),
          "the other process asks for the lock with a 100 ms time-out: %s (expected VI_ERROR_RSRC_LOCKED)",
          Word(answer, 1).c_str());
  st = kxvisaUnlock(a);
  n.Check(st == VI_SUCCESS, "unlock: %s (expected VI_SUCCESS)", StatusText(st).c_str());
  answer = peer.Ask("gate");
  n.Check(Is(answer, 1, VI_SUCCESS), "the other process's operation now: %s (expected VI_SUCCESS)", Word(answer, 1).c_str());

  // Step 3: a shared lock and its key.
  n.Title("This process takes a shared lock; the other joins it with the generated key.");
  ViChar key[KXVISA_ACCESS_KEY_SIZE] = {0};
  st = kxvisaLock(a, VI_SHARED_LOCK, 0, nullptr, key);
  n.Check(st == VI_SUCCESS && key[0], "shared lock: %s, generated key \"%s\" (expected VI_SUCCESS and a key)",
          StatusText(st).c_str(), key);
  answer = peer.Ask("lock 2 0 not-the-key");
  n.Check(Is(answer, 1, ViStatus(0xBFFF0021)), "the other process with a wrong key: %s (expected VI_ERROR_INV_ACCESS_KEY)",
          Word(answer, 1).c_str());
  answer = peer.Ask("gate");
  n.Check(Is(answer, 1, ViStatus(0xBFFF000F)), "the other process's operation before it joins: %s (expected VI_ERROR_RSRC_LOCKED)",
          Word(answer, 1).c_str());
  // Keys contain blanks; the peer takes the rest of the line as the key.
  std::string keyWord = key;
  for (char &c : keyWord)
    if (c == ' ') c = '\x1f';
  answer = peer.Ask(std::string("lock 2 0 ") + keyWord);
  n.Check(Is(answer, 1, VI_SUCCESS), "the other process with the generated key: %s (expected VI_SUCCESS)",
          Word(answer, 1).c_str());
  n.Check(record->sharedHolders == 2, "the record counts %u shared holders (expected 2)", record->sharedHolders);
  answer = peer.Ask("gate");
  n.Check(Is(answer, 1, VI_SUCCESS), "the other process's operation as a holder: %s (expected VI_SUCCESS)",
          Word(answer, 1).c_str());
  answer = peer.Ask("unlock");
  st = kxvisaUnlock(a);
  n.Check(Is(answer, 1, VI_SUCCESS) && st == VI_SUCCESS, "both unlock: %s and %s (expected VI_SUCCESS twice)",
          Word(answer, 1).c_str(), StatusText(st).c_str());

  // Step 4: the asynchronous read, when the simulated passport is built in.
  if (DemoAsyncAvailable()) {
    n.Title("An asynchronous read completes through the worker thread and a handler.");
    for (const DemoLine &line : DemoAsyncRead()) {
      if (line.kind == DemoLine::kNote)
        n.Note("%s", line.text.c_str());
      else
        n.Check(line.kind == DemoLine::kPassed, "%s", line.text.c_str());
    }
  }

  // Step 5: a holder that dies.
  n.Title("The other process takes the exclusive lock and is killed with SIGKILL.");
  answer = peer.Ask("lock 1 0");
  n.Check(Is(answer, 1, VI_SUCCESS), "the other process's exclusive lock: %s (expected VI_SUCCESS)", Word(answer, 1).c_str());
  st = TryOperation(a);
  n.Check(st == ViStatus(0xBFFF000F), "this process's operation: %s (expected VI_ERROR_RSRC_LOCKED)", StatusText(st).c_str());
  peer.Kill();
  ViBoolean alive = VI_TRUE;
  visaProcIsAlive(peerPid, &alive);
  n.Check(!alive && record->lockState == KXVISA_LOCK_EXCLUSIVE_STATE && record->exclusiveProcess == peerPid,
          "process %u is gone; the record still shows its exclusive lock (expected: left behind by the dead holder)",
          peerPid);
  st = kxvisaLock(a, VI_EXCLUSIVE_LOCK, 1000, nullptr, nullptr);
  n.Check(st == VI_SUCCESS && record->exclusiveProcess == visaProcGetID(),
          "this process asks for the exclusive lock: %s, holder now process %u (expected VI_SUCCESS: the dead "
          "holder's lock is recovered)",
          StatusText(st).c_str(), record->exclusiveProcess);
  ViUInt32 sessions = kxvisaRsrcGetSessionCount(record);
  if (sessions == 1)
    n.Note("the record counts 1 session, this process's own: the dead process's was taken back with its lock");
  else
    n.Note("the record counts %u sessions: the dead process's is taken back at the next attach or detach", sessions);
  kxvisaUnlock(a);
  CloseSession(a);

  if (n.failures == 0)
    printf("\nkxvisa demo: all %d steps did what they should.\n", n.step);
  else
    printf("\nkxvisa demo: %d check%s FAILED.\n", n.failures, n.failures == 1 ? "" : "s");
  return n.failures == 0 ? 0 : 1;
}

}  // namespace

int CmdDemo(int argc, char **argv, char **fullArgv) {
  bool quiet = false;
  for (int i = 0; i < argc; ++i) {
    if (IsHelp(argv[i])) {
      fputs(kDemoUsage, stdout);
      return 0;
    }
    if (!strcmp(argv[i], "--quiet")) {
      quiet = true;
      continue;
    }
    fprintf(stderr, "kxvisa demo: unknown option '%s'\n%s", argv[i], kDemoUsage);
    return 2;
  }
  const char *ns = getenv("KXVISA_NAMESPACE");
  const char *parent = getenv("KXVISA_DEMO_PARENT");
  std::string want = std::string(kNamespacePrefix) + (parent ? parent : std::to_string(getpid())) + "-";
  if (!ns || want != ns) {
    // The library attached to this process in the caller's namespace, so
    // the demo runs in a child: this process then detaches normally, and
    // nothing of it stays behind in that namespace. The child's namespace
    // is named after this process, so the child recognises it.
    if (!RequireAttach("demo")) return 1;
    fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
      fprintf(stderr, "kxvisa demo: cannot start: %s\n", strerror(errno));
      return 1;
    }
    if (child == 0) {
      setenv("KXVISA_NAMESPACE", want.c_str(), 1);
      setenv("KXVISA_DEMO_PARENT", std::to_string(getppid()).c_str(), 1);
      execv("/proc/self/exe", fullArgv);
      fprintf(stderr, "kxvisa demo: cannot start in a private namespace: %s\n", strerror(errno));
      _exit(1);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  if (!RequireAttach("demo")) return 1;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return RunSteps(quiet);
}

}  // namespace kxtool
