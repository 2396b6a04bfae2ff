// SPDX-License-Identifier: MIT
// The attach count of the services block counts the processes attached
// now: one killed while attached drops out at the next attach or detach,
// and a forked child, attached in its own right, counts once beside its
// parent and takes nothing of its parent's away when it detaches or
// attaches anew.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "kxvisa/shared.h"
#include "support/emulation.h"
#include "support/library.h"

namespace {

using kxvisa::test::NamespaceFiles;
using kxvisa::test::Peer;
using kxvisa::test::RunPeer;

// The attach count as this process reads it, or -1.
int AttachCount() {
  void *block = nullptr;
  ViBoolean created = 0;
  if (visaAllocShared(KXVISA_SERVICES_BLOCK_NAME, KXVISA_SERVICES_BLOCK_SIZE(256), &block, &created) != VI_SUCCESS)
    return -1;
  return static_cast<kxvisaServicesHeader *>(block)->attachCount;
}

TEST(AttachCount, AKilledProcessDropsOutAtTheNextAttach) {
  Peer killed({"services", "say,ready", "wait"});
  EXPECT_EQ(killed.ReadLine(), "services 1 512");
  ASSERT_TRUE(killed.WaitFor("ready"));
  Peer survivor({"services", "say,ready", "wait", "services", "exit,0"});
  EXPECT_EQ(survivor.ReadLine(), "services 2 512");
  ASSERT_TRUE(survivor.WaitFor("ready"));
  killed.Kill(SIGKILL);
  killed.Wait();
  EXPECT_EQ(RunPeer({"services"}), "services 2 512\n");  // itself and the survivor
  survivor.Send("go");
  EXPECT_EQ(survivor.ReadLine(), "services 1 512");
  EXPECT_EQ(survivor.Wait(), 0);
  EXPECT_TRUE(NamespaceFiles().empty());
}

// Also a killed process whose slot was not the highest, and many of them:
// the count is the number alive, wherever their slots lie.
TEST(AttachCount, KilledProcessesBetweenLivingOnesAreLeftOut) {
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 8; ++i) {
    peers.push_back(std::make_unique<Peer>(std::vector<std::string>{"services", "say,ready", "wait", "exit,0"}));
    EXPECT_EQ(peers.back()->ReadLine(), "services " + std::to_string(i + 1) + " 512");
    ASSERT_TRUE(peers.back()->WaitFor("ready"));
  }
  for (int i : {0, 2, 3, 6}) {
    peers[size_t(i)]->Kill(SIGKILL);
    peers[size_t(i)]->Wait();
  }
  // Four alive, and the probe takes the lowest free slot.
  EXPECT_EQ(RunPeer({"services"}), "services 5 512\n");
  for (int i : {1, 4, 5, 7}) {
    peers[size_t(i)]->Send("go");
    EXPECT_EQ(peers[size_t(i)]->Wait(), 0);
  }
  EXPECT_EQ(RunPeer({"services"}), "services 1 512\n");
  EXPECT_TRUE(NamespaceFiles().empty());
}

// A child forked from an attached process starts with its parent's open
// files and their locks. Its detach (as at its exit) must leave the parent
// counted and the section usable; its attach anew gets a share of its own.
TEST(AttachCount, AForkedChildLeavesItsParentsShareAlone) {
  ASSERT_TRUE(kxvisa::test::AttachLibrary());
  ASSERT_EQ(AttachCount(), 1);
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);  // a child that wedges dies, and the parent reads no report
    close(toParent[0]);
    close(toChild[1]);
    char report[2] = {0, 0};
    kxvisa::test::DetachLibrary();
    if (kxvisa::test::AttachLibrary()) report[0] = char(AttachCount());
    if (write(toParent[1], report, 1) != 1) _exit(2);
    if (read(toChild[0], report, 1) != 1) _exit(3);
    kxvisa::test::DetachLibrary();
    _exit(0);
  }
  close(toParent[1]);
  close(toChild[0]);
  char got = 0;
  EXPECT_EQ(read(toParent[0], &got, 1), 1) << "no report from the child";
  EXPECT_EQ(got, 2) << "the child attached anew beside its parent";
  Peer probe({"services"});
  EXPECT_EQ(probe.ReadLine(5000), "services 3 512") << "a new process attaches at once";
  probe.Wait();
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write(toChild[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(toParent[0]);
  close(toChild[1]);
  EXPECT_EQ(AttachCount(), 1);
  EXPECT_EQ(RunPeer({"services"}), "services 2 512\n");
  EXPECT_TRUE(kxvisa::test::DetachLibrary());
  EXPECT_TRUE(NamespaceFiles().empty());
}

// The parent detaches while its forked child still shares the segment's
// open file description: the guard it took for the detach must not stay
// taken through the child, or every later attach waits for the child.
TEST(AttachCount, AParentDetachingBesideItsForkedChildWedgesNobody) {
  // Under qemu-user (detected as for abandonment: the emulator lacks
  // get_robust_list) the segment files are left behind at the end of this
  // run; natively and on i386 they are not.
  if (kxvisa::test::RobustMutexAbandonmentUnsupported())
    GTEST_SKIP() << "under qemu-user a parent detaching beside its forked child leaves the segment files";
  Peer keeper({"say,ready", "wait", "services", "exit,0"});
  ASSERT_TRUE(keeper.WaitFor("ready"));
  ASSERT_TRUE(kxvisa::test::AttachLibrary());
  ASSERT_EQ(AttachCount(), 2);
  int toChild[2];
  ASSERT_EQ(pipe(toChild), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(20);
    close(toChild[1]);
    char c;
    _exit(read(toChild[0], &c, 1) == 1 ? 0 : 1);  // no detach: as a child that calls _exit
  }
  close(toChild[0]);
  EXPECT_TRUE(kxvisa::test::DetachLibrary());
  Peer probe({"services"});
  EXPECT_EQ(probe.ReadLine(5000), "services 3 512") << "the keeper, the child and the probe";
  probe.Wait();
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write(toChild[1], "g", 1), 1);
  close(toChild[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The child ended without a detach: it drops out at the next attach.
  EXPECT_EQ(RunPeer({"services"}), "services 2 512\n");
  keeper.Send("go");
  EXPECT_EQ(keeper.ReadLine(), "services 1 512");
  EXPECT_EQ(keeper.Wait(), 0);
  std::string left;
  for (const std::string &f : NamespaceFiles()) left += " \"" + f + "\"";
  EXPECT_EQ(left, "") << "left behind in /dev/shm";
}

}  // namespace
