// SPDX-License-Identifier: MIT
// The files that attach reads: the registry file and visaconf.ini.
//
//   odd files    a registry file or visaconf.ini that is a device, a FIFO, a
//                directory or past the size limit ends the attach at once
//                with VI_ERROR_FILE_ACCESS and a reason naming the file and
//                what is wrong with it (peers, each under a time limit)
//   one read     attach reads the configuration once, before the global
//                mutex: a file changed while the mutex is held is not read
//                again (in this process, with a hook on the section's open)
//   access       the group of the named objects from the registry file's
//                AccessGroup, KXVISA_GROUP winning where set (peers)
//   privileges   a program running with a group it was not started with
//                takes no setting from its caller's environment
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/cache.h"
#include "kxvisa/lifetime.h"
#include "kxvisa/shared.h"
#include "platform/syscalls.h"
#include "sem/tables.h"
#include "support/emulation.h"
#include "support/library.h"

namespace {

using kxvisa::test::NamespaceFiles;
using kxvisa::test::Peer;
using kxvisa::test::TempInstall;

constexpr off_t kLimit = 8 << 20;

struct OddFile {
  const char *what;
  // Puts the odd file at path (which does not exist yet).
  bool (*make)(const std::string &path);
  const char *reason;  // what the attach says after the file's name
};

const OddFile kOddFiles[] = {
    {"endless zeros", [](const std::string &p) { return symlink("/dev/zero", p.c_str()) == 0; },
     " is a character device, not a regular file"},
    {"endless random bytes", [](const std::string &p) { return symlink("/dev/urandom", p.c_str()) == 0; },
     " is a character device, not a regular file"},
    {"a FIFO without a writer", [](const std::string &p) { return mkfifo(p.c_str(), 0600) == 0; },
     " is a FIFO, not a regular file"},
    {"a directory", [](const std::string &p) { return mkdir(p.c_str(), 0700) == 0; },
     " is a directory, not a regular file"},
    {"past the size limit",
     [](const std::string &p) {
       int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0600);
       bool ok = fd >= 0 && ftruncate(fd, kLimit + 1) == 0;
       if (fd >= 0) close(fd);
       return ok;
     },
     " is 8388609 bytes long, more than the 8388608 bytes a configuration file may have"},
};

// The peer's attach status line, or "" when it said nothing within 10 s.
std::string AttachStatus(const std::vector<std::string> &env) {
  Peer peer({"status", "exit,0"}, env);
  return peer.ReadLine(10000);
}

TEST(ConfigFiles, AnOddRegistryFileEndsTheAttachAtOnce) {
  for (const OddFile &odd : kOddFiles) {
    TempInstall install;
    std::string registry = install.dir() + "/odd-registry.ini";
    ASSERT_TRUE(odd.make(registry)) << odd.what;
    EXPECT_EQ(AttachStatus({"KXVISA_REGISTRY=" + registry}),
              "status 0xBFFF00A1 the registry file " + registry + odd.reason)
        << odd.what;
    EXPECT_TRUE(NamespaceFiles().empty()) << odd.what;
  }
}

TEST(ConfigFiles, AnOddVisaconfEndsTheAttachAtOnce) {
  for (const OddFile &odd : kOddFiles) {
    TempInstall install({}, false);
    std::string conf = install.dir() + "/WinCE/KXvisa/visaconf.ini";
    ASSERT_TRUE(odd.make(conf)) << odd.what;
    EXPECT_EQ(AttachStatus({"KXVISA_REGISTRY=" + install.registry()}),
              "status 0xBFFF00A1 the configuration file " + conf + odd.reason)
        << odd.what;
    EXPECT_TRUE(NamespaceFiles().empty()) << odd.what;
  }
}

// ---- one read ---------------------------------------------------------------

std::string g_conf;
uint32_t g_loadsAtSection = 0;
bool g_rewritten = false;

// Opens the section's file after rewriting visaconf.ini with other sizes and
// another last-write time: attach holds the global mutex by then.
int RewriteThenShmOpen(const char *name, int flags, mode_t mode) {
  if (!g_rewritten && strstr(name, "KX-VISA Shared Data")) {
    g_rewritten = true;
    FILE *f = fopen(g_conf.c_str(), "w");
    if (f) {
      fputs("[VISA-CONFIG]\nNumProcessSems=32\nNumSystemSems=16\n", f);
      fclose(f);
    }
    timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, g_conf.c_str(), times, 0);
    g_loadsAtSection = kxvisa::config::CacheLoadCount();
  }
  return kxvisa::os::DefaultSyscalls().shmOpen(name, flags, mode);
}

TEST(ConfigFiles, AttachReadsTheConfigurationOnceBeforeTheGlobalMutex) {
  TempInstall install({"NumProcessSems=64", "NumSystemSems=128"});
  install.Use();
  g_conf = install.dir() + "/WinCE/KXvisa/visaconf.ini";
  kxvisa::os::g_syscalls.shmOpen = RewriteThenShmOpen;
  bool attached = kxvisa::test::AttachLibrary();
  kxvisa::os::ResetSyscalls();
  ASSERT_TRUE(attached);
  EXPECT_TRUE(g_rewritten);
  EXPECT_EQ(kxvisa::config::CacheLoadCount(), g_loadsAtSection);
  EXPECT_EQ(kxvisa::sem::ProcessTableCount(), 64u);
  EXPECT_EQ(kxvisa::sem::SystemTableCount(), 128u);
  kxvisa::test::DetachLibrary();
}

// ---- access -----------------------------------------------------------------

// The registry file gives the group for every program; the environment
// wins where it sets one (then the registry's value is not even looked
// at). The names, owner group and mode of the files show what was chosen.
TEST(ConfigFiles, TheGroupComesFromTheRegistryUnlessTheEnvironmentSetsOne) {
  const std::string uid = std::to_string(geteuid()), gid = std::to_string(getgid());
  const struct {
    const char *what;
    const char *registryValue;  // the AccessGroup line's value, or null for none
    std::string env;            // KXVISA_GROUP, or ""
    std::string status;         // the peer's attach status line
    std::string tag;            // the files' access tag, "" when none is made
    mode_t mode;
  } cases[] = {
      {"no setting", nullptr, "", "status 0x00000000 ", ".u" + uid, 0600},
      {"an empty value", "", "", "status 0x00000000 ", ".u" + uid, 0600},
      {"the registry's group", gid.c_str(), "", "status 0x00000000 ", ".g" + gid, 0660},
      {"a group that does not exist", "no-such-group-kxvisa", "",
       "status 0xBFFF003A the value AccessGroup of the registry file ", "", 0},
      {"the environment's group wins", "no-such-group-kxvisa", gid, "status 0x00000000 ", ".g" + gid, 0660},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempInstall install;
    if (c.registryValue) {
      FILE *f = fopen(install.registry().c_str(), "a");
      ASSERT_NE(f, nullptr);
      fprintf(f, "AccessGroup=%s\n", c.registryValue);
      fclose(f);
    }
    std::vector<std::string> env{"KXVISA_REGISTRY=" + install.registry()};
    if (!c.env.empty()) env.push_back("KXVISA_GROUP=" + c.env);
    Peer peer({"status", "say,attached", "wait", "exit,0"}, env);
    std::string line = peer.ReadLine(10000);
    EXPECT_EQ(line.rfind(c.status, 0), 0u) << line;
    if (c.tag.empty()) {
      EXPECT_NE(line.find(install.registry() + " \"no-such-group-kxvisa\" names no group"), std::string::npos) << line;
    } else {
      ASSERT_EQ(peer.ReadLine(10000), "attached");
      std::vector<std::string> files = NamespaceFiles();
      std::sort(files.begin(), files.end());
      const std::string ns = getenv("KXVISA_NAMESPACE");
      EXPECT_EQ(testing::PrintToString(files),
                testing::PrintToString(std::vector<std::string>{ns + "KX-VISA Named Mutexes" + c.tag,
                                                                ns + "KX-VISA Shared Data" + c.tag}));
      struct stat st;
      ASSERT_EQ(stat(("/dev/shm/" + ns + "KX-VISA Shared Data" + c.tag).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, c.mode);
      EXPECT_EQ(st.st_gid, c.mode == 0660 ? getgid() : st.st_gid);
    }
    peer.Send("");
    EXPECT_EQ(peer.Wait(), 0);
    EXPECT_TRUE(NamespaceFiles().empty());
  }
}

// The file behind a named object, as the tools find it: the export names
// what the library opens, and refuses what it cannot fill.
TEST(ConfigFiles, TheObjectFileExportNamesWhatTheLibraryOpens) {
  const std::string longName(KXVISA_OBJECT_FILE_SIZE, 'x');
  char path[KXVISA_OBJECT_FILE_SIZE];
  const struct {
    const char *name;
    char *out;
    ViStatus status;
    std::string want;
  } cases[] = {
      {KXVISA_SHARED_SECTION_NAME, path, VI_SUCCESS,
       "/dev/shm/" + std::string(getenv("KXVISA_NAMESPACE")) + KXVISA_SHARED_SECTION_NAME + ".u" +
           std::to_string(geteuid())},
      {nullptr, path, VI_ERROR_USER_BUF, ""},
      {KXVISA_SHARED_SECTION_NAME, nullptr, VI_ERROR_USER_BUF, ""},
      {longName.c_str(), path, VI_ERROR_INV_PARAMETER, ""},
  };
  for (const auto &c : cases) {
    strcpy(path, "untouched");
    EXPECT_EQ(kxvisaGetObjectFile(c.name, c.out), c.status);
    EXPECT_EQ(std::string(path), c.status == VI_SUCCESS ? c.want : "untouched");
  }
  // What the export names is what the attach made.
  ASSERT_TRUE(kxvisa::test::AttachLibrary());
  ASSERT_EQ(kxvisaGetObjectFile(KXVISA_SHARED_SECTION_NAME, path), VI_SUCCESS);
  EXPECT_EQ(access(path, F_OK), 0) << path;
  kxvisa::test::DetachLibrary();
}

// ---- privileges -------------------------------------------------------------

// A copy of the peer that runs with a group other than the caller's (its
// set-group-identifier bit): the environment's registry file is ignored,
// and the attach looks for the built-in one.
TEST(ConfigFiles, AProgramWithRaisedPrivilegesIgnoresTheCallersSettings) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: cannot give a program another group";
  if (access(KXVISA_TEST_DEFAULT_REGISTRY, F_OK) == 0)
    GTEST_SKIP() << "an installed registry file exists; a privileged peer would attach to it";
  if (kxvisa::test::RunsEmulated())
    GTEST_SKIP() << "behind the emulator a set-group-ID program runs with the emulator's groups, "
                    "so it never has a group it was not started with";
  TempInstall install;
  std::string copy = install.dir() + "/privileged-peer";
  ASSERT_EQ(system(("cp '" KXVISA_TEST_PEER "' '" + copy + "'").c_str()), 0);
  ASSERT_EQ(chown(copy.c_str(), 0, 65534), 0);
  ASSERT_EQ(chmod(copy.c_str(), 02755), 0);
  chmod(install.dir().c_str(), 0755);

  // The unprivileged peer takes the setting.
  EXPECT_EQ(AttachStatus({"KXVISA_REGISTRY=" + install.registry()}), "status 0x00000000 ");
  std::string line;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    setenv("KXVISA_REGISTRY", install.registry().c_str(), 1);
    execl(copy.c_str(), copy.c_str(), "status", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) line.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(line.rfind("status 0xBFFF003A the registry file " KXVISA_TEST_DEFAULT_REGISTRY " is missing", 0), 0u)
      << line;
}

}  // namespace
