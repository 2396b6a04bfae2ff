// SPDX-License-Identifier: MIT
// kxvisa demo: a narrated end-to-end run of locking between two real
// processes, through the VISA API of libkxvisa.so, on a namespace and a
// configuration of its own so that it never meets the state of running
// applications.
//
// The demo process starts itself again as a child with KXVISA_NAMESPACE set
// to a fresh "kxvisa-demo-<pid>-" prefix and KXVISA_REGISTRY pointing at a
// registry file in a temporary directory, whose visaconf.ini loads only the
// simulated passport (libkxvisa_sim.so, beside libkxvisa.so): the library
// attaches at load, before main, so the settings must be in place first.
// The child then starts a second process, "kxvisa demo-peer", and drives it
// line by line over pipes: each request is one line on the peer's standard
// input, each answer one line on its standard output. Both open a session on
// the same simulated instrument with viOpen, and every step compares the
// statuses the VISA calls returned with the expected ones. What the steps
// show of the shared resource record (its session count, lock state and
// holders) is read from the services library, as kxvisa status reads it.
//
// Divisions: sessions, the peer (its command loop), the driver's pipe
// handling, the steps, the private configuration.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>
#include <vector>

#include "common.h"
#include "kxvisa/config.h"
#include "kxvisa/objects.h"
#include "kxvisa/platform.h"
#include "kxvisa/resource.h"
#include "visa.h"

namespace kxtool {
namespace {

const char kDemoUsage[] =
    "usage: kxvisa demo [--quiet]\n"
    "\n"
    "Runs two processes against one simulated instrument, through the VISA API\n"
    "(viOpen, viLock, viWrite, viRead, viReadAsync), and shows, step by step, what\n"
    "the library did and what was expected: an exclusive lock that refuses the\n"
    "other process's operations, a shared lock joined with the generated access\n"
    "key, an asynchronous read completing through the worker thread and a handler,\n"
    "and a lock holder killed with SIGKILL whose lock is recovered. The run uses a\n"
    "private namespace (KXVISA_NAMESPACE=kxvisa-demo-<pid>-) and a configuration of\n"
    "its own that loads the simulated passport (libkxvisa_sim.so, beside\n"
    "libkxvisa.so), and leaves nothing behind.\n"
    "\n"
    "  --quiet   print one line per step: ok or FAILED, and the step\n"
    "\n"
    "Exit status: 0 when every step did what it should, 1 otherwise.\n";

constexpr char kNamespacePrefix[] = "kxvisa-demo-";
// The instruments of the simulated passport the steps use.
constexpr char kResource[] = "VXI0::1::INSTR";
constexpr char kAsyncResource[] = "VXI0::2::INSTR";

// ---- sessions -------------------------------------------------------------

// A resource manager and one session of it, closed together.
struct Session {
  ViSession rm = VI_NULL;
  ViSession vi = VI_NULL;

  ViStatus Open(const char *resource) {
    ViStatus st = viOpenDefaultRM(&rm);
    if (st < VI_SUCCESS) return st;
    st = viOpen(rm, resource, VI_NO_LOCK, 0, &vi);
    if (st < VI_SUCCESS) Close();
    return st;
  }
  void Close() {
    if (rm != VI_NULL) viClose(rm);  // closes the session too
    rm = vi = VI_NULL;
  }
  ~Session() { Close(); }
};

// One operation on the instrument: a message written and read back (the
// simulated instrument returns what it was given). The first error.
ViStatus Operation(ViSession vi) {
  static const char kPing[] = "ping\n";
  ViUInt32 n = 0;
  ViStatus st = viWrite(vi, reinterpret_cast<ViConstBuf>(kPing), ViUInt32(sizeof kPing - 1), &n);
  if (st < VI_SUCCESS) return st;
  ViByte back[sizeof kPing];
  return viRead(vi, back, ViUInt32(sizeof kPing - 1), &n);
}

// The shared resource record of the one session this process has open, read
// where every process sees it; null when there is none.
kxvisaRsrcRecord *SharedRecord() {
  kxvisaRsrcRecord *found = nullptr;
  visaEnumSessions(
      [](kxvisaSession s, ViAddr user) -> ViStatus {
        *static_cast<kxvisaRsrcRecord **>(user) = reinterpret_cast<kxvisaSessionIO *>(s)->rsrcRecord;
        return VI_SUCCESS_NCHAIN;
      },
      nullptr, &found);
  return found;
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
//   open                  "open <status>"
//   lock TYPE TIMEOUT [KEY]  "lock <status> <key or ->"; blanks of KEY
//                         are sent as 0x1F
//   unlock                "unlock <status>"
//   gate                  "gate <status>" of one operation
//   pid                   "pid <process id>"
//   close                 "close"
//   exit                  ends (closing the session first)
int CmdDemoPeer(int, char **) {
  Session s;
  char line[1024];
  setvbuf(stdout, nullptr, _IOLBF, 0);
  while (fgets(line, sizeof line, stdin)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "open") {
      printf("open %s\n", Hex(s.Open(kResource)).c_str());
    } else if (cmd == "lock" && s.vi != VI_NULL) {
      unsigned type = 0, timeout = 0;
      std::string key;
      in >> type >> timeout >> key;
      for (char &c : key)
        if (c == '\x1f') c = ' ';  // the driver's stand-in for a blank
      ViChar granted[256] = {0};
      ViStatus st = viLock(s.vi, type, timeout, key.empty() ? VI_NULL : key.c_str(), granted);
      printf("lock %s %s\n", Hex(st).c_str(), granted[0] ? granted : "-");
    } else if (cmd == "unlock" && s.vi != VI_NULL) {
      printf("unlock %s\n", Hex(viUnlock(s.vi)).c_str());
    } else if (cmd == "gate" && s.vi != VI_NULL) {
      printf("gate %s\n", Hex(Operation(s.vi)).c_str());
    } else if (cmd == "pid") {
      printf("pid %u\n", visaProcGetID());
    } else if (cmd == "close") {
      s.Close();
      printf("close\n");
    } else if (cmd == "exit") {
      break;
    } else {
      printf("error unknown request\n");
    }
  }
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

// Narrates the steps. Each check says what happened, what was expected and
// whether they agree; with quiet, only one verdict line per step is printed,
// "ok" or "FAILED" with the step's title (and the first check that failed).
class Narrator {
 public:
  explicit Narrator(bool quiet) : quiet_(quiet) {}
  ~Narrator() { EndStep(); }

  void Title(const char *text) {
    EndStep();
    ++steps_;
    title_ = text;
    firstFailure_.clear();
    stepFailed_ = false;
    if (!quiet_) printf("\n%d. %s\n", steps_, text);
  }
  bool Check(bool ok, const char *fmt, ...) __attribute__((format(printf, 3, 4))) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (!ok) {
      ++failures_;
      if (!stepFailed_) firstFailure_ = buf;
      stepFailed_ = true;
    }
    if (!quiet_) printf("   %-6s %s\n", ok ? "ok" : "FAILED", buf);
    return ok;
  }
  void Note(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (quiet_) return;
    va_list ap;
    va_start(ap, fmt);
    printf("   ");
    vprintf(fmt, ap);
    printf("\n");
    va_end(ap);
  }
  // The verdict of the whole run, and the exit status.
  int Finish() {
    EndStep();
    if (!quiet_) {
      if (failures_ == 0)
        printf("\nkxvisa demo: all %d steps did what they should.\n", steps_);
      else
        printf("\nkxvisa demo: %d check%s FAILED.\n", failures_, failures_ == 1 ? "" : "s");
    }
    return failures_ == 0 ? 0 : 1;
  }

 private:
  void EndStep() {
    if (!quiet_ || title_.empty()) return;
    if (stepFailed_)
      printf("FAILED %d. %s (%s)\n", steps_, title_.c_str(), firstFailure_.c_str());
    else
      printf("ok     %d. %s\n", steps_, title_.c_str());
    title_.clear();
  }

  bool quiet_;
  int failures_ = 0;
  int steps_ = 0;
  std::string title_;
  std::string firstFailure_;
  bool stepFailed_ = false;
};

// "<status> <name>" of a hexadecimal status word from the peer.
std::string Named(const std::string &hex) { return StatusText(ViStatus(strtoul(hex.c_str(), nullptr, 16))); }

bool Is(const std::vector<std::string> &answer, size_t word, ViStatus want) {
  return answer.size() > word && strtoul(answer[word].c_str(), nullptr, 16) == uint32_t(want);
}

std::string Word(const std::vector<std::string> &answer, size_t word) {
  return answer.size() > word ? Named(answer[word]) : std::string("no answer");
}

// An I/O completion as its handler saw it, through the event's attributes.
struct Completion {
  std::mutex mu;
  std::condition_variable done;
  bool called = false;
  ViUInt32 thread = 0;
  ViStatus status = 0;
  ViUInt32 retCount = 0;
  ViJobId jobId = 0;
};

ViStatus _VI_FUNCH OnCompletion(ViSession, ViEventType type, ViEvent event, ViAddr user) {
  auto *c = static_cast<Completion *>(user);
  std::lock_guard<std::mutex> lock(c->mu);
  if (type == VI_EVENT_IO_COMPLETION) {
    c->called = true;
    c->thread = visaThreadGetID();
    viGetAttribute(event, VI_ATTR_STATUS, &c->status);
    viGetAttribute(event, VI_ATTR_RET_COUNT_32, &c->retCount);
    viGetAttribute(event, VI_ATTR_JOB_ID, &c->jobId);
  }
  c->done.notify_all();
  return VI_SUCCESS;
}

// Step 4: an asynchronous read on a session of its own (another simulated
// instrument), completed by the session's worker and reported to a handler.
void AsyncRead(Narrator &n) {
  n.Title("An asynchronous read completes through the worker thread and a handler.");
  // A transfer that reaches "MinAsyncCount" goes to the worker.
  ViChar ini[512] = {0};
  visaConfigIniPath(ini);
  ViInt32 minAsync = 512;
  visaGetIniLong(ini, "VISA-CONFIG", "MinAsyncCount", 512, &minAsync);
  const ViUInt32 count = minAsync > 1024 ? ViUInt32(minAsync) : 1024;

  Session s;
  ViStatus st = s.Open(kAsyncResource);
  if (!n.Check(st >= VI_SUCCESS, "opened a session on %s: %s", kAsyncResource, StatusText(st).c_str())) return;
  Completion c;
  st = viInstallHandler(s.vi, VI_EVENT_IO_COMPLETION, OnCompletion, &c);
  if (st == VI_SUCCESS) st = viEnableEvent(s.vi, VI_EVENT_IO_COMPLETION, VI_HNDLR, VI_NULL);
  if (!n.Check(st >= VI_SUCCESS, "installed a handler for I/O completion events: %s", StatusText(st).c_str()))
    return;
  // The simulated instrument returns what it is given: the bytes to read.
  std::vector<ViByte> data(count), buf(count, 0);
  for (ViUInt32 i = 0; i < count; ++i) data[i] = ViByte(i * 7 + 1);
  ViUInt32 written = 0;
  st = viWrite(s.vi, data.data(), count, &written);
  n.Check(st == VI_SUCCESS && written == count, "wrote %u bytes for the instrument to return: %s", count,
          StatusText(st).c_str());
  ViJobId job = 0;
  const ViUInt32 caller = visaThreadGetID();
  st = viReadAsync(s.vi, buf.data(), count, &job);
  n.Check(st == VI_SUCCESS,
          "asynchronous read of %u bytes (MinAsyncCount %d): %s (expected VI_SUCCESS: handed to the worker)", count,
          minAsync, StatusText(st).c_str());
  {
    std::unique_lock<std::mutex> lock(c.mu);
    c.done.wait_for(lock, std::chrono::seconds(5), [&] { return c.called; });
    if (n.Check(c.called, "the completion handler was called (expected within 5 s)")) {
      n.Check(c.thread != caller, "it ran on thread %u, not on the caller's thread %u (expected: the worker)",
              c.thread, caller);
      n.Check(c.status == VI_SUCCESS && c.retCount == count && c.jobId == job,
              "the event says %s, %u bytes, job 0x%08X (expected VI_SUCCESS, %u bytes, job 0x%08X)",
              StatusText(c.status).c_str(), c.retCount, unsigned(c.jobId), count, unsigned(job));
      n.Check(buf == data, "the buffer holds the instrument's bytes");
    }
  }
  st = viClose(s.vi);
  s.vi = VI_NULL;
  n.Check(st >= VI_SUCCESS, "closed the session, its worker ended: %s", StatusText(st).c_str());
}

int RunSteps(bool quiet) {
  Narrator n(quiet);
  if (!quiet) printf("kxvisa demo: two processes, one resource, namespace %s\n", getenv("KXVISA_NAMESPACE"));

  // Step 1: both processes open a session on the resource.
  n.Title("Both processes open a session on the same resource.");
  Session a;
  ViStatus st = a.Open(kResource);
  if (!n.Check(st >= VI_SUCCESS, "this process (%u) opened %s: %s", visaProcGetID(), kResource,
               StatusText(st).c_str()))
    return n.Finish();
  PeerProcess peer;
  if (!n.Check(peer.Start(), "started the second process")) return n.Finish();
  auto pidAnswer = peer.Ask("pid");
  unsigned peerPid = pidAnswer.size() > 1 ? unsigned(strtoul(pidAnswer[1].c_str(), nullptr, 10)) : 0;
  auto answer = peer.Ask("open");
  if (!n.Check(Is(answer, 1, VI_SUCCESS), "the second process (%u) opened %s: %s", peerPid, kResource,
               Word(answer, 1).c_str()))
    return n.Finish();
  kxvisaRsrcRecord *record = SharedRecord();
  if (!n.Check(record != nullptr, "this session has a shared resource record")) return n.Finish();
  ViUInt32 count = kxvisaRsrcGetSessionCount(record);
  n.Check(count == 2, "the shared resource record #%u counts %u sessions (expected 2)", record->index, count);

  // Step 2: exclusive lock and the gate.
  n.Title("This process takes an exclusive lock; the other's operations are refused.");
  st = viLock(a.vi, VI_EXCLUSIVE_LOCK, 0, VI_NULL, VI_NULL);
  n.Check(st == VI_SUCCESS, "exclusive lock: %s (expected VI_SUCCESS)", StatusText(st).c_str());
  answer = peer.Ask("gate");
  n.Check(Is(answer, 1, VI_ERROR_RSRC_LOCKED),
          "the other process's write and read: %s (expected VI_ERROR_RSRC_LOCKED)", Word(answer, 1).c_str());
  st = Operation(a.vi);
  n.Check(st == VI_SUCCESS, "this process's own write and read: %s (expected VI_SUCCESS)", StatusText(st).c_str());
  answer = peer.Ask("lock 1 100");
  n.Check(Is(answer, 1, VI_ERROR_RSRC_LOCKED),
          "the other process asks for the lock with a 100 ms time-out: %s (expected VI_ERROR_RSRC_LOCKED)",
          Word(answer, 1).c_str());
  st = viUnlock(a.vi);
  n.Check(st == VI_SUCCESS, "unlock: %s (expected VI_SUCCESS)", StatusText(st).c_str());
  answer = peer.Ask("gate");
  n.Check(Is(answer, 1, VI_SUCCESS), "the other process's write and read now: %s (expected VI_SUCCESS)",
          Word(answer, 1).c_str());

  // Step 3: a shared lock and its key.
  n.Title("This process takes a shared lock; the other joins it with the generated key.");
  ViChar key[256] = {0};
  st = viLock(a.vi, VI_SHARED_LOCK, 0, VI_NULL, key);
  n.Check(st == VI_SUCCESS && key[0], "shared lock: %s, generated key \"%s\" (expected VI_SUCCESS and a key)",
          StatusText(st).c_str(), key);
  answer = peer.Ask("lock 2 0 not-the-key");
  n.Check(Is(answer, 1, VI_ERROR_INV_ACCESS_KEY),
          "the other process with a wrong key: %s (expected VI_ERROR_INV_ACCESS_KEY)", Word(answer, 1).c_str());
  answer = peer.Ask("gate");
  n.Check(Is(answer, 1, VI_ERROR_RSRC_LOCKED),
          "the other process's write and read before it joins: %s (expected VI_ERROR_RSRC_LOCKED)",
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
  n.Check(Is(answer, 1, VI_SUCCESS), "the other process's write and read as a holder: %s (expected VI_SUCCESS)",
          Word(answer, 1).c_str());
  answer = peer.Ask("unlock");
  st = viUnlock(a.vi);
  n.Check(Is(answer, 1, VI_SUCCESS) && st == VI_SUCCESS, "both unlock: %s and %s (expected VI_SUCCESS twice)",
          Word(answer, 1).c_str(), StatusText(st).c_str());

  // Step 4: the asynchronous read.
  AsyncRead(n);

  // Step 5: a holder that dies.
  n.Title("The other process takes the exclusive lock and is killed with SIGKILL.");
  answer = peer.Ask("lock 1 0");
  n.Check(Is(answer, 1, VI_SUCCESS), "the other process's exclusive lock: %s (expected VI_SUCCESS)",
          Word(answer, 1).c_str());
  st = Operation(a.vi);
  n.Check(st == VI_ERROR_RSRC_LOCKED, "this process's write and read: %s (expected VI_ERROR_RSRC_LOCKED)",
          StatusText(st).c_str());
  peer.Kill();
  ViBoolean alive = VI_TRUE;
  visaProcIsAlive(peerPid, &alive);
  n.Check(!alive && record->lockState == KXVISA_LOCK_EXCLUSIVE_STATE && record->exclusiveProcess == peerPid,
          "process %u is gone; the record still shows its exclusive lock (expected: left behind by the dead holder)",
          peerPid);
  st = viLock(a.vi, VI_EXCLUSIVE_LOCK, 1000, VI_NULL, VI_NULL);
  n.Check(st == VI_SUCCESS && record->exclusiveProcess == visaProcGetID(),
          "this process asks for the exclusive lock: %s, holder now process %u (expected VI_SUCCESS: the dead "
          "holder's lock is recovered)",
          StatusText(st).c_str(), record->exclusiveProcess);
  ViUInt32 sessions = kxvisaRsrcGetSessionCount(record);
  if (sessions == 1)
    n.Note("the record counts 1 session, this process's own: the dead process's was taken back with its lock");
  else
    n.Note("the record counts %u sessions: the dead process's is taken back at the next attach or detach", sessions);
  viUnlock(a.vi);
  a.Close();
  return n.Finish();
}

// ---- the private configuration ----------------------------------------------

// A registry file and visaconf.ini in a temporary directory that load the
// simulated passport alone; removed again by the destructor.
class DemoConfiguration {
 public:
  bool Create() {
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kxvisa-demo-XXXXXX";
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back(0);
    if (!mkdtemp(dir.data())) return false;
    dir_ = dir.data();
    if (mkdir((dir_ + "/WinCE").c_str(), 0700) != 0 || mkdir((dir_ + "/WinCE/KXvisa").c_str(), 0700) != 0)
      return false;
    return Write(registry(), "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velantix\\KX-VISA for Windows CE]\nInstDir=" + dir_ +
                                 "\n") &&
           Write(dir_ + "/WinCE/KXvisa/visaconf.ini",
                 "; kxvisa demo: the simulated passport alone, found beside libkxvisa.so.\n"
                 "[KXVISA-PASSPORTS]\nPassport1=libkxvisa_sim.so\n");
  }
  std::string registry() const { return dir_ + "/registry.ini"; }
  ~DemoConfiguration() {
    if (dir_.empty()) return;
    for (const char *f : {"/WinCE/KXvisa/visaconf.ini", "/registry.ini"}) unlink((dir_ + f).c_str());
    for (const char *d : {"/WinCE/KXvisa", "/WinCE", ""}) rmdir((dir_ + d).c_str());
  }

 private:
  static bool Write(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = fputs(text.c_str(), f) >= 0;
    return fclose(f) == 0 && ok;
  }
  std::string dir_;
};

}  // namespace

int CmdDemo(int argc, char **argv, char **fullArgv) {
  Args args;
  if (!ParseArgs("demo", argc, argv, {{"--quiet", false}}, &args)) return 2;
  if (args.help) {
    fputs(kDemoUsage, stdout);
    return 0;
  }
  if (!args.operands.empty()) return UnexpectedArgument("demo", args.operands[0]);
  const bool quiet = args.Has("--quiet");
  const char *ns = getenv("KXVISA_NAMESPACE");
  const char *parent = getenv("KXVISA_DEMO_PARENT");
  std::string want = std::string(kNamespacePrefix) + (parent ? parent : std::to_string(getpid())) + "-";
  if (!ns || want != ns) {
    // The library attached to this process in the caller's namespace, so
    // the demo runs in a child: this process then detaches normally, and
    // nothing of it stays behind in that namespace. The child's namespace
    // is named after this process, so the child recognises it.
    if (!RequireAttach("demo")) return 1;
    DemoConfiguration config;
    if (!config.Create()) {
      fprintf(stderr, "kxvisa demo: cannot write its configuration in a temporary directory: %s\n",
              strerror(errno));
      return 1;
    }
    fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
      fprintf(stderr, "kxvisa demo: cannot start: %s\n", strerror(errno));
      return 1;
    }
    if (child == 0) {
      setenv("KXVISA_NAMESPACE", want.c_str(), 1);
      setenv("KXVISA_REGISTRY", config.registry().c_str(), 1);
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
  // A reader that goes away (kxvisa demo | head) must not kill the demo
  // between its steps: that would leave its namespace's objects and its
  // second process behind. Its writes fail instead, it runs to its end and
  // cleans up, and the failed output makes the exit status 1.
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return RunSteps(quiet);
}

}  // namespace kxtool
