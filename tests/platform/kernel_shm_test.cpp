// SPDX-License-Identifier: MIT
// Named shared segments: creator and openers, zero fill, the namespace,
// access rights, and removal by the last user, also when users die.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/shm.h"

namespace {

using kxvisa::os::SharedSegment;

std::string PathOf(const char *name) { return "/dev/shm/" + kxvisa::os::NamespacedName(name); }
bool Exists(const char *name) {
  struct stat st;
  return stat(PathOf(name).c_str(), &st) == 0;
}

TEST(KernelShm, CreatorThenOpenersThenRemovedByTheLast) {
  bool created = false;
  SharedSegment *a = SharedSegment::Open("seg", 8192, &created);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(created);
  for (size_t i = 0; i < a->size(); ++i) ASSERT_EQ(a->data()[i], 0) << i;
  a->data()[100] = 42;
  EXPECT_EQ(PathOf("seg").rfind("/dev/shm/kxt", 0), 0u);  // namespaced
  EXPECT_TRUE(Exists("seg"));

  SharedSegment *b = SharedSegment::Open("seg", 4096, &created);  // size of the creator wins
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(created);
  EXPECT_EQ(b->size(), 8192u);
  EXPECT_EQ(b->data()[100], 42);

  SharedSegment::Close(a);
  EXPECT_TRUE(Exists("seg"));
  SharedSegment::Close(b);
  EXPECT_FALSE(Exists("seg"));

  SharedSegment *c = SharedSegment::Open("seg", 8192, &created);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(created);
  EXPECT_EQ(c->data()[100], 0);
  SharedSegment::Close(c);
}

TEST(KernelShm, InitRunsOnlyForTheCreatorAndAFailedInitLeavesNothing) {
  int calls = 0;
  auto init = [](uint8_t *d, size_t, void *c) {
    ++*static_cast<int *>(c);
    d[0] = 7;
    return true;
  };
  bool created;
  SharedSegment *a = SharedSegment::Open("init", 4096, &created, init, &calls);
  SharedSegment *b = SharedSegment::Open("init", 4096, &created, init, &calls);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(b->data()[0], 7);
  SharedSegment::Close(a);
  SharedSegment::Close(b);

  auto refuse = [](uint8_t *, size_t, void *) { return false; };
  EXPECT_EQ(SharedSegment::Open("init", 4096, &created, refuse), nullptr);
  EXPECT_FALSE(Exists("init"));
}

// The last user dies: the file stays, but nobody holds its users lock, so
// the next opener creates it afresh. A user that dies while another stays
// does not stop the survivor from removing it.
// A process started with standard streams closed: the segment's file never
// takes their descriptors, so that what the process prints does not land
// in it. Both ways in are tried: creating the file and opening it.
TEST(KernelShm, SegmentsNeverTakeTheStandardDescriptors) {
  bool created = false;
  SharedSegment *keeper = SharedSegment::Open("std", 4096, &created);
  ASSERT_NE(keeper, nullptr);
  for (const char *name : {"std", "std-new"}) {
    SCOPED_TRACE(name);
    pid_t pid = fork();
    if (pid == 0) {
      close(0);
      close(1);
      close(2);
      bool made = false;
      SharedSegment *s = SharedSegment::Open(name, 4096, &made);
      int taken = 0;
      for (int fd = 0; fd <= 2; ++fd) taken += fcntl(fd, F_GETFD) != -1;
      if (s) SharedSegment::Close(s);
      _exit(!s ? 2 : taken ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a standard descriptor was taken, 2: the open failed";
  }
  SharedSegment::Close(keeper);
  EXPECT_FALSE(Exists("std"));
  EXPECT_FALSE(Exists("std-new"));
}

TEST(KernelShm, DeadUsersDoNotKeepTheSegment) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    bool created;
    SharedSegment *s = SharedSegment::Open("dead", 4096, &created);
    if (!s) _exit(1);
    s->data()[1] = 9;
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  bool created = true;
  SharedSegment *mine = SharedSegment::Open("dead", 4096, &created);
  ASSERT_NE(mine, nullptr);
  EXPECT_FALSE(created);
  EXPECT_EQ(mine->data()[1], 9);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  SharedSegment::Close(mine);
  EXPECT_FALSE(Exists("dead"));

  child = fork();
  if (child == 0) {
    SharedSegment *s = SharedSegment::Open("dead", 4096, &created);
    if (!s) _exit(1);
    s->data()[1] = 9;
    char r = 'r';
    if (write(ready[1], &r, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  mine = SharedSegment::Open("dead", 4096, &created);
  ASSERT_NE(mine, nullptr);
  EXPECT_TRUE(created);
  EXPECT_EQ(mine->data()[1], 0);
  SharedSegment::Close(mine);
  EXPECT_FALSE(Exists("dead"));
}

TEST(KernelShm, AccessIsForTheUserOrOneGroup) {
  bool created;
  struct stat st;
  SharedSegment *s = SharedSegment::Open("mode", 4096, &created);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(stat(PathOf("mode").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  SharedSegment::Close(s);

  gid_t gid = getgid();
  setenv("KXVISA_GROUP", std::to_string(gid).c_str(), 1);
  s = SharedSegment::Open("mode", 4096, &created);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(stat(PathOf("mode").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, gid);
  SharedSegment::Close(s);

  setenv("KXVISA_GROUP", "no-such-group-kxvisa", 1);
  EXPECT_EQ(SharedSegment::Open("mode", 4096, &created), nullptr);
  EXPECT_FALSE(Exists("mode"));
  unsetenv("KXVISA_GROUP");
}

// A name is the namespace, the object's name ('/' replaced), and the
// access tag: the user's own objects and each group's never share a name.
TEST(KernelShm, NamesCarryTheNamespaceAndTheAccessSetting) {
  const std::string uid = std::to_string(geteuid()), gid = std::to_string(getgid());
  const struct {
    const char *ns, *group, *name;
    std::string want;
  } cases[] = {
      {"a/b.", nullptr, "x/y", "a_b.x_y.u" + uid},
      {nullptr, nullptr, "KX-VISA Shared Data", "KX-VISA Shared Data.u" + uid},
      {nullptr, gid.c_str(), "KX-VISA Shared Data", "KX-VISA Shared Data.g" + gid},
  };
  const std::string saved = getenv("KXVISA_NAMESPACE") ? getenv("KXVISA_NAMESPACE") : "";
  for (const auto &c : cases) {
    c.ns ? setenv("KXVISA_NAMESPACE", c.ns, 1) : unsetenv("KXVISA_NAMESPACE");
    c.group ? setenv("KXVISA_GROUP", c.group, 1) : unsetenv("KXVISA_GROUP");
    EXPECT_EQ(kxvisa::os::NamespacedName(c.name), c.want);
  }
  unsetenv("KXVISA_GROUP");
  setenv("KXVISA_NAMESPACE", saved.c_str(), 1);
}

}  // namespace
