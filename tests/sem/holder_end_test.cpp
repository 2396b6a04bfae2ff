// SPDX-License-Identifier: MIT
// A system semaphore whose holder ends, however it ends, goes to the next
// waiter in another process: the holder killed, exiting, returning from
// main, or unloading the library (with the holding thread still alive, or
// ending after the unload). The waiter is a peer that first sees the
// semaphore held, then waits for it.
#include <gtest/gtest.h>

#include <csignal>
#include <dlfcn.h>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "kxvisa/resource.h"
#include "kxvisa/sem.h"
#include "support/emulation.h"
#include "support/library.h"

namespace {

using kxvisa::test::NamespaceFiles;
using kxvisa::test::Peer;

constexpr char kName[] = "held to the end";

// The waiter: sees the semaphore held, says so, then waits up to 5 s for
// it. It exits when told, once the holder is gone for good: a waiter woken
// by the death of the holder can otherwise be out before the system has
// closed the dead holder's files, and then (harmlessly) leaves the
// namespace's files to the next process to open them.
std::vector<std::string> WaiterScript() {
  std::string n = kName;
  return {"sem," + n + ",1,1", "acquire," + n + ",0", "say,waiting", "acquire," + n + ",5000", "wait", "exit,0"};
}

// endHolder makes the holder end (or give the semaphore up); reapHolder,
// called once the waiter has it, waits for the holder's end.
void ExpectWaiterGetsIt(Peer &waiter, const std::function<void()> &endHolder,
                        const std::function<void()> &reapHolder, const char *how) {
  EXPECT_EQ(waiter.ReadLine(), "sem 0x00000000") << how;
  EXPECT_EQ(waiter.ReadLine().substr(0, 18), "acquire 0xBFFF0015") << how << ": not held before";
  ASSERT_TRUE(waiter.WaitFor("waiting")) << how;
  endHolder();
  std::string got = waiter.ReadLine(8000);
  EXPECT_EQ(got.substr(0, 18), "acquire 0x00000000") << how << ": " << got;
  reapHolder();
  waiter.Send("go");
  int status = waiter.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << how;
}

// Holders that are peers: each script ends up holding the semaphore and
// saying "held"; end() then ends it.
TEST(SemHolderEnd, APeerHolderEndsAndTheWaiterGetsTheSemaphore) {
  KXVISA_SKIP_UNDER_TSAN();
  std::string n = kName;
  struct Case {
    const char *how;
    std::vector<std::string> script;
    bool killed;           // ended by SIGKILL instead of its "go"
    bool needsRobustList;  // only the system's report of a dead owner frees it
  } cases[] = {
      {"killed", {"sem," + n + ",1,1", "acquire," + n + ",0", "acquire," + n + ",0", "say,held", "wait"}, true, true},
      {"exit", {"sem," + n + ",1,1", "acquire," + n + ",0", "say,held", "wait", "exit,0"}, false, false},
      {"return from main", {"sem," + n + ",1,1", "acquire," + n + ",0", "acquire," + n + ",0", "say,held", "wait"},
       false, false},
      {"exit while another thread holds it",
       {"sem," + n + ",1,1", "holdinthread," + n, "say,held", "wait", "exit,0"}, false, true},
  };
  for (const Case &c : cases) {
    if (c.needsRobustList && kxvisa::test::RobustMutexAbandonmentUnsupported()) continue;
    Peer holder(c.script);
    ASSERT_TRUE(holder.WaitFor("held")) << c.how;
    Peer waiter(WaiterScript());
    ExpectWaiterGetsIt(
        waiter,
        [&] {
          if (c.killed)
            holder.Kill(SIGKILL);
          else
            holder.Send("go");
        },
        [&] { holder.Wait(); }, c.how);
  }
  EXPECT_EQ(testing::PrintToString(NamespaceFiles()), "{}");
}

// The holder loads the shared library itself (a forked child of this test
// process, which is not attached), acquires the semaphore on its main
// thread or on another thread, and unloads the library; it then lives on
// until told to end.
struct Library {
  void *handle = nullptr;
  ViStatus (*alloc)(ViConstString, ViUInt16, ViUInt16, kxvisaSemHandle *) = nullptr;
  ViStatus (*acquire)(kxvisaSemHandle, ViUInt32, ViBoolean *) = nullptr;
  bool Load() {
    handle = dlopen(KXVISA_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    alloc = reinterpret_cast<decltype(alloc)>(dlsym(handle, "visaSemAlloc"));
    acquire = reinterpret_cast<decltype(acquire)>(dlsym(handle, "visaSemAcquire"));
    return alloc && acquire;
  }
};

// In the child: 0 on success, else the step that failed.
int HoldThenUnload(bool onAnotherThread, int toParent, int fromParent) {
  Library lib;
  if (!lib.Load()) return 10;
  kxvisaSemHandle s = nullptr;
  if (lib.alloc(kName, 1, 1, &s) != VI_SUCCESS) return 11;
  char c = 0;
  int threadEnd[2];
  if (pipe(threadEnd) != 0) return 12;
  std::thread holder;
  if (onAnotherThread) {
    ViStatus st = VI_ERROR_SYSTEM_ERROR;
    int held[2];
    if (pipe(held) != 0) return 13;
    holder = std::thread([&] {
      st = lib.acquire(s, 0, nullptr);
      char one = 'h';
      if (write(held[1], &one, 1) != 1) return;
      if (read(threadEnd[0], &one, 1) != 1) return;  // ends without releasing
    });
    if (read(held[0], &c, 1) != 1 || st != VI_SUCCESS) return 14;
  } else if (lib.acquire(s, 0, nullptr) != VI_SUCCESS || lib.acquire(s, 0, nullptr) != VI_SUCCESS) {
    return 15;
  }
  if (write(toParent, "h", 1) != 1 || read(fromParent, &c, 1) != 1) return 16;
  if (dlclose(lib.handle) != 0) return 17;
  // The library's fork handlers went with it.
  pid_t grandchild = fork();
  if (grandchild == 0) _exit(0);
  int status = -1;
  if (grandchild < 0 || waitpid(grandchild, &status, 0) != grandchild || status != 0) return 20;
  if (onAnotherThread) {
    if (write(threadEnd[1], "e", 1) != 1) return 18;
    holder.join();
  }
  if (read(fromParent, &c, 1) != 1) return 19;  // lives on until the parent is done
  return 0;
}

TEST(SemHolderEnd, AHolderThatUnloadsTheLibraryGivesTheSemaphoreUp) {
  KXVISA_SKIP_UNDER_TSAN();
  struct Case {
    const char *how;
    bool onAnotherThread;
  } cases[] = {{"the unloading thread holds it", false},
               {"another thread holds it and ends after the unload", true}};
  for (const Case &c : cases) {
    if (c.onAnotherThread && kxvisa::test::RobustMutexAbandonmentUnsupported()) continue;
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(30);
      close(up[0]);
      close(down[1]);
      _exit(HoldThenUnload(c.onAnotherThread, up[1], down[0]));
    }
    close(up[1]);
    close(down[0]);
    char h = 0;
    ASSERT_EQ(read(up[0], &h, 1), 1) << c.how << ": the child did not get the semaphore";
    Peer waiter(WaiterScript());
    signal(SIGPIPE, SIG_IGN);
    int status = 0;
    ExpectWaiterGetsIt(
        waiter,
        [&] { EXPECT_EQ(write(down[1], "u", 1), 1); },  // unload
        [&] {
          // The waiter got the semaphore while the holder lives on.
          EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << c.how;
          EXPECT_EQ(write(down[1], "e", 1), 1);  // end
          waitpid(pid, &status, 0);
        },
        c.how);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.how << ": " << status;
    close(up[0]);
    close(down[1]);
  }
  EXPECT_EQ(testing::PrintToString(NamespaceFiles()), "{}");
}

}  // namespace

namespace {

// The same through a resource mutex, as the lock code uses it: a process
// that exits holding it leaves the next lock request and gate entry of the
// resource free to proceed.
TEST(SemHolderEnd, ALockRequestAndAGateEntryAfterTheResourceMutexHolderExited) {
  KXVISA_SKIP_UNDER_TSAN();
  // The survivor opens the namespace's first resource record (record 0),
  // whose resource mutex the holder then takes and keeps.
  Peer survivor({"state,1", "say,open", "wait", "lock,1,1,100", "wait", "lock,1,1,3000", "enter,1", "leave,1",
                 "unlock,1", "exit,0"});
  EXPECT_EQ(survivor.ReadLine(), "state 1 0 0 0");
  ASSERT_TRUE(survivor.WaitFor("open"));
  char name[64];
  snprintf(name, sizeof name, KXVISA_RSRC_MUTEX_NAME, (unsigned short)0);
  Peer holder({std::string("sem,") + name + ",1,1", std::string("acquire,") + name + ",0", "say,held", "wait",
               "exit,0"});
  ASSERT_TRUE(holder.WaitFor("held"));
  survivor.Send("go");
  std::string line = survivor.ReadLine();
  EXPECT_EQ(line.substr(0, 15), "lock 1 BFFF0015") << "the record's mutex is held: " << line;
  holder.Send("go");
  holder.Wait();
  survivor.Send("go");
  std::string lines;
  for (int i = 0; i < 4; ++i) lines += survivor.ReadLine(5000).substr(0, i == 0 ? 15 : 20) + "\n";
  EXPECT_EQ(lines, "lock 1 00000000\nenter 1 00000000\nleave 1 00000000\nunlock 1 00000000\n");
  if (lines.find('\n') == 0 || lines.find("\n\n") != std::string::npos) survivor.Kill(SIGKILL);  // stuck
  int status = survivor.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(testing::PrintToString(NamespaceFiles()), "{}");
}

}  // namespace
