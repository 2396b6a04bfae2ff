// SPDX-License-Identifier: MIT
// Attach and detach across real processes: the peer program loads the
// shared library, so its attach and detach run from the library's load and
// unload. Every test process has its own namespace, inherited by its peers.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <string>
#include <sys/wait.h>
#include <thread>

#include "kxvisa/lifetime.h"
#include "kxvisa/objects.h"
#include "kxvisa/sem.h"
#include "kxvisa/shared.h"
#include "section/section.h"
#include "platform/mutex.h"
#include "platform/shm.h"
#include "support/library.h"

namespace {

using kxvisa::test::NamespaceFiles;
using kxvisa::test::Peer;
using kxvisa::test::RunPeer;
using kxvisa::test::TempInstall;
using Clock = std::chrono::steady_clock;

bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Whether the configuration queries are linked: a peer of an installation
// whose "MinAsyncCount" is 1000 reports it in a services block it created.
bool ConfigurationReadable() {
  TempInstall install({"MinAsyncCount=1000"});
  std::string out = RunPeer({"services"}, nullptr, {"KXVISA_REGISTRY=" + install.registry()});
  return out == "services 1 1000\n";
}

TEST(MultiProcess, LaterProcessesOpenTheSectionAsTheFirstLeftIt) {
  Peer first({"alloc,blk,8", "write,blk,3,77", "services", "say,ready", "wait", "services", "exit,0"});
  EXPECT_EQ(first.ReadLine(), "alloc 0x00000000 1");
  EXPECT_EQ(first.ReadLine(), "services 1 512");
  ASSERT_TRUE(first.WaitFor("ready"));
  EXPECT_EQ(RunPeer({"services", "alloc,blk,8", "read,blk,3", "alloc,blk,16"}),
            "services 2 512\nalloc 0x00000000 0\nread 77\nalloc 0xBFFF0000 0\n");
  first.Send("go");
  EXPECT_EQ(first.ReadLine(), "services 1 512");  // the second one's detach was counted
  EXPECT_TRUE(ExitedWith(first.Wait(), 0));
  EXPECT_TRUE(NamespaceFiles().empty());
}

TEST(MultiProcess, MinAsyncCountIsTheCreatorsAndOtherResourceCountsFailToAttach) {
  if (!ConfigurationReadable()) GTEST_SKIP() << "configuration queries are not linked in this build";
  TempInstall creator({"MinAsyncCount=1000"}), later({"MinAsyncCount=2000"}), bigger({"MaxNumResources=300"});
  Peer first({"services", "say,ready", "wait", "exit,0"}, {"KXVISA_REGISTRY=" + creator.registry()});
  EXPECT_EQ(first.ReadLine(), "services 1 1000");
  ASSERT_TRUE(first.WaitFor("ready"));
  EXPECT_EQ(RunPeer({"services"}, nullptr, {"KXVISA_REGISTRY=" + later.registry()}), "services 2 1000\n");

  int status = 0;
  std::string out = RunPeer({"status", "sem,s,0,1", "sem,s,1,1", "alloc,x,8", "services"}, &status,
                            {"KXVISA_REGISTRY=" + bigger.registry()});
  EXPECT_TRUE(ExitedWith(status, 0)) << out;
  EXPECT_EQ(out.substr(0, 18), "status 0xBFFF0000 ") << out;
  EXPECT_NE(out.find("MaxNumResources"), std::string::npos) << out;
  EXPECT_NE(out.find("sem 0xBFFF003C\nsem 0xBFFF003C\nalloc 0xBFFF0000 0\nservices 0xBFFF0000\n"), std::string::npos)
      << out;
  first.Send("go");
  EXPECT_TRUE(ExitedWith(first.Wait(), 0));
  EXPECT_TRUE(NamespaceFiles().empty());
}

// Configurations the attach cannot live with: the process stays loaded but
// inert, tells why, and leaves nothing behind.
TEST(MultiProcess, AttachFailuresAreReportedAndUndone) {
  struct Case {
    std::vector<std::string> config;
    const char *status;
  } cases[] = {
      {{"SharedMemSize=1000"}, "status 0xBFFF003C "},  // no room for the services block
      {{"NumSystemSems=0"}, "status 0xBFFF003C "},
      {{"NumProcessSems=0"}, "status 0xBFFF003C "},
      {{"MaxNumResources=-1"}, "status 0xBFFF003A "},
  };
  for (const Case &c : cases) {
    TempInstall install(c.config);
    int status = 0;
    std::string out = RunPeer({"status", "sem,s,0,1"}, &status, {"KXVISA_REGISTRY=" + install.registry()});
    EXPECT_TRUE(ExitedWith(status, 0)) << c.config[0];
    EXPECT_EQ(out.substr(0, 18), c.status) << c.config[0] << ": " << out;
    EXPECT_NE(out.find("sem 0xBFFF003C"), std::string::npos) << out;
    EXPECT_TRUE(NamespaceFiles().empty()) << c.config[0];
  }
}

TEST(MultiProcess, WithoutTheRegistryKeyEveryExportRefuses) {
  int status = 0;
  std::string out = RunPeer({"status", "sem,s,0,1", "sem,s,1,1", "acquire,s,0", "alloc,x,8", "listlock,0"}, &status,
                            {"KXVISA_REGISTRY=/nonexistent/registry.ini"});
  EXPECT_TRUE(ExitedWith(status, 0)) << out;
  EXPECT_EQ(out.substr(0, 18), "status 0xBFFF003A ") << out;
  EXPECT_NE(out.find("sem 0xBFFF003C\nsem 0xBFFF003C\nacquire 0xBFFF000E"), std::string::npos) << out;
  EXPECT_NE(out.find("alloc 0xBFFF0000 0"), std::string::npos) << out;
  EXPECT_TRUE(NamespaceFiles().empty());
}

// The section goes with its last user, whether that one detaches or dies;
// a section whose users all died is recreated afresh by the next process.
TEST(MultiProcess, TheSectionLeavesWithItsLastProcess) {
  Peer killed({"alloc,blk,8", "write,blk,0,5", "say,ready", "wait"});
  ASSERT_TRUE(killed.WaitFor("ready"));
  Peer survivor({"services", "say,ready", "wait", "exit,0"});
  EXPECT_EQ(survivor.ReadLine(), "services 2 512");
  ASSERT_TRUE(survivor.WaitFor("ready"));
  killed.Kill(SIGKILL);
  killed.Wait();
  survivor.Send("go");
  EXPECT_TRUE(ExitedWith(survivor.Wait(), 0));
  EXPECT_TRUE(NamespaceFiles().empty());

  Peer alone({"alloc,blk,8", "write,blk,0,5", "kill"});
  alone.Wait();
  // Nobody uses what it left behind: the next process starts afresh.
  EXPECT_EQ(RunPeer({"services", "alloc,blk,8", "read,blk,0"}), "services 1 512\nalloc 0x00000000 1\nread 0\n");
  EXPECT_TRUE(NamespaceFiles().empty());
}

// Holds the guard lock (byte 0) of a named object's file, as a process
// inside its open or close does.
int g_guardFd = -1;

bool HoldGuard(const char *name) {
  std::string path = "/dev/shm/" + kxvisa::os::NamespacedName(name);
  g_guardFd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  return g_guardFd >= 0 && fcntl(g_guardFd, F_OFD_SETLK, &fl) == 0;
}

void DropGuard() {
  close(g_guardFd);
  g_guardFd = -1;
}

// A process that holds one of the namespace's locks past the hold time-out
// (hung or stopped inside the library) makes another process's attach fail
// with VI_ERROR_TMO and a reason naming the lock, instead of hanging in the
// load; the failed process leaves nothing behind and exits at once. Here
// the test process holds the lock.
TEST(MultiProcess, AnAttachThatCannotGetALockFailsAfterTheTimeOut) {
  KXVISA_SKIP_UNDER_TSAN();
  struct Hold {
    const char *what;
    bool (*take)();
    void (*drop)();
    const char *reason;
  };
  const Hold holds[] = {
      {"global mutex", [] { return kxvisa::lib::GlobalMutexOpen() && kxvisa::lib::GlobalLock(); },
       [] {
         kxvisa::lib::GlobalUnlock();
         kxvisa::lib::GlobalMutexClose();
       },
       "another process has held the global mutex \"KX-VISA Global Mutex Lock\" for more than 300 ms"},
      {"section guard", [] { return HoldGuard(KXVISA_SHARED_SECTION_NAME); }, DropGuard,
       "another process has held the guard lock of the section /dev/shm/"},
      {"mutex table guard", [] { return HoldGuard("KX-VISA Named Mutexes"); }, DropGuard,
       "another process has held the mutex table /dev/shm/"},
  };
  // The section and the mutex table exist while this peer is attached.
  Peer keeper({"say,ready", "wait", "exit,0"});
  ASSERT_TRUE(keeper.WaitFor("ready"));
  for (const Hold &h : holds) {
    ASSERT_TRUE(h.take()) << h.what;
    auto start = Clock::now();
    int status = 0;
    std::string out = RunPeer({"status", "sem,s,1,1"}, &status, {"KXVISA_ATTACH_TIMEOUT=300"});
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    h.drop();
    EXPECT_TRUE(ExitedWith(status, 0)) << h.what << ": " << out;
    EXPECT_EQ(out.rfind(std::string("status 0xBFFF0015 ") + h.reason, 0), 0u) << h.what << ": " << out;
    EXPECT_NE(out.find("\nsem 0xBFFF003C\n"), std::string::npos) << h.what << ": " << out;
    EXPECT_LT(seconds, 5.0) << h.what;
  }
  // Nothing held any more: attach works again.
  EXPECT_EQ(RunPeer({"services"}), "services 2 512\n");
  keeper.Send("go");
  EXPECT_TRUE(ExitedWith(keeper.Wait(), 0));
  EXPECT_TRUE(NamespaceFiles().empty());
}

class MultiProcessAttached : public kxvisa::test::LibraryTest {};

TEST_F(MultiProcessAttached, SystemSemaphoresAreSharedBetweenProcesses) {
  KXVISA_SKIP_UNDER_TSAN();
  kxvisaSemHandle s = nullptr;
  ASSERT_EQ(visaSemAlloc("across", 1, 1, &s), VI_SUCCESS);
  Peer peer({"sem,across,1,1", "acquire,across,0", "say,held", "wait", "release,across", "say,released", "wait",
             "acquire,across,3000", "exit,0"});
  EXPECT_EQ(peer.ReadLine(), "sem 0x00000000");
  // A free semaphore: taken at once (the time it took is not checked; an
  // emulator on a loaded machine may take a millisecond).
  std::string first = peer.ReadLine();
  EXPECT_EQ(first.substr(0, 18), "acquire 0x00000000") << first;
  ASSERT_TRUE(peer.WaitFor("held"));
  EXPECT_EQ(visaSemAcquire(s, 0, nullptr), VI_ERROR_TMO);
  EXPECT_EQ(visaSemAcquire(s, 50, nullptr), VI_ERROR_TMO);
  peer.Send("go");
  EXPECT_EQ(peer.ReadLine(), "release 0x00000000");
  ASSERT_TRUE(peer.WaitFor("released"));
  ASSERT_EQ(visaSemAcquire(s, 1000, nullptr), VI_SUCCESS);
  peer.Send("go");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(visaSemRelease(s, nullptr), VI_SUCCESS);
  std::string line = peer.ReadLine();
  EXPECT_EQ(line.substr(0, 18), "acquire 0x00000000") << line;
  EXPECT_TRUE(ExitedWith(peer.Wait(), 0));
}

TEST_F(MultiProcessAttached, ASemaphoreOfAKilledHolderGoesToTheNextWaiter) {
  KXVISA_SKIP_UNDER_TSAN();
  if (!kxvisa::os::RobustMutexesSupported()) GTEST_SKIP() << "the system does not report dead owners";
  kxvisaSemHandle s = nullptr;
  ASSERT_EQ(visaSemAlloc("killed holder", 1, 1, &s), VI_SUCCESS);
  Peer peer({"sem,killed holder,1,1", "acquire,killed holder,0", "acquire,killed holder,0", "say,held", "wait"});
  ASSERT_TRUE(peer.WaitFor("held"));
  ViStatus got = VI_ERROR_SYSTEM_ERROR, released = VI_ERROR_SYSTEM_ERROR;
  std::thread waiter([&] {
    got = visaSemAcquire(s, 10000, nullptr);
    released = visaSemRelease(s, nullptr);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  peer.Kill(SIGKILL);
  peer.Wait();
  waiter.join();
  EXPECT_EQ(got, VI_SUCCESS);
  EXPECT_EQ(released, VI_SUCCESS);
  // Owned once by the waiter, whatever the dead holder's count: one release
  // freed it.
  EXPECT_EQ(visaSemAcquire(s, 0, nullptr), VI_SUCCESS);
  EXPECT_EQ(visaSemRelease(s, nullptr), VI_SUCCESS);
}

// A process that exits while its threads hold and wait for the library's
// semaphores: the exit neither hangs nor crashes, and a system semaphore
// that one of its threads held is taken over by the next waiter.
TEST_F(MultiProcessAttached, ExitWithThreadsInsideTheLibrary) {
  kxvisaSemHandle s = nullptr;
  ASSERT_EQ(visaSemAlloc("held at exit", 1, 1, &s), VI_SUCCESS);
  auto start = Clock::now();
  int status = 0;
  std::string out = RunPeer({"listlock,0", "acquire,list 0,0", "sem,held at exit,1,1", "acquire,held at exit,0",
                             "block,list 0", "block,held at exit", "sem,plain,0,0", "acquire,plain,0", "block,plain",
                             "exit,0"},
                            &status);
  EXPECT_TRUE(ExitedWith(status, 0)) << out;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
#if !defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not follow the take-over of a dead owner's mutex,
  // and reports the release that the detach then makes.
  if (kxvisa::os::RobustMutexesSupported()) {
    EXPECT_EQ(visaSemAcquire(s, 2000, nullptr), VI_SUCCESS);
  }
#endif
}

// Once the unloading mode has begun, a library wait in another thread (here
// for an object-list lock that the main thread holds) gives up at once.
TEST(MultiProcess, UnloadingModeMakesOtherThreadsGiveUpAtOnce) {
  Peer peer({"unloading", "listlock,0", "acquire,list 0,0", "create-in-thread", "exit,0"});
  std::string line = peer.ReadLine();
  if (line == "unloading 0") GTEST_SKIP() << "visaLibIsUnloading is not in this build";
  ASSERT_EQ(line, "unloading 1");
  EXPECT_EQ(peer.ReadLine().substr(0, 18), "acquire 0x00000000");
  line = peer.ReadLine(3000);
  ASSERT_EQ(line.substr(0, 9), "create 0 ") << line;
  EXPECT_LT(std::stol(line.substr(9)), 500);
  EXPECT_TRUE(ExitedWith(peer.Wait(), 0));
}

// Loading and unloading the shared library runs attach and detach; an
// unload leaves nothing behind and a later load attaches afresh.
TEST(Lifetime, LoadAndUnloadTheSharedLibrary) {
  for (int round = 0; round < 3; ++round) {
    void *lib = dlopen(KXVISA_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto *status = reinterpret_cast<ViStatus (*)(ViChar *)>(dlsym(lib, "kxvisaGetAttachStatus"));
    auto *alloc = reinterpret_cast<ViStatus (*)(ViConstString, ViUInt32, void **, ViBoolean *)>(
        dlsym(lib, "visaAllocShared"));
    ASSERT_TRUE(status && alloc);
    char reason[KXVISA_ATTACH_REASON_SIZE];
    EXPECT_EQ(status(reason), VI_SUCCESS) << reason;
    void *block = nullptr;
    ViBoolean created = 0;
    EXPECT_EQ(alloc("loaded", 8, &block, &created), VI_SUCCESS);
    EXPECT_EQ(created, 1) << "round " << round;
    EXPECT_FALSE(NamespaceFiles().empty());
    ASSERT_EQ(dlclose(lib), 0);
    EXPECT_TRUE(NamespaceFiles().empty()) << "round " << round;
  }
}

TEST(Lifetime, DetachAfterAFailedAttachTouchesNothing) {
  TempInstall install;
  setenv("KXVISA_REGISTRY", "/nonexistent/registry.ini", 1);
  EXPECT_FALSE(kxvisa::test::AttachLibrary());
  char reason[KXVISA_ATTACH_REASON_SIZE];
  EXPECT_EQ(kxvisaGetAttachStatus(reason), VI_ERROR_INV_SETUP);
  EXPECT_NE(std::string(reason).find("/nonexistent/registry.ini"), std::string::npos) << reason;
  // The whole reason, which is longer than the short buffer, and cut to
  // whatever buffer is given.
  char whole[KXVISA_ATTACH_REASON_MAX];
  EXPECT_EQ(kxvisaGetAttachReason(whole, sizeof whole), VI_ERROR_INV_SETUP);
  ASSERT_GT(strlen(whole), strlen(reason));
  EXPECT_EQ(std::string(whole).rfind(reason, 0), 0u);
  EXPECT_NE(std::string(whole).find("; to fix it, "), std::string::npos) << whole;
  for (ViUInt32 size : {0u, 1u, 2u, 17u}) {
    char cut[20];
    memset(cut, 'x', sizeof cut);
    EXPECT_EQ(kxvisaGetAttachReason(cut, size), VI_ERROR_INV_SETUP);
    if (size == 0) {
      EXPECT_EQ(cut[0], 'x');
    } else {
      EXPECT_EQ(std::string(cut), std::string(whole, size - 1)) << size;
      EXPECT_EQ(cut[size], 'x') << size;
    }
  }
  EXPECT_EQ(kxvisaGetAttachReason(nullptr, 100), VI_ERROR_INV_SETUP);
  EXPECT_FALSE(kxvisa::test::DetachLibrary());
  EXPECT_TRUE(NamespaceFiles().empty());
  install.Use();
  EXPECT_TRUE(kxvisa::test::AttachLibrary());
  EXPECT_EQ(kxvisaGetAttachStatus(reason), VI_SUCCESS);
  EXPECT_STREQ(reason, "");
  EXPECT_TRUE(kxvisa::test::DetachLibrary());
  EXPECT_TRUE(NamespaceFiles().empty());
}

// With "NumProcessSems" 4 the object-list locks take the whole process
// table: the next allocation finds no room.
TEST(Lifetime, FourProcessSemaphoresAreAllTakenByTheListLocks) {
  if (!ConfigurationReadable()) GTEST_SKIP() << "configuration queries are not linked in this build";
  TempInstall install({"NumProcessSems=4"});
  install.Use();
  ASSERT_TRUE(kxvisa::test::AttachLibrary());
  for (ViUInt32 kind = 0; kind < 4; ++kind) EXPECT_NE(kxvisaGetObjectListMutex(kind), nullptr);
  kxvisaSemHandle h = nullptr;
  EXPECT_EQ(visaSemAlloc("INI service", 0, 1, &h), VI_ERROR_ALLOC);
  EXPECT_TRUE(kxvisa::test::DetachLibrary());


  // One fewer, and the attach itself fails (in a process of its own: the
  // configuration path is taken once per process).
  TempInstall three({"NumProcessSems=3"});
  int status = 0;
  std::string out = RunPeer({"status"}, &status, {"KXVISA_REGISTRY=" + three.registry()});
  EXPECT_EQ(out.substr(0, 18), "status 0xBFFF003C ") << out;
  EXPECT_TRUE(ExitedWith(status, 0));
  EXPECT_TRUE(NamespaceFiles().empty());
}

}  // namespace
