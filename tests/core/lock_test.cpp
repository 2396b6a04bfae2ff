// SPDX-License-Identifier: MIT
// Locks through the core: access modes of viOpen with the open time-out,
// viLock / viUnlock with keys, viClose releasing a session's locks, and a
// process of its own (the C peer) refused or admitted by the gate.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "kxvisa/platform.h"

namespace kxvisa::coretest {
namespace {

// The peer prints each status as 0x%08X and a newline, 11 characters, so a run's expected output
// is these strings joined in call order. 0xBFFF000F is VI_ERROR_RSRC_LOCKED.
constexpr const char *kSuccess = "0x00000000\n";
constexpr const char *kLocked = "0xBFFF000F\n";

class LockTest : public CoreTest {
 protected:
  LineServer server_;
};

TEST_F(LockTest, OpenAccessModesWaitForTheOpenTimeout) {
  ViSession holder = Open(server_.Resource(), VI_EXCLUSIVE_LOCK);
  ViUInt32 state = 0;
  EXPECT_EQ(viGetAttribute(holder, VI_ATTR_RSRC_LOCK_STATE, &state), VI_SUCCESS);
  EXPECT_EQ(state, VI_EXCLUSIVE_LOCK);
  // An exclusive lock keeps out both modes, and each open must use up its 200 ms before it fails.
  // The lower bound of 190 leaves room for coarse ticks.
  for (ViAccessMode mode : {VI_EXCLUSIVE_LOCK, VI_SHARED_LOCK}) {
    ViSession vi = VI_NULL;
    ViUInt32 start = visaGetTickCount();
    EXPECT_EQ(viOpen(rm_, server_.Resource().c_str(), mode, 200, &vi), VI_ERROR_RSRC_LOCKED);
    ViUInt32 took = visaGetTickCount() - start;
    EXPECT_GE(took, 190u);
    EXPECT_LT(took, 1500u);
  }
  // Closing the holder releases its lock.
  EXPECT_EQ(viClose(holder), VI_SUCCESS);
  ViSession vi = Open(server_.Resource(), VI_SHARED_LOCK);
  EXPECT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_LOCK_STATE, &state), VI_SUCCESS);
  EXPECT_EQ(state, VI_SHARED_LOCK);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(LockTest, LockUnlockAndKeys) {
  ViSession a = Open(server_.Resource());
  ViSession b = Open(server_.Resource());
  ViChar key[256] = {}, joined[256] = {};
  EXPECT_EQ(viLock(a, 7, 0, VI_NULL, key), VI_ERROR_INV_LOCK_TYPE);
  EXPECT_EQ(viLock(a, VI_SHARED_LOCK, 0, "bench-7", key), VI_SUCCESS);
  EXPECT_STREQ(key, "bench-7");
  EXPECT_EQ(viLock(b, VI_SHARED_LOCK, 0, "wrong", joined), VI_ERROR_INV_ACCESS_KEY);
  EXPECT_EQ(viLock(b, VI_SHARED_LOCK, 0, key, joined), VI_SUCCESS);
  EXPECT_STREQ(joined, "bench-7");
  EXPECT_EQ(Query(b, "both"), "both\n");
  // a already shares the lock, so it gets the exclusive one although b still has its share. From
  // here b is refused I/O until a gives the exclusive lock up.
  EXPECT_EQ(viLock(a, VI_EXCLUSIVE_LOCK, 0, VI_NULL, VI_NULL), VI_SUCCESS);
  ViUInt32 n;
  EXPECT_EQ(viWrite(b, reinterpret_cast<ViConstBuf>("x\n"), 2, &n), VI_ERROR_RSRC_LOCKED);
  // The session's own attributes change past another session's lock;
  // the passport's (the connection's) do not.
  ViUInt32 timeout = 0;
  EXPECT_EQ(viSetAttribute(b, VI_ATTR_TMO_VALUE, 1500), VI_SUCCESS);
  EXPECT_EQ(viGetAttribute(b, VI_ATTR_TMO_VALUE, &timeout), VI_SUCCESS);
  EXPECT_EQ(timeout, 1500u);
  EXPECT_EQ(viSetAttribute(b, VI_ATTR_TCPIP_KEEPALIVE, VI_TRUE), VI_ERROR_RSRC_LOCKED);
  // Starts as VI_TRUE, so VI_FALSE afterwards shows both that the read filled it in and that the
  // refused set changed nothing.
  ViBoolean keepAlive = VI_TRUE;
  EXPECT_EQ(viGetAttribute(b, VI_ATTR_TCPIP_KEEPALIVE, &keepAlive), VI_SUCCESS);
  EXPECT_EQ(keepAlive, VI_FALSE);
  // The exclusive lock goes first and the status reports the shared one still held. The second
  // unlock drops that, and the third finds nothing to release.
  EXPECT_EQ(viUnlock(a), VI_SUCCESS_NESTED_SHARED);
  EXPECT_EQ(viUnlock(a), VI_SUCCESS);
  EXPECT_EQ(viUnlock(a), VI_ERROR_SESN_NLOCKED);
  EXPECT_EQ(viClose(b), VI_SUCCESS);  // drops its share
  ViUInt32 state = 9;
  EXPECT_EQ(viGetAttribute(a, VI_ATTR_RSRC_LOCK_STATE, &state), VI_SUCCESS);
  EXPECT_EQ(state, VI_NO_LOCK);
  EXPECT_EQ(viClose(a), VI_SUCCESS);
}

TEST_F(LockTest, AnotherProcessIsRefusedOrJoins) {
  ViSession vi = Open(server_.Resource());
  // Unlocked: the peer's write goes through.
  EXPECT_EQ(RunPeer({"write", server_.Resource(), "free\n"}), std::string(kSuccess) + kSuccess);
  ASSERT_EQ(viLock(vi, VI_EXCLUSIVE_LOCK, 0, VI_NULL, VI_NULL), VI_SUCCESS);
  // The first status is the peer's viOpen with VI_NO_LOCK, which succeeds on a locked resource;
  // only the write meets the lock.
  EXPECT_EQ(RunPeer({"write", server_.Resource(), "blocked\n"}), std::string(kSuccess) + kLocked);
  ASSERT_EQ(viUnlock(vi), VI_SUCCESS);
  ViChar key[256];
  ASSERT_EQ(viLock(vi, VI_SHARED_LOCK, 0, "team", key), VI_SUCCESS);
  EXPECT_EQ(RunPeer({"write", server_.Resource(), "outsider\n"}), std::string(kSuccess) + kLocked);
  // Three statuses here: open, viLock with the key, write.
  EXPECT_EQ(RunPeer({"shared", server_.Resource(), "team", "member\n"}),
            std::string(kSuccess) + kSuccess + kSuccess);
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(LockTest, KilledHolderIsRecovered) {
  int out[2];
  // Close-on-exec drops both pipe ends in the peer, while the copy dup2 makes on descriptor 1
  // stays open as its stdout.
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  std::string name = server_.Resource();
  std::vector<std::string> command = PeerCommand({"hold", name});
  std::vector<char *> argv;
  // The pointers refer into command, which must stay alive and unchanged until execv. Building
  // them before the fork leaves the child only async-signal-safe calls.
  for (std::string &a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Without this the parent's own write end would keep the pipe open, and the read loop would
  // never see end of file if the peer died early.
  close(out[1]);
  // 22 characters are two status lines of 11: the peer's open and its lock.
  std::string text;
  char c;
  while (text.size() < 22 && read(out[0], &c, 1) == 1) text += c;
  close(out[0]);
  ASSERT_EQ(text, std::string(kSuccess) + kSuccess);  // opened and locked
  ViSession vi = Open(name);
  ViUInt32 n;
  EXPECT_EQ(viWrite(vi, reinterpret_cast<ViConstBuf>("x\n"), 2, &n), VI_ERROR_RSRC_LOCKED);
  kill(pid, SIGKILL);
  // Reaping the peer ensures it is gone before the query, which succeeds although nobody called
  // viUnlock.
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(Query(vi, "mine now"), "mine now\n");
  EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

}  // namespace
}  // namespace kxvisa::coretest
