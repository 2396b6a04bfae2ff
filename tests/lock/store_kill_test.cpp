// SPDX-License-Identifier: MIT
// A process killed between any two stores of a lock change (a forked child
// of this process, ended by the store hook of the lock code), for every
// store of every kind of change: an attached survivor that did not attach
// again must then lock the resource, pass the gate and find it at rest.
// A death under the resource mutex leaves the record half changed and the
// mutex abandoned; its next owner makes the record consistent first.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "lock/lock_fixture.h"
#include "lock/lock_internal.h"
#include "support/emulation.h"
#include "support/library.h"

namespace kxvisa::test {
namespace {

long g_killAt = 0, g_stores = 0;
void KillAtStore() {
  if (++g_stores == g_killAt) raise(SIGKILL);
}

struct Change {
  const char *name;
  std::function<void(TestSession &a, TestSession &b)> before, change;
};

// Runs the change in a forked child that attaches, opens two sessions on
// the resource, makes the changes before, and is killed at store n of the
// change. True when it was killed; false when the change made fewer stores.
bool KilledAtStore(const Change &c, ViUInt16 resource, long n) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!AttachLibrary()) _exit(4);
    TestSession a(resource), b(resource);
    c.before(a, b);
    g_killAt = n;
    lock::SetStoreHook(KillAtStore);
    c.change(a, b);
    _exit(3);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "child wait status " << status;
  return false;
}

TEST(StoreKill, ASurvivorLocksAfterADeathAtEveryStoreOfALockChange) {
  KXVISA_SKIP_UNDER_TSAN();
  if (RobustMutexAbandonmentUnsupported()) GTEST_SKIP() << kRobustMutexAbandonmentSkipReason;
  auto none = [](TestSession &, TestSession &) {};
  const Change changes[] = {
      {"exclusive lock", none, [](TestSession &a, TestSession &) { a.Lock(VI_EXCLUSIVE_LOCK); }},
      {"nested exclusive lock", [](TestSession &a, TestSession &) { a.Lock(VI_EXCLUSIVE_LOCK); },
       [](TestSession &a, TestSession &) { a.Lock(VI_EXCLUSIVE_LOCK); }},
      {"exclusive unlock", [](TestSession &a, TestSession &) { a.Lock(VI_EXCLUSIVE_LOCK); },
       [](TestSession &a, TestSession &) { a.Unlock(); }},
      {"shared lock", none, [](TestSession &a, TestSession &) { a.Lock(VI_SHARED_LOCK, 0, "k"); }},
      {"shared join", [](TestSession &a, TestSession &) { a.Lock(VI_SHARED_LOCK, 0, "k"); },
       [](TestSession &, TestSession &b) { b.Lock(VI_SHARED_LOCK, 0, "k"); }},
      {"last shared unlock", [](TestSession &a, TestSession &) { a.Lock(VI_SHARED_LOCK, 0, "k"); },
       [](TestSession &a, TestSession &) { a.Unlock(); }},
      {"exclusive unlock back to shared",
       [](TestSession &a, TestSession &) {
         a.Lock(VI_SHARED_LOCK, 0, "k");
         a.Lock(VI_EXCLUSIVE_LOCK);
       },
       [](TestSession &a, TestSession &) { a.Unlock(); }},
      {"unlock all",
       [](TestSession &a, TestSession &) {
         a.Lock(VI_SHARED_LOCK, 0, "k");
         a.Lock(VI_EXCLUSIVE_LOCK);
       },
       [](TestSession &a, TestSession &) { kxvisaUnlockAllSessionLocks(a.get()); }},
      {"gate entry", none, [](TestSession &a, TestSession &) { a.Enter(); }},
      {"lock request that waits and times out", [](TestSession &a, TestSession &) { a.Lock(VI_EXCLUSIVE_LOCK); },
       [](TestSession &, TestSession &b) { b.Lock(VI_EXCLUSIVE_LOCK, 5); }},
  };
  ViUInt16 resource = 70;
  int deaths = 0;
  for (const Change &c : changes) {
    ++resource;
    std::string R = std::to_string(resource);
    long n = 1;
    for (;; ++n) {
      SCOPED_TRACE(std::string(c.name) + ", killed at store " + std::to_string(n));
      // The survivor is attached before the death and does not attach again
      // (an attach would sweep the dead process's counts away first).
      Peer survivor({"state," + R, "say,ready", "wait", "lock," + R + ",1,3000", "enter," + R, "leave," + R,
                     "unlock," + R, "state," + R});
      ASSERT_TRUE(survivor.WaitFor("ready"));
      if (!KilledAtStore(c, resource, n)) break;
      ++deaths;
      survivor.Send("");
      std::string lock = survivor.ReadLine();
      EXPECT_EQ(lock.substr(0, lock.find(' ', 5 + R.size() + 1)), "lock " + R + " 00000000") << lock;
      EXPECT_EQ(survivor.ReadLine(), "enter " + R + " 00000000");
      EXPECT_EQ(survivor.ReadLine(), "leave " + R + " 00000000");
      EXPECT_EQ(survivor.ReadLine(), "unlock " + R + " 00000000");
      EXPECT_EQ(survivor.ReadLine(), "state " + R + " 0 0 0") << "lockState, lockWaiters, opsInProgress";
      EXPECT_EQ(survivor.Wait(), 0);
      if (n > 40) {
        ADD_FAILURE() << "more stores than expected";
        break;
      }
    }
    EXPECT_GT(n, 1) << c.name << ": no store reached";
  }
  printf("[ stores   ] %d deaths, one at each store of %zu lock changes\n", deaths, std::size(changes));
}

}  // namespace
}  // namespace kxvisa::test
