// SPDX-License-Identifier: MIT
// A child forked from an attached process, without exec, is attached in
// its own right: it keeps the shared state alive after its parent's detach,
// its locks and blocks are everybody's, it has its own attachment slot, and
// it drops out when it dies. A child that cannot be given its own
// attachment refuses every export touching shared state.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "kxvisa/lifetime.h"
#include "kxvisa/lock.h"
#include "kxvisa/objects.h"
#include "kxvisa/platform.h"
#include "kxvisa/resource.h"
#include "kxvisa/sem.h"
#include "kxvisa/shared.h"
#include "platform/syscalls.h"
#include "support/emulation.h"
#include "support/library.h"

namespace {

using kxvisa::test::NamespaceFiles;
using kxvisa::test::Peer;
using kxvisa::test::RunPeer;

// A forked child running body, which talks to the test through Tell (one
// character to the test) and Hear (one character from it). body's result is
// the child's exit code; the child detaches before it exits.
class ForkedChild {
 public:
  using Body = std::function<int(ForkedChild &)>;
  explicit ForkedChild(const Body &body) {
    if (pipe(up_) != 0 || pipe(down_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      alarm(30);  // a child that wedges dies
      close(up_[0]);
      close(down_[1]);
      int code = body(*this);
      kxvisa::test::DetachLibrary();
      _exit(code);
    }
    close(up_[1]);
    close(down_[0]);
    signal(SIGPIPE, SIG_IGN);
  }
  ~ForkedChild() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    close(up_[0]);
    close(down_[1]);
  }
  // In the child.
  void Tell(char c) {
    if (write(up_[1], &c, 1) != 1) _exit(90);
  }
  char Hear() {
    char c = 0;
    if (read(down_[0], &c, 1) != 1) _exit(91);
    return c;
  }
  // In the test.
  void Send(char c) { EXPECT_EQ(write(down_[1], &c, 1), 1); }
  char Receive() {
    char c = 0;
    EXPECT_EQ(read(up_[0], &c, 1), 1) << "the child ended early";
    return c;
  }
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }
  void Kill() { kill(pid_, SIGKILL); }
  pid_t pid() const { return pid_; }

 private:
  int up_[2] = {-1, -1}, down_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool reaped_ = false;
};

bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// A session of this process on the resource whose first identity word is
// resource, counted in its record; null on failure.
kxvisaSessionIO *OpenSession(ViUInt16 resource) {
  ViObject handle = 0;
  auto *s =
      static_cast<kxvisaSessionIO *>(kxvisaCreateObject(KXVISA_KIND_SESSION_IO, sizeof(kxvisaSessionIO), &handle));
  if (!s) return nullptr;
  s->handle = handle;
  s->ownerProcess = visaProcGetID();
  s->rsrcIdA = resource;
  if (!kxvisaRsrcCreateResource(s) || kxvisaRsrcCreateSession(s->rsrcRecord) != 1) return nullptr;
  return s;
}

void CloseSession(kxvisaSessionIO *s) {
  kxvisaUnlockAllSessionLocks(s);
  kxvisaRsrcFreeSession(s->rsrcRecord);
  if (kxvisaRsrcGetSessionCount(s->rsrcRecord) == 0) kxvisaRsrcFreeResource(s->rsrcRecord);
  kxvisaFreeObject(KXVISA_KIND_SESSION_IO, s, s->handle);
}

class Fork : public ::testing::Test {
 protected:
  void SetUp() override {
    KXVISA_SKIP_UNDER_TSAN();
    ASSERT_TRUE(kxvisa::test::AttachLibrary());
  }
  void TearDown() override {
    kxvisa::os::ResetSyscalls();
    kxvisa::test::DetachLibrary();
  }
};

// The parent detaches (as when it returns normally) while its child goes
// on: the child's block is the one a new process finds, the new process
// counts it, and the child and the new process keep each other out of the
// resource they both lock.
TEST_F(Fork, AChildGoesOnAfterItsParentsDetachAndSharesEverything) {
  ForkedChild child([](ForkedChild &me) {
    if (me.Hear() != 'd') return 1;  // the parent has detached
    void *block = nullptr;
    ViBoolean created = 0;
    if (visaAllocShared("child's block", 8, &block, &created) != VI_SUCCESS || !created) return 2;
    static_cast<uint8_t *>(block)[0] = 42;
    kxvisaSessionIO *s = OpenSession(7);
    if (!s || kxvisaLock(s, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr) != VI_SUCCESS) return 3;
    me.Tell('l');
    if (me.Hear() != 'u' || kxvisaUnlock(s) != VI_SUCCESS) return 4;
    me.Tell('u');
    if (me.Hear() != 't') return 5;
    // The new process holds it now.
    if (kxvisaLock(s, VI_EXCLUSIVE_LOCK, 50, nullptr, nullptr) != VI_ERROR_RSRC_LOCKED) return 6;
    me.Tell('t');
    if (me.Hear() != 'e') return 7;
    CloseSession(s);
    return 0;
  });
  ASSERT_GT(child.pid(), 0);
  EXPECT_TRUE(kxvisa::test::DetachLibrary());
  EXPECT_FALSE(NamespaceFiles().empty()) << "the child still uses the section";
  child.Send('d');
  ASSERT_EQ(child.Receive(), 'l');

  Peer fresh({"services", "alloc,child's block,8", "read,child's block,0", "lock,7,1,50", "enter,7", "say,tried",
              "wait", "lock,7,1,3000", "say,locked", "wait", "unlock,7", "exit,0"});
  EXPECT_EQ(fresh.ReadLine(), "services 2 512") << "the child and the new process";
  EXPECT_EQ(fresh.ReadLine(), "alloc 0x00000000 0");
  EXPECT_EQ(fresh.ReadLine(), "read 42");
  EXPECT_EQ(fresh.ReadLine().substr(0, 15), "lock 7 BFFF000F") << "the child's exclusive lock keeps it out";
  EXPECT_EQ(fresh.ReadLine(), "enter 7 BFFF000F");
  ASSERT_TRUE(fresh.WaitFor("tried"));
  child.Send('u');
  EXPECT_EQ(child.Receive(), 'u');
  fresh.Send("go");
  EXPECT_EQ(fresh.ReadLine().substr(0, 15), "lock 7 00000000");
  ASSERT_TRUE(fresh.WaitFor("locked"));
  child.Send('t');
  EXPECT_EQ(child.Receive(), 't') << "the new process's lock keeps the child out";
  fresh.Send("go");
  EXPECT_EQ(fresh.ReadLine(), "unlock 7 00000000");
  EXPECT_TRUE(ExitedWith(fresh.Wait(), 0));
  child.Send('e');
  EXPECT_TRUE(ExitedWith(child.Wait(), 0));
  // Under qemu-user the parent runs beside the emulator's own thread, so its
  // detach keeps its mappings (and with them its user marks) until it exits,
  // and the files stay; natively and on i386 the child removes them.
  if (!kxvisa::test::RobustMutexAbandonmentUnsupported()) {
    EXPECT_EQ(testing::PrintToString(NamespaceFiles()), "{}") << "the child was the last user";
  }
  ASSERT_TRUE(kxvisa::test::AttachLibrary());  // for the fixture's detach
}

// The child has an attachment slot of its own, counted beside its parent;
// killed, it drops out of the count and its exclusive lock goes to the next
// request.
TEST_F(Fork, AKilledChildDropsOutAndItsLockIsRecovered) {
  ForkedChild child([](ForkedChild &me) {
    kxvisaSessionIO *s = OpenSession(8);
    if (!s || kxvisaLock(s, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr) != VI_SUCCESS) return 1;
    me.Tell('l');
    pause();
    return 0;
  });
  ASSERT_EQ(child.Receive(), 'l');
  EXPECT_EQ(RunPeer({"services", "lock,8,1,0"}).substr(0, 30), "services 3 512\nlock 8 BFFF000F");
  child.Kill();
  child.Wait();
  std::string out = RunPeer({"services", "lock,8,1,0"});
  EXPECT_EQ(out.substr(0, 30), "services 2 512\nlock 8 00000000") << out;
}

// Without a file descriptor to spare at the fork the child cannot have an
// attachment of its own: it says so, and every export touching shared
// state refuses, while the parent goes on as before.
TEST_F(Fork, AChildWithoutAnAttachmentOfItsOwnRefusesSharedState) {
  kxvisaSemHandle before = nullptr;
  ASSERT_EQ(visaSemAlloc("allocated before the fork", 1, 1, &before), VI_SUCCESS);
  kxvisa::os::g_syscalls.shmOpen = [](const char *, int, mode_t) -> int {
    errno = EMFILE;
    return -1;
  };
  ForkedChild child([before](ForkedChild &) {
    char reason[KXVISA_ATTACH_REASON_SIZE];
    if (kxvisaGetAttachStatus(reason) != VI_ERROR_SYSTEM_ERROR || !strstr(reason, "forked child")) return 1;
    void *block = nullptr;
    ViBoolean created = 0;
    if (visaAllocShared("child's block", 8, &block, &created) != VI_ERROR_SYSTEM_ERROR) return 2;
    kxvisaSemHandle s = nullptr;
    if (visaSemAlloc("child's semaphore", 1, 1, &s) != VI_ERROR_ALLOC) return 3;
    ViBoolean got = 1;
    if (visaSemAcquire(before, 0, &got) != VI_ERROR_INV_OBJECT || got != 0) return 4;
    ViObject handle = 0;
    auto *session =
        static_cast<kxvisaSessionIO *>(kxvisaCreateObject(KXVISA_KIND_SESSION_IO, sizeof(kxvisaSessionIO), &handle));
    if (!session) return 5;  // per-process objects still work
    session->rsrcIdA = 9;
    if (kxvisaRsrcCreateResource(session) != nullptr) return 6;
    return 0;
  });
  kxvisa::os::ResetSyscalls();
  EXPECT_TRUE(ExitedWith(child.Wait(), 0));
  EXPECT_EQ(visaSemAcquire(before, 0, nullptr), VI_SUCCESS);
  EXPECT_EQ(visaSemRelease(before, nullptr), VI_SUCCESS);
  EXPECT_EQ(RunPeer({"services"}), "services 2 512\n") << "the parent and the peer";
}

}  // namespace
