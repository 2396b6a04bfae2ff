// SPDX-License-Identifier: MIT
// Tests of the kxvisa tool, run as a process the way its users run it.
// The tool is built into the build root beside the library. Every test
// process has a private namespace and the build tree's registry file (test
// main), which the tool inherits.
//
//   status    the JSON view of a state made by a peer process (sessions,
//             locks, a held system semaphore), before and after the peer is
//             killed; the view with nobody else attached
//   cleanup   refused while a peer (of this user or another) uses the
//             namespace, naming it; the files its kill left removed
//   config    --dump of a file with every syntax rule; unreadable files
//   match     exit statuses and output, names from arguments and stdin
//   demo      the whole narrated run
//   all       help, usage errors and a failed attach
//   attach    every cause of a failed attach, named with its fix (as
//             another user where a cause needs one)
//   arguments options anywhere before "--", one-line usage errors, --version
//   output    a full disk, a closed pipe, no standard output
//   match     warnings for attribute names no candidate can have
//   registry  which registry file a tool without KXVISA_REGISTRY uses: the
//             build tree's beside it, never its build tree's once copied
//             away (as installed)
#include <gtest/gtest.h>
#include <kxvisa/version.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iostream>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "json.h"
#include "kxvisa/lifetime.h"
#include "kxvisa/version.h"
#include "section/section.h"
#include "support/emulation.h"
#include "support/library.h"

namespace {

using kxtooltest::Json;

struct ToolRun {
  int exit = -1;
  std::string out, err;
  int pid = -1;  // the tool's process
};

std::string ToolPath() {
  std::string lib = KXVISA_TEST_LIBRARY;
  return lib.substr(0, lib.rfind('/')) + "/kxvisa";
}

std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
  return s;
}

constexpr int kHung = -2;  // ToolRun::exit of a run that had not ended within its time

// Where the tool's standard output goes.
enum class Sink {
  kFile,              // a file the run reads back (ToolRun::out)
  kFullDisk,          // /dev/full: every write fails with ENOSPC
  kClosedPipe,        // a pipe nobody reads, SIGPIPE at its default
  kClosedPipeIgnored, // the same with SIGPIPE ignored: writes fail with EPIPE
  kClosed,            // no descriptor 1 at all
};

// Runs the tool with args; env entries "NAME=VALUE" are set, "NAME=" unset.
// A run still going after timeoutMs is killed and reports kHung. With a uid
// (as root) the tool runs as that user, with its primary group alone.
ToolRun Tool(const std::vector<std::string> &args, const std::string &input = "",
             const std::vector<std::string> &env = {}, int timeoutMs = 100000, Sink sink = Sink::kFile,
             int uid = -1, const std::string &program = ToolPath()) {
  char outName[] = "/tmp/kxvisa-tool-out-XXXXXX", errName[] = "/tmp/kxvisa-tool-err-XXXXXX";
  int outFd = mkstemp(outName), errFd = mkstemp(errName);
  unlink(outName);
  unlink(errName);
  int in[2], unread[2];
  if (pipe(in) != 0) return {};
  if (pipe(unread) != 0) return {};
  close(unread[0]);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    switch (sink) {
      case Sink::kFile: dup2(outFd, 1); break;
      case Sink::kFullDisk: dup2(open("/dev/full", O_WRONLY), 1); break;
      case Sink::kClosedPipe: dup2(unread[1], 1); break;
      case Sink::kClosedPipeIgnored:
        dup2(unread[1], 1);
        signal(SIGPIPE, SIG_IGN);  // kept across exec
        break;
      case Sink::kClosed: close(1); break;
    }
    dup2(errFd, 2);
    close(in[1]);
    if (uid >= 0) {
      passwd *pw = getpwuid(uid_t(uid));
      if (!pw || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(uid_t(uid)) != 0) _exit(126);
    }
    for (const std::string &e : env) {
      size_t eq = e.find('=');
      if (eq + 1 == e.size())
        unsetenv(e.substr(0, eq).c_str());
      else
        setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
    }
    std::vector<std::string> command{program};
    command.insert(command.end(), args.begin(), args.end());
    command = kxvisa::test::EmulatedCommand(command);
    std::vector<char *> argv;
    for (std::string &a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(unread[1]);
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
  }
  close(in[1]);
  int status = 0;
  bool hung = true;
  for (int waited = 0; waited < timeoutMs; waited += 10) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      hung = false;
      break;
    }
    usleep(10000);
  }
  if (hung) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ToolRun r;
  r.pid = int(pid);
  r.exit = hung ? kHung : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  lseek(outFd, 0, SEEK_SET);
  lseek(errFd, 0, SEEK_SET);
  r.out = ReadAll(outFd);
  r.err = ReadAll(errFd);
  close(outFd);
  close(errFd);
  return r;
}

std::string TempFile(const std::string &content) {
  char name[] = "/tmp/kxvisa-tool-ini-XXXXXX";
  int fd = mkstemp(name);
  if (write(fd, content.data(), content.size()) != ssize_t(content.size())) ADD_FAILURE() << "write";
  close(fd);
  return name;
}

const Json *Resource(const Json &status, int idA) {
  for (const Json &r : status["resources"].array)
    if (r["id"][0].Int() == idA) return &r;
  return nullptr;
}

const Json *Semaphore(const Json &status, const std::string &name) {
  for (const Json &s : status["semaphores"].array)
    if (s["name"].string == name) return &s;
  return nullptr;
}

// ---- status -----------------------------------------------------------------

TEST(ToolStatus, ShowsThePeersSessionsLocksAndSemaphoreAndThenItsDeath) {
  KXVISA_SKIP_UNDER_TSAN();
  // The section lives while some process has it open: this one keeps it
  // open after the other is killed.
  kxvisa::test::Peer keeper({"say,ready", "hang"});
  ASSERT_TRUE(keeper.WaitFor("ready"));
  kxvisa::test::Peer peer({"lock,7,1,0", "lock,7/1,0,0", "lock,8,2,0", "sem,ToolTestSem,1,1",
                           "acquire,ToolTestSem,0", "acquire,ToolTestSem,0", "say,ready", "hang"});
  ASSERT_TRUE(peer.WaitFor("ready"));

  ToolRun r = Tool({"status", "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  Json s = Json::Parse(r.out);
  ASSERT_EQ(s.kind, Json::kObject) << r.out;

  EXPECT_EQ(s["namespace"].string, getenv("KXVISA_NAMESPACE"));
  EXPECT_EQ(s["section"]["size"].Int(), 249856);
  ASSERT_GE(s["blocks"].size(), 2u);
  EXPECT_EQ(s["blocks"][0]["name"].string, "KX-VISA Services Shared Data");
  EXPECT_EQ(s["blocks"][0]["offset"].Int(), 0);
  EXPECT_EQ(s["blocks"][0]["size"].Int(), 80192);
  EXPECT_EQ(s["blocks"][1]["name"].string, "KX-VISA Win32 Mutex Shared Memory Section");
  EXPECT_EQ(s["blocks"][1]["offset"].Int(), 84 + 80192);
  EXPECT_EQ(s["blocks"][1]["size"].Int(), 53248);
  long long used = 0;
  for (const Json &b : s["blocks"].array) used += 84 + b["size"].Int();
  EXPECT_EQ(s["free"]["offset"].Int(), used);
  EXPECT_EQ(s["free"]["size"].Int(), 249856 - used - 84);
  EXPECT_FALSE(s["chainDamaged"].boolean);

  // The two peers and the tool.
  EXPECT_EQ(s["services"]["attachCount"].Int(), 3);
  EXPECT_EQ(s["services"]["otherProcesses"].Int(), 2);
  EXPECT_EQ(s["services"]["minAsyncCount"].Int(), 512);
  EXPECT_EQ(s["services"]["maxNumResources"].Int(), 256);
  std::vector<long long> procs;
  for (const Json &p : s["processes"].array) procs.push_back(p.Int());
  EXPECT_NE(std::find(procs.begin(), procs.end(), peer.pid()), procs.end());
  EXPECT_NE(std::find(procs.begin(), procs.end(), keeper.pid()), procs.end());
  EXPECT_NE(std::find(procs.begin(), procs.end(), s["self"].Int()), procs.end());

  ASSERT_EQ(s["resources"].size(), 2u) << r.out;
  const Json *ex = Resource(s, 7);
  ASSERT_TRUE(ex);
  EXPECT_EQ((*ex)["sessions"].Int(), 2);
  EXPECT_EQ((*ex)["lock"].string, "exclusive");
  EXPECT_EQ((*ex)["exclusiveCount"].Int(), 1);
  EXPECT_EQ((*ex)["holder"]["process"].Int(), peer.pid());
  EXPECT_TRUE((*ex)["holder"]["alive"].boolean);
  EXPECT_EQ((*ex)["holder"]["session"].kind, Json::kString);
  EXPECT_EQ((*ex)["sharedHolders"].Int(), 0);
  EXPECT_EQ((*ex)["lockWaiters"].Int(), 0);
  EXPECT_EQ((*ex)["opsInProgress"].Int(), 0);
  ASSERT_EQ((*ex)["contributions"].size(), 1u) << r.out;
  EXPECT_EQ((*ex)["contributions"][0]["process"].Int(), peer.pid());
  EXPECT_EQ((*ex)["contributions"][0]["sessions"].Int(), 2);
  EXPECT_TRUE((*ex)["contributions"][0]["alive"].boolean);
  const Json *sh = Resource(s, 8);
  ASSERT_TRUE(sh);
  EXPECT_EQ((*sh)["sessions"].Int(), 1);
  EXPECT_EQ((*sh)["lock"].string, "shared");
  EXPECT_EQ((*sh)["holder"].kind, Json::kNull);
  EXPECT_EQ((*sh)["sharedHolders"].Int(), 1);
  EXPECT_TRUE((*sh)["accessKeySet"].boolean);
  ASSERT_EQ((*sh)["contributions"].size(), 1u) << r.out;
  EXPECT_EQ((*sh)["contributions"][0]["sharedHolders"].Int(), 1);
  EXPECT_EQ(s["recoveries"]["total"].Int(), 0);
  long long exRecord = (*ex)["record"].Int(), shRecord = (*sh)["record"].Int();

  const Json *sem = Semaphore(s, "ToolTestSem");
  ASSERT_TRUE(sem) << r.out;
  EXPECT_EQ((*sem)["owner"]["process"].Int(), peer.pid());
  EXPECT_TRUE((*sem)["owner"]["alive"].boolean);
  EXPECT_GT((*sem)["owner"]["thread"].Int(), 0);
  EXPECT_EQ((*sem)["holdCount"].Int(), 2);
  // The resource mutexes are system semaphores too, held by nobody now.
  for (int record : {int((*ex)["record"].Int()), int((*sh)["record"].Int())}) {
    const Json *m = Semaphore(s, "KX-VISA Mutex for Resource #" + std::to_string(record));
    ASSERT_TRUE(m) << record;
    EXPECT_EQ((*m)["owner"].kind, Json::kNull);
  }

  // A holder killed without detaching: the tool's own attach takes back
  // what it left on the records (its sessions, locks and shared share; the
  // records, left without sessions, are freed) and lists where that came
  // from; its semaphore stays, and the view says the owner is gone.
  peer.Kill(SIGKILL);
  peer.Wait();
  r = Tool({"status", "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  s = Json::Parse(r.out);
  ASSERT_EQ(s.kind, Json::kObject) << r.out;
  EXPECT_EQ(s["services"]["attachCount"].Int(), 2) << "the killed process drops out at the next attach (keeper and tool)";
  EXPECT_EQ(s["resources"].size(), 0u) << r.out;
  ASSERT_EQ(s["recoveries"]["total"].Int(), 2) << r.out;
  struct Want {
    long long record, sessions, sharedHolders;
    bool exclusive;
  } wants[] = {{exRecord, 2, 0, true}, {shRecord, 1, 1, false}};
  for (const Want &w : wants) {
    const Json *got = nullptr;
    for (const Json &c : s["recoveries"]["latest"].array)
      if (c["record"].Int() == w.record) got = &c;
    ASSERT_TRUE(got) << "record " << w.record << ": " << r.out;
    EXPECT_EQ((*got)["process"].Int(), peer.pid());
    EXPECT_EQ((*got)["sessions"].Int(), w.sessions);
    EXPECT_EQ((*got)["sharedHolders"].Int(), w.sharedHolders);
    EXPECT_EQ((*got)["exclusive"].boolean, w.exclusive);
    EXPECT_TRUE((*got)["recordFreed"].boolean);
    EXPECT_NE((*got)["recoveredBy"].Int(), peer.pid());
  }
  sem = Semaphore(s, "ToolTestSem");
  ASSERT_TRUE(sem);
  EXPECT_EQ((*sem)["owner"]["alive"].kind, Json::kBool);
  EXPECT_FALSE((*sem)["owner"]["alive"].boolean);

  // Text form: the dead holder stands out, and so does the recovery.
  r = Tool({"status"});
  ASSERT_EQ(r.exit, 0);
  EXPECT_NE(r.out.find("(DEAD)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("from process " + std::to_string(peer.pid())), std::string::npos) << r.out;
}

TEST(ToolStatus, AloneTheToolSaysNobodyElseHasTheSectionOpen) {
  ToolRun r = Tool({"status", "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  Json s = Json::Parse(r.out);
  EXPECT_EQ(s["services"]["attachCount"].Int(), 1);
  EXPECT_EQ(s["services"]["otherProcesses"].Int(), 0);
  EXPECT_EQ(s["resources"].size(), 0u);
  EXPECT_EQ(s["semaphores"].size(), 0u);
  r = Tool({"status"});
  EXPECT_NE(r.out.find("no other process has the section open"), std::string::npos) << r.out;
  // Nothing is left in /dev/shm once the tool has gone.
  EXPECT_TRUE(kxvisa::test::NamespaceFiles().empty());
}

// A namespace wedged by a process that holds one of its locks: the tool
// gives up its own attach after its short time-out, shows the section it
// reads without the library, and says what it could not read and why.
// The test process is the one that holds the lock.
int g_heldGuard = -1;

bool HoldGuard(const char *name) {
  char path[KXVISA_OBJECT_FILE_SIZE];
  if (kxvisaGetObjectFile(name, path) != VI_SUCCESS) return false;
  g_heldGuard = open(path, O_RDWR | O_CLOEXEC);
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return g_heldGuard >= 0 && fcntl(g_heldGuard, F_OFD_SETLK, &fl) == 0;
}

void ReleaseGuard() {
  close(g_heldGuard);
  g_heldGuard = -1;
}

TEST(ToolStatus, AWedgedNamespaceIsShownWithinAShortTimeWithWhatCouldNotBeRead) {
  KXVISA_SKIP_UNDER_TSAN();
  const struct {
    const char *what;
    bool (*hold)();
    void (*release)();
    const char *attachReason;  // part of the tool's reason for not attaching
    const char *heldGuard;     // the file whose guard the tool finds held, or ""
  } cases[] = {
      {"the global mutex",
       [] { return kxvisa::lib::GlobalMutexOpen() && kxvisa::lib::GlobalLock(); },
       [] {
         kxvisa::lib::GlobalUnlock();
         kxvisa::lib::GlobalMutexClose();
       },
       "has held the global mutex \"KX-VISA Global Mutex Lock\" for more than 2000 ms", ""},
      {"the section's guard", [] { return HoldGuard("KX-VISA Shared Data"); }, ReleaseGuard,
       "has held the guard lock of the section /dev/shm/", "KX-VISA Shared Data"},
      {"the mutex table's guard", [] { return HoldGuard("KX-VISA Named Mutexes"); }, ReleaseGuard,
       "has held the mutex table /dev/shm/", "KX-VISA Named Mutexes"},
  };
  // The tool chooses its short attach time-out by starting itself again,
  // which it cannot do behind the emulator; there it goes on with its
  // caller's settings, so the caller gives the same time-out.
  std::vector<std::string> env;
  if (kxvisa::test::RunsEmulated()) env.push_back("KXVISA_ATTACH_TIMEOUT=2000");
  // Keeps the namespace in use, with a session on record 5.
  kxvisa::test::Peer keeper({"lock,5,1,0", "say,ready", "hang"});
  ASSERT_TRUE(keeper.WaitFor("ready"));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.hold());
    auto start = std::chrono::steady_clock::now();
    ToolRun r = Tool({"status", "--json"}, "", env, 30000);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    c.release();
    ASSERT_NE(r.exit, kHung) << "status did not end within 30 s";
    EXPECT_LT(seconds, 15.0);
    EXPECT_EQ(r.exit, 1) << r.err;
    EXPECT_NE(r.err.find(c.attachReason), std::string::npos) << r.err;
    Json s = Json::Parse(r.out);
    ASSERT_EQ(s.kind, Json::kObject) << r.out;
    EXPECT_FALSE(s["attached"].boolean);
    EXPECT_EQ(s["section"]["size"].Int(), 249856);
    EXPECT_EQ(s["services"]["attachCount"].Int(), 1);  // the keeper alone
    EXPECT_NE(Resource(s, 5), nullptr) << r.out;
    std::string unread;
    for (const Json &u : s["unread"].array) unread += u["what"].string + ": " + u["why"].string + "\n";
    EXPECT_NE(unread.find("the library's attach: "), std::string::npos) << unread;
    if (*c.heldGuard) {
      EXPECT_NE(unread.find(std::string(c.heldGuard) + ".u" + std::to_string(geteuid()) + ": another process holds it"),
                std::string::npos)
          << unread;
    }
  }
  // Once nothing is held the tool attaches again.
  ToolRun r = Tool({"status"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out.find("could not read"), std::string::npos) << r.out;
}

// ---- cleanup --------------------------------------------------------------------

// A peer started as uid/gid (-1: this user) that says "ready" once attached
// and then sleeps until it is killed.
struct SleepingPeer {
  pid_t pid = -1;
  int out = -1;
  SleepingPeer(int uid, int gid) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::vector<std::string> command =
        kxvisa::test::EmulatedCommand({KXVISA_TEST_PEER, "status", "say,ready", "sleep,600000"});
    std::vector<char *> argv;
    for (std::string &a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      if (uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(gid_t(gid)) != 0 || setuid(uid_t(uid)) != 0)) _exit(126);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out = fds[0];
  }
  // What it said before "ready" (or before it ended).
  std::string Ready() {
    std::string said;
    char c;
    while (said.find("ready\n") == std::string::npos && read(out, &c, 1) == 1) said += c;
    return said;
  }
  void Kill() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~SleepingPeer() {
    if (pid > 0) Kill();
    if (out >= 0) close(out);
  }
};

// Files a process killed while attached left behind are removed by
// cleanup, this user's and (as root) another user's; while the process
// lives they are left as they are and it is named.
TEST(ToolCleanup, RemovesLeftOversOnlyWhenNoLivingProcessUsesThem) {
  const char *otherName = getenv("KXVISA_OTHER_USER");
  if (!otherName || !*otherName) otherName = "kxvisa-other";
  passwd *other = geteuid() == 0 ? getpwnam(otherName) : nullptr;
  passwd *me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  const struct {
    const char *what;
    int uid, gid;
    std::string user;
  } cases[] = {
      {"this user's", -1, -1, me->pw_name},
      {"another user's", other ? int(other->pw_uid) : -2, other ? int(other->pw_gid) : -2, otherName},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.uid == -2) {
      std::cout << "[ skipped  ] another user's: needs root and user " << otherName << "\n";
      continue;
    }
    const std::string tag = ".u" + std::to_string(c.uid >= 0 ? c.uid : int(geteuid()));
    const std::string section = std::string(getenv("KXVISA_NAMESPACE")) + "KX-VISA Shared Data" + tag;
    SleepingPeer peer(c.uid, c.gid);
    ASSERT_EQ(peer.Ready(), "status 0x00000000 \nready\n");
    std::vector<std::string> before = kxvisa::test::NamespaceFiles();
    std::sort(before.begin(), before.end());
    ToolRun r = Tool({"cleanup"});
    EXPECT_EQ(r.exit, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("/dev/shm/" + section + " is in use by process " + std::to_string(peer.pid) + " ("),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(", user " + c.user + ")"), std::string::npos) << r.err;
    std::vector<std::string> after = kxvisa::test::NamespaceFiles();
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);

    peer.Kill();
    ASSERT_FALSE(kxvisa::test::NamespaceFiles().empty()) << "the killed peer left nothing behind";
    r = Tool({"cleanup"});
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    // This user's files are the tool's own once it has attached: they go
    // with its detach. Another user's it removes itself.
    if (c.uid >= 0) {
      EXPECT_NE(r.out.find("removed /dev/shm/" + section + "\n"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(kxvisa::test::NamespaceFiles().empty());
  }
  EXPECT_EQ(Tool({"cleanup"}).exit, 0);
  EXPECT_TRUE(kxvisa::test::NamespaceFiles().empty());
}

// ---- config ---------------------------------------------------------------------

TEST(ToolConfig, ShowsTheFileInUseAndMarksDefaults) {
  kxvisa::test::TempInstall install({"MinAsyncCount = 64", "NumSystemSems=\"600\""});
  ToolRun r = Tool({"config", "--json"}, "", {"KXVISA_REGISTRY=" + install.registry()});
  ASSERT_EQ(r.exit, 0) << r.err;
  Json c = Json::Parse(r.out);
  ASSERT_EQ(c.kind, Json::kObject) << r.out;
  EXPECT_EQ(c["registryFile"].string, install.registry());
  EXPECT_TRUE(c["configFileExists"].boolean);
  EXPECT_EQ(c["pathSource"].string, "registry");
  EXPECT_TRUE(c["attached"].boolean);
  struct Want {
    const char *key;
    long long value;
    bool isDefault;
  };
  for (const Want &w : {Want{"MinAsyncCount", 64, false}, Want{"NumSystemSems", 600, false},
                        Want{"SharedMemSize", 196608, true}, Want{"MaxNumResources", 256, true},
                        Want{"NumProcessSems", 256, true}}) {
    EXPECT_EQ(c["values"][w.key]["value"].Int(), w.value) << w.key;
    EXPECT_EQ(c["values"][w.key]["default"].boolean, w.isDefault) << w.key;
  }
}

// ---- config --dump ------------------------------------------------------------

TEST(ToolConfigDump, ReadsEverySyntaxRuleAsTheLibraryDoes) {
  std::string text =
      "\xEF\xBB\xBF"                       // UTF-8 mark: skipped
      "orphan=1\n"                         // 1: before any header
      "; a comment\n"                      // 2
      "  [ First ]  trailing text\r\n"     // 3: CR LF is one line end
      "dq = \"double quoted\"  \n"         // 4
      "sq='single quoted'\n\r"             // 5: LF CR is one line end
      "inner = a \"b\" c\n"                // 6: inner quotes stay
      "half=\"open\n"                      // 7: no pair, kept
      "empty=\n"                           // 8: empty value, skipped
      "   \t \n"                           // 9: blank
      "no equals sign\n"                   // 10
      "[unclosed\n"                        // 11
      "[   ]\n"                            // 12
      " = nameless\n"                      // 13
      "Text Line1=abc\n"                   // 14: continuation run...
      "Text Line2= def\n"                  // 15: ...value trimmed, then joined
      "Other Line3=ghi\n"                  // 16: any base joins the run
      "dq=second\r\r"                      // 17, 18 (CR CR: two line ends)
      "[first]\n";                         // 19: duplicate section
  text += std::string("x=y\0", 4);        // 20: NUL ends a line
  text +=
      "[Second]\n"                         // 21
      "k='\n";                             // 22: a lone quote is a value
  std::string file = TempFile(text);
  ToolRun r = Tool({"config", "--dump", file, "--json"});
  unlink(file.c_str());
  ASSERT_EQ(r.exit, 0) << r.err;
  Json d = Json::Parse(r.out);
  ASSERT_EQ(d.kind, Json::kObject) << r.out;

  struct Want {
    size_t section, key;
    const char *name, *value;
    bool shadowed;
  };
  const Want keys[] = {
      {0, 0, "dq", "double quoted", false}, {0, 1, "sq", "single quoted", false},
      {0, 2, "inner", "a \"b\" c", false},  {0, 3, "half", "\"open", false},
      {0, 4, "Text", "abcdefghi", false},   {0, 5, "dq", "second", true},
      {1, 0, "x", "y", false},              {2, 0, "k", "'", false},
  };
  ASSERT_EQ(d["sections"].size(), 3u) << r.out;
  EXPECT_EQ(d["sections"][0]["name"].string, "First");
  EXPECT_EQ(d["sections"][1]["name"].string, "first");
  EXPECT_TRUE(d["sections"][1]["shadowed"].boolean);
  EXPECT_EQ(d["sections"][2]["name"].string, "Second");
  EXPECT_EQ(d["sections"][0]["keys"].size(), 6u) << r.out;
  for (const Want &w : keys) {
    const Json &k = d["sections"][w.section]["keys"][w.key];
    EXPECT_EQ(k["name"].string, w.name) << w.section << "/" << w.key;
    EXPECT_EQ(k["value"].string, w.value) << w.name;
    EXPECT_EQ(k["shadowed"].boolean, w.shadowed) << w.name;
  }

  struct Skip {
    long long line;
    const char *reasonPart;
  };
  const Skip skips[] = {{1, "before the first section"}, {8, "without a value"}, {10, "no '='"},
                        {11, "without ']'"},            {12, "empty name"},      {13, "without a name"}};
  ASSERT_EQ(d["skipped"].size(), std::size(skips)) << r.out;
  for (size_t i = 0; i < std::size(skips); ++i) {
    EXPECT_EQ(d["skipped"][i]["line"].Int(), skips[i].line) << i;
    EXPECT_NE(d["skipped"][i]["reason"].string.find(skips[i].reasonPart), std::string::npos)
        << d["skipped"][i]["reason"].string;
  }
  EXPECT_EQ(d["skipped"][2]["text"].string, "no equals sign");
}

TEST(ToolConfigDump, RefusesFilesTheLibraryCannotRead) {
  ToolRun r = Tool({"config", "--dump", "/nonexistent/visaconf.ini"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("cannot open"), std::string::npos) << r.err;

  std::string file = TempFile(std::string("\xFF\xFE[\0A\0]\0", 8));
  r = Tool({"config", "--dump", file});
  unlink(file.c_str());
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("UTF-16"), std::string::npos) << r.err;

  r = Tool({"config", "--dump"});
  EXPECT_EQ(r.exit, 2);
}

// ---- match ----------------------------------------------------------------------

TEST(ToolMatch, ExitStatusTellsWhetherAnythingMatched) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exit;
    std::string out;
  };
  const Case cases[] = {
      {{"match", "GPIB?*INSTR", "GPIB0::1::INSTR", "ASRL1::INSTR", "gpib1::2::instr"}, "", 0,
       "GPIB0::1::INSTR\ngpib1::2::instr\n"},
      {{"match", "GPIB?*INSTR", "ASRL1::INSTR"}, "", 1, ""},
      {{"match", "ASRL[0-9]*::INSTR"}, "GPIB0::1::INSTR\r\nASRL3::INSTR\n\nASRL::INSTR\n", 0,
       "ASRL3::INSTR\nASRL::INSTR\n"},
      {{"match", "?*"}, "", 1, ""},
      {{"match", "--attr", "VI_ATTR_INTF_NUM=1", "GPIB?*INSTR{VI_ATTR_INTF_NUM==1}", "GPIB1::2::INSTR"}, "", 0,
       "GPIB1::2::INSTR\n"},
      {{"match", "--attr", "VI_ATTR_INTF_NUM=0", "GPIB?*INSTR{VI_ATTR_INTF_NUM>0}", "GPIB1::2::INSTR"}, "", 1, ""},
      {{"match", "--attr", "VI_ATTR_MODEL_NAME=\"DMM 1\"", "?*{VI_ATTR_MODEL_NAME==\"DMM 1\"}", "A", "B"}, "", 0,
       "A\nB\n"},
      {{"match", "?*INSTR{VI_ATTR_RSRC_NAME==\"GPIB0::5::INSTR\"}", "GPIB0::4::INSTR", "GPIB0::5::INSTR"}, "", 0,
       "GPIB0::5::INSTR\n"},
      // An attribute nobody gave cannot be read: no candidate is found.
      {{"match", "?*{VI_ATTR_INTF_NUM==0}", "GPIB0::1::INSTR"}, "", 1, ""},
      {{"match", "GPIB(", "GPIB0::1::INSTR"}, "", 2, ""},
      {{"match", "--attr", "VI_ATTR_INTF_NUM=0", "?*{VI_ATTR_INTF_NUM==}", "GPIB0::1::INSTR"}, "", 2, ""},
      {{"match"}, "", 2, ""},
      {{"match", "--attr", "novalue", "?*", "x"}, "", 2, ""},
  };
  for (const Case &c : cases) {
    ToolRun r = Tool(c.args, c.input);
    std::string what = c.args.size() > 1 ? c.args[c.args.size() > 2 ? 1 : 1] : "";
    for (const std::string &a : c.args) what += " " + a;
    EXPECT_EQ(r.exit, c.exit) << what << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << what;
    if (c.exit == 2) {
      EXPECT_NE(r.err, "") << what;
    }
  }

  ToolRun r = Tool({"match", "--json", "GPIB?*", "GPIB0", "ASRL1"});
  Json j = Json::Parse(r.out);
  EXPECT_EQ(j["expression"].string, "GPIB?*");
  ASSERT_EQ(j["matched"].size(), 1u);
  EXPECT_EQ(j["matched"][0].string, "GPIB0");
  ASSERT_EQ(j["rejected"].size(), 1u);
  EXPECT_EQ(j["rejected"][0].string, "ASRL1");
}

// ---- demo -------------------------------------------------------------------------

// Whether the tests run behind an emulator, which a program of the target
// cannot start again by itself.
bool Emulated() { return kxvisa::test::EmulatedCommand({"x"}).size() > 1; }

TEST(ToolDemo, EveryStepDoesWhatItShould) {
  KXVISA_SKIP_UNDER_TSAN();
  if (Emulated()) GTEST_SKIP() << "the demo starts itself again, which a program cannot do under qemu-user";
  ToolRun r = Tool({"demo"});
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("steps did what they should"), std::string::npos) << r.out;
  // The read step runs on the simulated passport, loaded by the core.
  EXPECT_NE(r.out.find("An asynchronous read completes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ok     the completion handler was called"), std::string::npos) << r.out;
  // Its own namespace: nothing appears in ours, nothing stays behind.
  EXPECT_TRUE(kxvisa::test::NamespaceFiles().empty());
  // Quiet: one verdict line per step, nothing else.
  r = Tool({"demo", "--quiet"});
  EXPECT_EQ(r.exit, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("   ok "), std::string::npos) << r.out;
  std::istringstream lines(r.out);
  int step = 0;
  for (std::string line; std::getline(lines, line);)
    EXPECT_EQ(line.rfind("ok     " + std::to_string(++step) + ". ", 0), 0u) << line;
  EXPECT_EQ(step, 5) << r.out;
}

// A reader that goes away mid-run: the demo still ends its second process
// and removes its namespace, and says that its output was lost.
TEST(ToolDemo, AReaderThatGoesAwayLeavesNothingBehind) {
  KXVISA_SKIP_UNDER_TSAN();
  if (Emulated()) GTEST_SKIP() << "the demo starts itself again, which a program cannot do under qemu-user";
  ToolRun r = Tool({"demo"}, "", {}, 100000, Sink::kClosedPipe);
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_EQ(r.err.rfind("kxvisa demo: cannot write the output", 0), 0u) << r.err;
  const std::string prefix = "kxvisa-demo-" + std::to_string(r.pid) + "-";
  DIR *d = opendir("/dev/shm");
  ASSERT_NE(d, nullptr);
  while (dirent *e = readdir(d)) EXPECT_NE(std::string(e->d_name).rfind(prefix, 0), 0u) << e->d_name;
  closedir(d);
}

TEST(ToolDemo, AStepThatFailsIsNamedAndTheExitStatusSaysSo) {
  KXVISA_SKIP_UNDER_TSAN();
  if (Emulated()) GTEST_SKIP() << "the demo starts itself again, which a program cannot do under qemu-user";
  // A core library without the simulated passport beside it: the demo's
  // configuration names a passport that is not there.
  std::string lib = KXVISA_TEST_LIBRARY;
  const std::string soname = "libkxvisa.so." + std::to_string(KXVISA_VERSION_MAJOR);
  std::string core = lib.substr(0, lib.rfind('/')) + "/" + soname;
  char dir[] = "/tmp/kxvisa-nosim-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string copy = std::string(dir) + "/" + soname;
  {
    std::ifstream from(core, std::ios::binary);
    std::ofstream to(copy, std::ios::binary);
    ASSERT_TRUE(from) << core;
    to << from.rdbuf();
    ASSERT_TRUE(to) << copy;
  }
  ToolRun r = Tool({"demo", "--quiet"}, "", {std::string("LD_LIBRARY_PATH=") + dir});
  unlink(copy.c_str());
  rmdir(dir);
  EXPECT_EQ(r.exit, 1) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("FAILED 1. Both processes open a session on the same resource. (", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("VI_ERROR_RSRC_NFOUND"), std::string::npos) << r.out;
  EXPECT_TRUE(kxvisa::test::NamespaceFiles().empty());
}

// ---- every command ------------------------------------------------------------------

TEST(ToolCommands, HelpUsageErrorsAndAFailedAttach) {
  for (const char *cmd : {"status", "cleanup", "config", "match", "list", "query", "demo"}) {
    ToolRun r = Tool({cmd, "--help"});
    EXPECT_EQ(r.exit, 0) << cmd;
    EXPECT_EQ(r.out.rfind(std::string("usage: kxvisa ") + cmd, 0), 0u) << cmd << ": " << r.out;
    EXPECT_EQ(r.err, "") << cmd;
    r = Tool({cmd, "--no-such-option"});
    EXPECT_EQ(r.exit, 2) << cmd;
    EXPECT_EQ(r.out, "") << cmd;
    EXPECT_NE(r.err.find("--no-such-option"), std::string::npos) << cmd << ": " << r.err;
  }
  ToolRun r = Tool({});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.err, "kxvisa: no command given (see 'kxvisa --help')\n");
  r = Tool({"frobnicate"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_NE(r.err.find("unknown command"), std::string::npos);

  // Without a registry key the library does not attach: one sentence with
  // the reason and the fix, from every command.
  std::vector<std::string> env = {"KXVISA_REGISTRY=/nonexistent/registry.ini"};
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"status"}, {"demo"}, {"config"}, {"match", "?*", "x"}}) {
    r = Tool(args, "", env);
    EXPECT_NE(r.err.find("did not attach to this process: the registry file /nonexistent/registry.ini named by "
                         "KXVISA_REGISTRY is missing"),
              std::string::npos)
        << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find("to fix it, point KXVISA_REGISTRY"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    if (args[0] != "match") {
      EXPECT_EQ(r.exit, 1) << args[0];
    }
    if (args[0] == "status" || args[0] == "demo") {
      EXPECT_EQ(r.out, "") << args[0];
    }
  }
}

// ---- attach failures ----------------------------------------------------------------

// A group this process is not a member of, or -1 when it has them all.
long ForeignGroup() {
  std::vector<gid_t> mine(size_t(getgroups(0, nullptr)) + 1);
  mine.resize(size_t(getgroups(int(mine.size()), mine.data())));
  mine.push_back(getegid());
  for (gid_t g : {gid_t(0), gid_t(65534), gid_t(4242)})
    if (std::find(mine.begin(), mine.end(), g) == mine.end()) return long(g);
  return -1;
}

// Why the library did not attach, as the tool says it: the cause with the
// path, owner or error it concerns, the status, and the fix; in one line
// from "config", and in the JSON error object of "status --json".
TEST(ToolAttach, EveryFailureNamesItsCauseAndItsFix) {
  const std::string ns = getenv("KXVISA_NAMESPACE");
  const std::string uid = std::to_string(geteuid());
  const std::string tag = ".u" + uid;
  const std::string table = "/dev/shm/" + ns + "KX-VISA Named Mutexes" + tag;
  // The longest namespace that still gives file names of 255 bytes.
  const size_t longest = 255 - std::string("KX-VISA Named Mutexes" + tag).size();
  kxvisa::test::TempInstall install;
  const std::string keyless = install.dir() + "/keyless-registry.ini";
  {
    std::ofstream f(keyless);
    f << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Somebody Else]\nInstDir=/nowhere\n";
  }
  // As root the tool runs as nobody for a group it is not a member of.
  const bool root = geteuid() == 0;
  passwd *nobody = getpwnam("nobody");
  const long foreign = root ? 0 : ForeignGroup();
  const std::string me = getpwuid(geteuid())->pw_name;
  const std::string runner = root ? "nobody" : me;
  group *foreignGroup = foreign >= 0 ? getgrgid(gid_t(foreign)) : nullptr;
  const std::string foreignName = foreignGroup ? foreignGroup->gr_name : "#" + std::to_string(foreign);

  struct Case {
    const char *what;
    std::vector<std::string> env;
    // Puts something in the way before the run; null for nothing.
    bool (*prepare)(const std::string &table);
    int uid;                        // run as this user (-1: as the test)
    std::string cause, status, fix;  // the fix's beginning
  };
  const std::vector<Case> cases = {
      {"no registry file", {"KXVISA_REGISTRY=/nonexistent/registry.ini"}, nullptr, -1,
       "the registry file /nonexistent/registry.ini named by KXVISA_REGISTRY is missing (No such file or directory)",
       "0xBFFF003A VI_ERROR_INV_SETUP", "point KXVISA_REGISTRY at an existing registry file"},
      {"a registry file without the key", {"KXVISA_REGISTRY=" + keyless}, nullptr, -1,
       "registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\Velantix\\KX-VISA for Windows CE not found in " + keyless,
       "0xBFFF003A VI_ERROR_INV_SETUP",
       "add the section [HKEY_LOCAL_MACHINE\\SOFTWARE\\Velantix\\KX-VISA for Windows CE]"},
      {"an unknown group", {"KXVISA_GROUP=no-such-group-kxvisa"}, nullptr, -1,
       "KXVISA_GROUP \"no-such-group-kxvisa\" names no group of this system", "0xBFFF003A VI_ERROR_INV_SETUP",
       "set KXVISA_GROUP to a group of this system"},
      {"a group the user is not a member of", {"KXVISA_GROUP=" + std::to_string(foreign)}, nullptr,
       root && nobody ? int(nobody->pw_uid) : -1,
       "KXVISA_GROUP \"" + std::to_string(foreign) + "\" names group " + foreignName + " (gid " +
           std::to_string(foreign) + "), and user " + runner + " is not a member of it",
       "0xBFFF003A VI_ERROR_INV_SETUP", "add " + runner + " to that group"},
      {"a namespace too long for a file name", {"KXVISA_NAMESPACE=" + std::string(longest + 1, 'n')}, nullptr, -1,
       "KXVISA_NAMESPACE is " + std::to_string(longest + 1) +
           " bytes long, so the file /dev/shm/<KXVISA_NAMESPACE>KX-VISA Named Mutexes" + tag +
           " would have a name of 256 bytes, more than the 255 a file name may have",
       "0xBFFF003A VI_ERROR_INV_SETUP", "use a KXVISA_NAMESPACE of at most " + std::to_string(longest) + " bytes"},
      {"a namespace with a control character", {"KXVISA_NAMESPACE=" + ns + "\n"}, nullptr, -1,
       "KXVISA_NAMESPACE holds the control character 0x0A (byte " + std::to_string(ns.size() + 1) +
           "), which no file name of the library may hold",
       "0xBFFF003A VI_ERROR_INV_SETUP", "use a KXVISA_NAMESPACE of printable characters"},
      {"another user's mutex table", {}, [](const std::string &t) {
         int fd = open(t.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
         bool ok = fd >= 0 && fchown(fd, 65534, 65534) == 0;
         if (fd >= 0) close(fd);
         return ok;
       }, -1,
       table + " belongs to user nobody (uid 65534), not to " + me + ": another user put it in this user's place",
       "0xBFFF00A8 VI_ERROR_NPERMISSION", "remove it if no process uses it (as root or its owner: rm '" + table + "'"},
      {"a mutex table every user may write", {}, [](const std::string &t) {
         int fd = open(t.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
         bool ok = fd >= 0 && fchmod(fd, 0666) == 0;
         if (fd >= 0) close(fd);
         return ok;
       }, -1,
       table + " of user " + me + " (uid " + uid +
           ") is open to every user (mode 0666)",
       "0xBFFF00A8 VI_ERROR_NPERMISSION", "remove it if no process uses it"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "a group the user is not a member of" && (foreign < 0 || (root && !nobody))) {
      std::cout << "[ skipped  ] " << c.what << ": no group or user to try it with\n";
      continue;
    }
    if (std::string(c.what) == "another user's mutex table" && !root) {
      std::cout << "[ skipped  ] " << c.what << ": needs root\n";
      continue;
    }
    if (c.prepare) {
      ASSERT_TRUE(c.prepare(table));
    }
    ToolRun r = Tool({"config"}, "", c.env, 100000, Sink::kFile, c.uid);
    EXPECT_EQ(r.exit, 1);
    const std::string said = "kxvisa config: the services library did not attach to this process: " + c.cause + " (" +
                             c.status + "); to fix it, " + c.fix;
    EXPECT_EQ(r.err.rfind(said, 0), 0u) << r.err << "\nwanted: " << said;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.find("to fix it"), r.err.rfind("to fix it")) << "one fix: " << r.err;

    r = Tool({"status", "--json"}, "", c.env, 100000, Sink::kFile, c.uid);
    EXPECT_EQ(r.exit, 1);
    Json j = Json::Parse(r.out);
    ASSERT_EQ(j.kind, Json::kObject) << r.out;
    EXPECT_FALSE(j["attached"].boolean);
    EXPECT_EQ(j["attachProblem"].string.rfind(said.substr(strlen("kxvisa config: ")), 0), 0u) << r.out;
    if (c.prepare) {
      // Left as it was found.
      EXPECT_EQ(access(table.c_str(), F_OK), 0);
      unlink(table.c_str());
    }
  }
  // A namespace of the longest length works.
  ToolRun r = Tool({"config"}, "", {"KXVISA_NAMESPACE=" + std::string(longest, 'n')});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(kxvisa::test::NamespaceFiles().empty());
}

// ---- arguments -----------------------------------------------------------------------

// Options are read anywhere before "--", which ends them; a usage error is
// one line naming what is wrong (an unknown option, or an argument the
// command does not take) and pointing to the help.
TEST(ToolArguments, OptionsAnywhereBeforeTheEndMarkAndOneLineUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string out;  // exactly, or (for exit 2) nothing
    std::string err;  // exactly
  };
  const Case cases[] = {
      // Usage errors.
      {{}, 2, "", "kxvisa: no command given (see 'kxvisa --help')\n"},
      {{"frob"}, 2, "", "kxvisa: unknown command 'frob' (see 'kxvisa --help')\n"},
      {{"--frob"}, 2, "", "kxvisa: unknown option '--frob' (see 'kxvisa --help')\n"},
      {{"status", "extra"}, 2, "", "kxvisa status: unexpected argument 'extra' (see 'kxvisa status --help')\n"},
      {{"status", "--frob"}, 2, "", "kxvisa status: unknown option '--frob' (see 'kxvisa status --help')\n"},
      {{"status", "-j"}, 2, "", "kxvisa status: unknown option '-j' (see 'kxvisa status --help')\n"},
      {{"status", "--json=yes"}, 2, "", "kxvisa status: option --json takes no value (see 'kxvisa status --help')\n"},
      {{"cleanup", "now"}, 2, "", "kxvisa cleanup: unexpected argument 'now' (see 'kxvisa cleanup --help')\n"},
      {{"config", "--dump"}, 2, "", "kxvisa config: option --dump needs a value (see 'kxvisa config --help')\n"},
      {{"config", "--dump", "a", "--dump", "b"}, 2, "",
       "kxvisa config: --dump takes one file (see 'kxvisa config --help')\n"},
      {{"config", "--", "--json"}, 2, "",
       "kxvisa config: unexpected argument '--json' (see 'kxvisa config --help')\n"},
      {{"list", "a*", "b*"}, 2, "", "kxvisa list: unexpected argument 'b*' (see 'kxvisa list --help')\n"},
      {{"query", "--timeout", "soon", "R", "C"}, 2, "",
       "kxvisa query: --timeout needs a number of milliseconds, not 'soon' (see 'kxvisa query --help')\n"},
      {{"query", "--timeout=-5", "R", "C"}, 2, "",
       "kxvisa query: --timeout needs a number of milliseconds, not '-5' (see 'kxvisa query --help')\n"},
      {{"query", "R"}, 2, "", "kxvisa query: missing command (see 'kxvisa query --help')\n"},
      {{"query", "R", "C", "D"}, 2, "", "kxvisa query: unexpected argument 'D' (see 'kxvisa query --help')\n"},
      {{"match"}, 2, "", "kxvisa match: missing expression (see 'kxvisa match --help')\n"},
      {{"match", "?*", "--attr"}, 2, "", "kxvisa match: option --attr needs a value (see 'kxvisa match --help')\n"},
      {{"match", "--attr", "novalue", "?*"}, 2, "",
       "kxvisa match: --attr needs NAME=VALUE, not 'novalue' (see 'kxvisa match --help')\n"},
      {{"match", "-x*", "-xy"}, 2, "", "kxvisa match: unknown option '-x*' (see 'kxvisa match --help')\n"},
      // Options after the operands.
      {{"match", "GPIB?*", "GPIB0::1::INSTR", "ASRL1::INSTR", "--json"}, 0,
       "{\"expression\":\"GPIB?*\",\"matched\":[\"GPIB0::1::INSTR\"],\"rejected\":[\"ASRL1::INSTR\"]}\n", ""},
      {{"match", "?*{VI_ATTR_INTF_NUM==1}", "GPIB1::INSTR", "--attr", "VI_ATTR_INTF_NUM=1"}, 0, "GPIB1::INSTR\n", ""},
      {{"match", "?*{VI_ATTR_INTF_NUM==1}", "GPIB1::INSTR", "--attr=VI_ATTR_INTF_NUM=1"}, 0, "GPIB1::INSTR\n", ""},
      // After "--" nothing is an option; "-" alone never is.
      {{"match", "--", "-x?*", "-xy", "--json"}, 0, "-xy\n", ""},
      {{"match", "?*", "--", "--json", "-"}, 0, "--json\n-\n", ""},
      // Help wins wherever it stands before "--".
      {{"status", "--frob", "--help"}, 0, "usage: kxvisa status", ""},
      {{"match", "?*", "-h"}, 0, "usage: kxvisa match", ""},
      {{"--help"}, 0, "usage: kxvisa <command>", ""},
  };
  for (const Case &c : cases) {
    std::string what = "kxvisa";
    for (const std::string &a : c.args) what += " " + a;
    ToolRun r = Tool(c.args);
    EXPECT_EQ(r.exit, c.exit) << what << "\n" << r.err;
    if (c.out.rfind("usage: ", 0) == 0) {
      EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << what << "\n" << r.out;
    } else {
      EXPECT_EQ(r.out, c.out) << what;
    }
    EXPECT_EQ(r.err, c.err) << what;
  }

  ToolRun r = Tool({"--version"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("kxvisa ", 0), 0u) << r.out;
  // The first line is the tool's; the second, the services library's.
  const std::string version = r.out.substr(strlen("kxvisa "), r.out.find('\n') + 1 - strlen("kxvisa "));
  EXPECT_TRUE(version.size() > 1 && version.back() == '\n' && isdigit((unsigned char)version[0]) &&
              version.find_first_not_of("0123456789.\n") == std::string::npos)
      << r.out;
}

// ---- output that cannot be written -------------------------------------------------

// A full disk, a pipe nobody reads, a closed descriptor: the command fails
// and (unless SIGPIPE ended it) says why, instead of ending with 0 after
// output that went nowhere.
TEST(ToolOutput, OutputThatCannotBeWrittenFailsTheCommand) {
  const struct {
    const char *what;
    Sink sink;
    int exit;         // of status and config; match gives its own failure status
    const char *why;  // the end of the message on stderr, or "" for none
  } sinks[] = {
      {"a full disk", Sink::kFullDisk, 1, ": cannot write the output: No space left on device\n"},
      {"a pipe nobody reads", Sink::kClosedPipe, 128 + SIGPIPE, ""},
      {"a pipe nobody reads, SIGPIPE ignored", Sink::kClosedPipeIgnored, 1, ": cannot write the output: Broken pipe\n"},
      {"no standard output", Sink::kClosed, 1, ": cannot write the output: Bad file descriptor\n"},
  };
  const struct {
    std::vector<std::string> args;
    int failure;  // the command's exit status for a failed write
  } commands[] = {
      {{"status"}, 1},
      {{"config", "--json"}, 1},
      {{"match", "?*", "GPIB0::1::INSTR"}, 2},
  };
  for (const auto &s : sinks) {
    if (s.sink == Sink::kClosed && kxvisa::test::RunsEmulated()) continue;  // the emulator has descriptors of its own
    for (const auto &c : commands) {
      SCOPED_TRACE(std::string(s.what) + ": " + c.args[0]);
      ToolRun r = Tool(c.args, "", {}, 100000, s.sink);
      EXPECT_EQ(r.exit, s.exit == 1 ? c.failure : s.exit) << r.err;
      EXPECT_EQ(r.err, *s.why ? "kxvisa " + c.args[0] + s.why : "") << r.err;
    }
  }
  EXPECT_TRUE(kxvisa::test::NamespaceFiles().empty());
}

// ---- match: names no candidate can have --------------------------------------------

TEST(ToolMatch, WarnsAboutAttributeNamesNoCandidateCanHave) {
  const struct {
    std::vector<std::string> args;  // after "match"
    int exit;
    std::vector<std::string> warnings;  // each a line of stderr, from "kxvisa match: warning: "
  } cases[] = {
      {{"--attr", "VI_ATTR_INTF_NUM=1", "?*{VI_ATTR_INTF_NUMM==1}", "A"}, 1,
       {"unknown attribute VI_ATTR_INTF_NUMM (not built in, and no --attr gives it), so its comparisons are false; "
        "did you mean VI_ATTR_INTF_NUM?"}},
      {{"--attr", "VI_ATTR_MODEL_CODE=7", "?*{VI_ATTR_MODEL_CDOE==7}", "A"}, 1,
       {"unknown attribute VI_ATTR_MODEL_CDOE (not built in, and no --attr gives it), so its comparisons are false; "
        "did you mean VI_ATTR_MODEL_CODE?"}},
      {{"?*{VI_ATTR_ZZZ==1 || VI_ATTR_ZZZ==2}", "A"}, 1,
       {"unknown attribute VI_ATTR_ZZZ (not built in, and no --attr gives it), so its comparisons are false"}},
      {{"?*{VI_ATTR_INTF_TYPE==4}", "A"}, 1,
       {"no --attr gives VI_ATTR_INTF_TYPE a value, so its comparisons are false (give it with --attr "
        "VI_ATTR_INTF_TYPE=VALUE)"}},
      {{"--attr", "VI_ATTR_INTF_NUM=1", "?*{intf==1 || VI_ATTR_INTF_NUM==1}", "A"}, 0,
       {"'intf' is no attribute name (names begin with VI_ATTR), so its comparisons are false"}},
      {{"--attr", "VI_ATTR_INTF_NUM=1", "?*{vi_attr_intf_num==1}", "A"}, 1,
       {"'vi_attr_intf_num' is no attribute name (names begin with VI_ATTR), so its comparisons are false"}},
      // Names every candidate has here: no warning.
      {{"--attr", "VI_ATTR_INTF_NUM=1", "?*{VI_ATTR_INTF_NUM==1 && vi_attr_intf_num==1}", "A"}, 0, {}},
      {{"--attr", "vi_attr_intf_num=1", "?*{VI_ATTR_INTF_NUM==1}", "A"}, 0, {}},
      {{"--attr", "VI_ATTR_MODEL_CODE=7", "?*{VI_ATTR_MODEL_CODE==7}", "A"}, 0, {}},
      {{"?*{VI_ATTR_RSRC_NAME==\"VI_ATTR_TYPO\"}", "A", "VI_ATTR_TYPO"}, 0, {}},
      // No candidate at all: the expression is still looked at.
      {{"?*{VI_ATTR_TYPO==1}"}, 1,
       {"unknown attribute VI_ATTR_TYPO (not built in, and no --attr gives it), so its comparisons are false"}},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args{"match"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string what;
    for (const std::string &a : args) what += " " + a;
    ToolRun r = Tool(args);
    EXPECT_EQ(r.exit, c.exit) << what << "\n" << r.err;
    std::string want;
    for (const std::string &w : c.warnings) want += "kxvisa match: warning: " + w + "\n";
    EXPECT_EQ(r.err, want) << what;
  }
}

// Without KXVISA_REGISTRY (and with no installed registry file) the tool
// uses the registry file beside it, etc/kxvisa/registry.ini, as the build
// tree has one; a copy elsewhere, like an installed tool, has none and so
// fails and names the installed file, even though its build tree is still
// there.
TEST(Tool, RegistryBesideTheToolOnly) {
  if (access(KXVISA_TEST_DEFAULT_REGISTRY, F_OK) == 0) GTEST_SKIP() << "an installed registry file exists";
  // The tool applies the registry file by starting itself again, which a
  // program cannot do by itself under an emulator.
  if (kxvisa::test::RunsEmulated()) GTEST_SKIP() << "the tool cannot start itself again under an emulator";
  kxvisa::test::TempInstall install;
  std::string away = install.dir() + "/bin";
  std::string beside = install.dir() + "/tree";
  ASSERT_EQ(system(("mkdir -p '" + away + "' '" + beside + "/etc/kxvisa' && cp '" + ToolPath() + "' '" + away +
                    "/kxvisa' && cp '" + ToolPath() + "' '" + beside + "/kxvisa' && cp '" + install.registry() +
                    "' '" + beside + "/etc/kxvisa/registry.ini'")
                       .c_str()),
            0);
  std::string buildDir = ToolPath().substr(0, ToolPath().rfind('/'));
  struct Case {
    std::string program, registry;  // the tool, and the registry file it should use (empty: none)
  } cases[] = {
      {ToolPath(), KXVISA_TEST_REGISTRY},
      {beside + "/kxvisa", beside + "/etc/kxvisa/registry.ini"},
      {away + "/kxvisa", ""},
  };
  for (const Case &c : cases) {
    ToolRun r = Tool({"config", "--json"}, "", {"KXVISA_REGISTRY="}, 100000, Sink::kFile, -1, c.program);
    if (c.registry.empty()) {
      EXPECT_EQ(r.exit, 1) << c.program << ": " << r.out << r.err;
      EXPECT_NE(r.out.find("\"registryFile\":\"" KXVISA_TEST_DEFAULT_REGISTRY "\""), std::string::npos) << r.out;
      EXPECT_NE(r.err.find("the registry file " KXVISA_TEST_DEFAULT_REGISTRY " is missing"), std::string::npos) << r.err;
      EXPECT_EQ((r.out + r.err).find(buildDir + "/etc"), std::string::npos) << r.out << r.err;
    } else {
      EXPECT_EQ(r.exit, 0) << c.program << ": " << r.err;
      EXPECT_NE(r.out.find("\"registryFile\":\"" + c.registry + "\""), std::string::npos) << c.program << ": " << r.out;
    }
  }
}

// The release, also where the library cannot attach (what someone asks
// first when an installation does not work).
TEST(ToolVersion, PrintsTheReleaseOfTheToolAndOfTheLibraryWithoutNeedingAnAttach) {
  const std::string want = std::string("kxvisa ") + KXVISA_VERSION + "\nservices library " + KXVISA_VERSION + "\n";
  for (const std::vector<std::string> &env :
       std::vector<std::vector<std::string>>{{}, {"KXVISA_REGISTRY=/nonexistent/registry.ini"}}) {
    ToolRun r = Tool({"--version"}, "", env);
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
