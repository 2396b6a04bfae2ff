// SPDX-License-Identifier: MIT
// Crash sweeps: a forked child of the test process attaches (or detaches)
// and is killed with SIGKILL at its n-th system call or allocation of one
// kind, for every n, so that it dies at every point of attach and detach
// where the operating system is involved - also while it holds the global
// mutex, the mutex table's guard or a segment's guard byte, or has half
// created the section. After each death a peer process must attach at
// once (nothing wedged), read the right attach count, and leave the
// namespace's segments unused when it ends.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "faults.h"
#include "kxvisa/shared.h"
#include "platform/shm.h"
#include "procs.h"
#include "support/emulation.h"
#include "support/library.h"

namespace kxvisa::test {
namespace {

const Fault kKinds[] = {Fault::kShmOpen, Fault::kFtruncate, Fault::kMmap,     Fault::kFcntl,
                        Fault::kFstat,   Fault::kMutexInit, Fault::kCondInit, Fault::kHeap};

// Runs body in a forked child, which must die by SIGKILL.
void DiesIn(void (*body)(Fault, long), Fault f, long n) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body(f, n);
    _exit(3);  // the armed call never came
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child wait status " << status;
}

void AttachKilled(Fault f, long n) {
  ArmKill(f, n);
  AttachLibrary();
}

void DetachKilled(Fault f, long n) {
  if (!AttachLibrary()) _exit(4);
  ArmKill(f, n);
  DetachLibrary();
}

// Calls of kind f that attach (detach false) or detach makes in a process
// that has attached before, as the forked children have (they inherit the
// state of this process after its first attach and detach).
long CountCalls(Fault f, bool detach) {
  EXPECT_TRUE(AttachLibrary());
  DetachLibrary();
  if (!detach) Arm(f, 0);
  EXPECT_TRUE(AttachLibrary());
  if (detach) Arm(f, 0);
  long calls = detach ? 0 : Calls(f);
  if (!detach) Disarm();
  DetachLibrary();
  if (detach) {
    calls = Calls(f);
    Disarm();
  }
  return calls;
}

TEST(CrashSweep, DeathInsideAttachWedgesNobodyAndIsNotCounted) {
  KXVISA_SKIP_UNDER_TSAN();
  if (RobustMutexAbandonmentUnsupported()) GTEST_SKIP() << kRobustMutexAbandonmentSkipReason;
  Peer sentinel({"status", "wait", "services", "exit,0"});
  ASSERT_EQ(sentinel.ReadLine(), "status 0x00000000 ");
  int deaths = 0;
  for (Fault f : kKinds) {
    long calls = CountCalls(f, false);
    for (long n = 1; n <= calls; ++n) {
      SCOPED_TRACE(std::string(FaultName(f)) + " call " + std::to_string(n) + " of " + std::to_string(calls));
      DiesIn(AttachKilled, f, n);
      ++deaths;
      // The sentinel and the probe are attached; the dead child is not.
      EXPECT_EQ(RunPeer({"status", "services"}), "status 0x00000000 \nservices 2 512\n");
    }
  }
  sentinel.Send("");
  EXPECT_EQ(sentinel.ReadLine(), "services 1 512");
  EXPECT_EQ(sentinel.Wait(), 0);
  EXPECT_FALSE(SegmentInUse(KXVISA_SHARED_SECTION_NAME));
  printf("[ crash    ] %d deaths inside attach, beside an attached process\n", deaths);
}

TEST(CrashSweep, DeathInsideDetachLeavesAFreshStart) {
  KXVISA_SKIP_UNDER_TSAN();
  if (RobustMutexAbandonmentUnsupported()) GTEST_SKIP() << kRobustMutexAbandonmentSkipReason;
  int deaths = 0;
  for (Fault f : kKinds) {
    long calls = CountCalls(f, true);
    for (long n = 1; n <= calls; ++n) {
      SCOPED_TRACE(std::string(FaultName(f)) + " call " + std::to_string(n) + " of " + std::to_string(calls));
      DiesIn(DetachKilled, f, n);
      ++deaths;
      EXPECT_FALSE(SegmentInUse(KXVISA_SHARED_SECTION_NAME));
      EXPECT_FALSE(SegmentInUse("KX-VISA Named Mutexes"));
      EXPECT_EQ(RunPeer({"status", "services"}), "status 0x00000000 \nservices 1 512\n");
    }
  }
  printf("[ crash    ] %d deaths inside detach\n", deaths);
}

}  // namespace
}  // namespace kxvisa::test
