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
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iostream>
#include <pwd.h>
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

// Runs the tool with args; env entries "NAME=VALUE" are set, "NAME=" unset.
// A run still going after timeoutMs is killed and reports kHung.
ToolRun Tool(const std::vector<std::string> &args, const std::string &input = "",
         const std::vector<std::string> &env = {}, int timeoutMs = 100000) {
  char outName[] = "/tmp/kxvisa-tool-out-XXXXXX", errName[] = "/tmp/kxvisa-tool-err-XXXXXX";
  int outFd = mkstemp(outName), errFd = mkstemp(errName);
  unlink(outName);
  unlink(errName);
  int in[2];
  if (pipe(in) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    close(in[1]);
    for (const std::string &e : env) {
      size_t eq = e.find('=');
      if (eq + 1 == e.size())
        unsetenv(e.substr(0, eq).c_str());
      else
        setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
    }
    std::vector<std::string> command{ToolPath()};
    command.insert(command.end(), args.begin(), args.end());
    command = kxvisa::test::EmulatedCommand(command);
    std::vector<char *> argv;
    for (std::string &a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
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
  install.Use();
  ToolRun r = Tool({"config", "--json"});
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
#if __has_include("../../examples/simpassport/simpassport.h")
  // The tree has the simulated passport, so the tool has the read step.
  EXPECT_NE(r.out.find("An asynchronous read completes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ok     the completion handler was called"), std::string::npos) << r.out;
#endif
  // Its own namespace: nothing appears in ours, nothing stays behind.
  EXPECT_TRUE(kxvisa::test::NamespaceFiles().empty());
  r = Tool({"demo", "--quiet"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out.find("   ok "), std::string::npos) << r.out;
}

// ---- every command ------------------------------------------------------------------

TEST(ToolCommands, HelpUsageErrorsAndAFailedAttach) {
  for (const char *cmd : {"status", "config", "match", "demo"}) {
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
  EXPECT_NE(r.err.find("usage:"), std::string::npos);
  r = Tool({"frobnicate"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_NE(r.err.find("unknown command"), std::string::npos);

  // Without a registry key the library does not attach: one sentence with
  // the reason and the fix, from every command.
  std::vector<std::string> env = {"KXVISA_REGISTRY=/nonexistent/registry.ini"};
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"status"}, {"demo"}, {"config"}, {"match", "?*", "x"}}) {
    r = Tool(args, "", env);
    EXPECT_NE(r.err.find("did not attach to this process: registry key"), std::string::npos) << args[0] << ": " << r.err;
    EXPECT_NE(r.err.find("/nonexistent/registry.ini"), std::string::npos) << r.err;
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
