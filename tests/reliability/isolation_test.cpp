// Isolation between users: under the default access setting the library's
// objects belong to the user who created them alone, so a process of
// another user can neither map the section nor open the mutex table (its
// attach fails); with KXVISA_GROUP naming a group of that user, both
// attach and share the section.
//
// Needs root (to run a peer as another user) and the user of
// KXVISA_OTHER_USER (default "kxvisa-other"; .ci/jobs/reliability.sh
// creates it); skips with the reason otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include "kxvisa/shared.h"
#include "procs.h"
#include "support/library.h"

namespace kxvisa::test {
namespace {

constexpr char kMutexTable[] = "KX-VISA Named Mutexes";

TEST(Isolation, AnotherUserNeedsTheGroupSetting) {
  const char *user = getenv("KXVISA_OTHER_USER");
  if (!user || !*user) user = "kxvisa-other";
  if (geteuid() != 0) GTEST_SKIP() << "not root: cannot run a peer as user " << user;
  passwd *pw = getpwnam(user);
  if (!pw) GTEST_SKIP() << "user " << user << " does not exist (useradd it, or set KXVISA_OTHER_USER)";
  int uid = int(pw->pw_uid), gid = int(pw->pw_gid);
  const std::vector<std::string> probe{"whoami", "status", "shmopen," KXVISA_SHARED_SECTION_NAME,
                                       std::string("shmopen,") + kMutexTable, "services"};

  {
    SCOPED_TRACE("default access");
    Peer owner({"status", "wait", "exit,0"});
    ASSERT_EQ(owner.ReadLine(), "status 0x00000000 ");
    Child other(probe, {}, uid, gid);
    ASSERT_TRUE(other.WaitFor(20000));
    const std::string &out = other.output();
    EXPECT_TRUE(other.Said("whoami " + std::to_string(uid) + " ")) << out;
    EXPECT_FALSE(other.Said("status 0x00000000")) << out;
    EXPECT_TRUE(other.Said("status 0xBFFF0000 cannot create the global mutex")) << out;
    EXPECT_EQ(out.find("shmopen ok"), std::string::npos) << out;
    EXPECT_NE(out.find("shmopen errno 13\nshmopen errno 13\n"), std::string::npos) << out;
    owner.Send("");
    EXPECT_EQ(owner.Wait(), 0);
  }
  {
    SCOPED_TRACE("group access");
    const std::vector<std::string> env{"KXVISA_GROUP=" + std::to_string(gid)};
    Peer owner({"status", "wait", "exit,0"}, env);
    ASSERT_EQ(owner.ReadLine(), "status 0x00000000 ");
    Child other(probe, env, uid, gid);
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

}  // namespace
}  // namespace kxvisa::test
