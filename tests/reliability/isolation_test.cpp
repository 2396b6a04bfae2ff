// SPDX-License-Identifier: MIT
// Isolation between users: under the default access setting each user's
// objects are that user's own, under names of their own, so a process of
// another user can neither map the section nor open the mutex table, and
// attaches to objects of its own; with KXVISA_GROUP (or the registry
// file's AccessGroup) naming a group of that user, both attach and share
// the section. A process of one user killed while attached never keeps
// another user from attaching.
//
// Needs root (to run a peer as another user) and the user of
// KXVISA_OTHER_USER (default "kxvisa-other"; .ci/jobs/reliability.sh
// creates it); skips with the reason otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kxvisa/shared.h"
#include "procs.h"
#include "support/library.h"

namespace kxvisa::test {
namespace {

constexpr char kMutexTable[] = "KX-VISA Named Mutexes";

// The user of KXVISA_OTHER_USER (default "kxvisa-other"), or the reason why
// a peer cannot run as it.
struct OtherUser {
  std::string name, skip;
  int uid = -1, gid = -1;
  OtherUser() {
    const char *user = getenv("KXVISA_OTHER_USER");
    name = user && *user ? user : "kxvisa-other";
    passwd *pw = getpwnam(name.c_str());
    if (geteuid() != 0)
      skip = "not root: cannot run a peer as user " + name;
    else if (!pw)
      skip = "user " + name + " does not exist (useradd it, or set KXVISA_OTHER_USER)";
    else
      uid = int(pw->pw_uid), gid = int(pw->pw_gid);
  }
};

// The file name of a named object of this namespace as a process of uid
// without a group setting (gid < 0), or with the group gid, names it.
std::string ObjectFile(const char *name, int uid, int gid = -1) {
  return std::string(getenv("KXVISA_NAMESPACE")) + name + (gid >= 0 ? ".g" + std::to_string(gid) : ".u" + std::to_string(uid));
}

TEST(Isolation, AnotherUserSharesOnlyWithTheGroupSetting) {
  OtherUser user;
  if (!user.skip.empty()) GTEST_SKIP() << user.skip;
  const int uid = user.uid, gid = user.gid;
  auto probe = [](int gid) {
    return std::vector<std::string>{"whoami", "status", "shmopen," + ObjectFile(KXVISA_SHARED_SECTION_NAME, 0, gid).substr(strlen(getenv("KXVISA_NAMESPACE"))),
                                    "shmopen," + ObjectFile(kMutexTable, 0, gid).substr(strlen(getenv("KXVISA_NAMESPACE"))), "services"};
  };

  {
    SCOPED_TRACE("default access: objects of its own");
    Peer owner({"status", "wait", "exit,0"});
    ASSERT_EQ(owner.ReadLine(), "status 0x00000000 ");
    Child other(probe(-1), {}, uid, gid);
    ASSERT_TRUE(other.WaitFor(20000));
    const std::string &out = other.output();
    EXPECT_TRUE(other.Said("whoami " + std::to_string(uid) + " ")) << out;
    EXPECT_TRUE(other.Said("status 0x00000000")) << out;
    // Root's files stay closed to it; its attach made a section of its own.
    EXPECT_NE(out.find("shmopen errno 13\nshmopen errno 13\nservices 1 512\n"), std::string::npos) << out;
    owner.Send("");
    EXPECT_EQ(owner.Wait(), 0);
  }
  {
    SCOPED_TRACE("group access");
    const std::vector<std::string> env{"KXVISA_GROUP=" + std::to_string(gid)};
    Peer owner({"status", "wait", "exit,0"}, env);
    ASSERT_EQ(owner.ReadLine(), "status 0x00000000 ");
    Child other(probe(gid), env, uid, gid);
    ASSERT_TRUE(other.WaitFor(20000));
    const std::string &out = other.output();
    EXPECT_TRUE(other.Said("status 0x00000000")) << out;
    EXPECT_NE(out.find("shmopen ok\nshmopen ok\nservices 2 512\n"), std::string::npos) << out;
    EXPECT_TRUE(WIFEXITED(other.status()) && WEXITSTATUS(other.status()) == 0) << out;
    owner.Send("");
    EXPECT_EQ(owner.Wait(), 0);
  }
  EXPECT_TRUE(NamespaceFiles().empty());
}

// A process killed while attached leaves its files behind, owned by its
// user (who alone may remove them from the sticky /dev/shm). The next
// process of another user attaches all the same: to objects of its own
// without a group setting, and, with one, to the group's objects, which
// it finds unused and starts afresh (they stay the dead process's user's).
TEST(Isolation, AKilledProcessOfOneUserNeverLocksOutAnother) {
  OtherUser user;
  if (!user.skip.empty()) GTEST_SKIP() << user.skip;
  const std::vector<std::string> group{"KXVISA_GROUP=" + std::to_string(user.gid)};
  const struct {
    const char *what;
    bool rootDies;  // root's process is killed and the other user's attaches; else the other way round
    std::vector<std::string> env;
  } cases[] = {
      {"root killed, default access", true, {}},
      {"other user killed, default access", false, {}},
      {"root killed, group access", true, group},
      {"other user killed, group access", false, group},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const int dyingUid = c.rootDies ? -1 : user.uid, dyingGid = c.rootDies ? -1 : user.gid;
    const int nextUid = c.rootDies ? user.uid : -1, nextGid = c.rootDies ? user.gid : -1;
    {
      Child dying({"status", "lock,3,1,0", "kill"}, c.env, dyingUid, dyingGid);
      ASSERT_TRUE(dying.WaitFor(20000));
      ASSERT_TRUE(dying.Said("status 0x00000000")) << dying.output();
      ASSERT_TRUE(WIFSIGNALED(dying.status()));
    }
    ASSERT_FALSE(NamespaceFiles().empty()) << "the killed process left nothing behind";
    const std::string groupSection =
        "/dev/shm/" + ObjectFile(KXVISA_SHARED_SECTION_NAME, 0, c.env.empty() ? -1 : user.gid);
    struct stat left = {};
    const bool shared = !c.env.empty() && stat(groupSection.c_str(), &left) == 0;
    EXPECT_EQ(shared, !c.env.empty());
    Child next({"status", "services"}, c.env, nextUid, nextGid);
    ASSERT_TRUE(next.WaitFor(20000));
    EXPECT_TRUE(next.Said("status 0x00000000")) << next.output();
    EXPECT_TRUE(next.Said("services 1 512")) << next.output();
    if (shared && c.rootDies) {
      // Started afresh in place: root's file, which only root may remove.
      struct stat after;
      ASSERT_EQ(stat(groupSection.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, left.st_ino);
      EXPECT_EQ(after.st_uid, 0u);
    }
    for (const std::string &f : NamespaceFiles()) unlink(("/dev/shm/" + f).c_str());
  }
}

// A 4096-byte file at path with the mode, owned by uid (-1: this user).
bool SquatFile(const std::string &path, int uid, mode_t mode) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  bool ok = fd >= 0 && ftruncate(fd, 4096) == 0 && fchmod(fd, mode) == 0 &&
            (uid < 0 || fchown(fd, uid_t(uid), gid_t(-1)) == 0);
  if (fd >= 0) close(fd);
  return ok;
}

// Named objects that somebody else put in place before the namespace's
// first process starts: the attach refuses them at once with
// VI_ERROR_NPERMISSION and a reason naming the file, its owner and the fix,
// and leaves them as they were. Files owned by another user need root to
// make (the other user's own process where it exists).
TEST(Isolation, SquattedNamedObjectsAreRefusedAtOnce) {
  const std::string section = "/dev/shm/" + ObjectFile(KXVISA_SHARED_SECTION_NAME, int(geteuid()));
  const std::string table = "/dev/shm/" + ObjectFile(kMutexTable, int(geteuid()));
  const char *user = getenv("KXVISA_OTHER_USER");
  if (!user || !*user) user = "kxvisa-other";
  passwd *pw = geteuid() == 0 ? getpwnam(user) : nullptr;
  const int otherUid = pw ? int(pw->pw_uid) : 65534;
  // The library names the owner as the user database does, or by number.
  passwd *named = getpwuid(uid_t(otherUid));
  const std::string otherName = named ? std::string(named->pw_name) : "#" + std::to_string(otherUid);
  static int heldGuard = -1;

  struct Squat {
    const char *what;
    bool needsRoot;
    std::string path;  // the file put in place
    bool (*make)(const std::string &path, int uid);
    std::string reason;  // the start of the reason after "status 0xBFFF00A8 "
  };
  const Squat squats[] = {
      {"another user's mutex table", true, table, [](const std::string &p, int uid) { return SquatFile(p, uid, 0600); },
       table + " belongs to user " + otherName + " (uid " + std::to_string(otherUid) + "), not to root"},
      {"another user's section", true, section, [](const std::string &p, int uid) { return SquatFile(p, uid, 0600); },
       section + " belongs to user " + otherName + " (uid " + std::to_string(otherUid) + "), not to root"},
      {"another user's section, its guard held", true, section,
       [](const std::string &p, int uid) {
         if (!SquatFile(p, uid, 0600)) return false;
         heldGuard = open(p.c_str(), O_RDWR);
         struct flock fl = {};
         fl.l_type = F_WRLCK;
         fl.l_whence = SEEK_SET;
         fl.l_len = 1;
         return heldGuard >= 0 && fcntl(heldGuard, F_OFD_SETLK, &fl) == 0;
       },
       section + " belongs to user " + otherName},
      {"a section every user may write", false, section, [](const std::string &p, int) { return SquatFile(p, -1, 0666); },
       section + " of user "},
      {"a FIFO for the section", false, section, [](const std::string &p, int) { return mkfifo(p.c_str(), 0600) == 0; },
       section + " is not a regular file"},
      {"a symbolic link for the mutex table", false, table,
       [](const std::string &p, int) { return symlink("/tmp/kxvisa-nowhere", p.c_str()) == 0; },
       table + " is a symbolic link"},
  };
  for (const Squat &q : squats) {
    SCOPED_TRACE(q.what);
    if (q.needsRoot && geteuid() != 0) continue;
    ASSERT_TRUE(q.make(q.path, otherUid));
    struct stat before;
    ASSERT_EQ(lstat(q.path.c_str(), &before), 0);
    auto start = std::chrono::steady_clock::now();
    Child root({"status"}, {"KXVISA_ATTACH_TIMEOUT=60000"});
    ASSERT_TRUE(root.WaitFor(20000));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(root.output().rfind("status 0xBFFF00A8 " + q.reason, 0), 0u) << root.output();
    EXPECT_NE(root.output().find("remove it"), std::string::npos) << root.output();
    EXPECT_LT(seconds, 10.0);
    struct stat after;
    ASSERT_EQ(lstat(q.path.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (heldGuard >= 0) close(heldGuard);
    heldGuard = -1;
    unlink(q.path.c_str());
  }
  EXPECT_TRUE(NamespaceFiles().empty());
}

// Files the other user may not read: the attach says so, naming the file,
// instead of going on without them.
TEST(Isolation, FilesAnotherUserMayNotReadAreReportedAsUnreadable) {
  const char *user = getenv("KXVISA_OTHER_USER");
  if (!user || !*user) user = "kxvisa-other";
  if (geteuid() != 0) GTEST_SKIP() << "not root: cannot run a peer as user " << user;
  passwd *pw = getpwnam(user);
  if (!pw) GTEST_SKIP() << "user " << user << " does not exist (useradd it, or set KXVISA_OTHER_USER)";
  TempInstall install({"NumProcessSems=64"});
  std::string conf = install.dir() + "/WinCE/KXvisa/visaconf.ini";
  ASSERT_EQ(chmod(install.dir().c_str(), 0755), 0);
  ASSERT_EQ(chmod(install.registry().c_str(), 0644), 0);
  ASSERT_EQ(chmod(conf.c_str(), 0600), 0);
  std::string privateRegistry = install.dir() + "/private-registry.ini";
  ASSERT_EQ(system(("cp '" + install.registry() + "' '" + privateRegistry + "'").c_str()), 0);
  ASSERT_EQ(chmod(privateRegistry.c_str(), 0600), 0);

  const struct {
    std::string registry, status;
  } cases[] = {
      {privateRegistry, "status 0xBFFF00A1 the registry file " + privateRegistry + " cannot be read: Permission denied"},
      {install.registry(), "status 0xBFFF00A1 the configuration file " + conf + " cannot be read: Permission denied"},
  };
  for (const auto &c : cases) {
    Child other({"status"}, {"KXVISA_REGISTRY=" + c.registry}, int(pw->pw_uid), int(pw->pw_gid));
    ASSERT_TRUE(other.WaitFor(20000));
    EXPECT_EQ(other.output(), c.status + "\n");
  }
  EXPECT_TRUE(NamespaceFiles().empty());
}

}  // namespace
}  // namespace kxvisa::test
