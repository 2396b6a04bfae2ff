// SPDX-License-Identifier: MIT
// System semaphores inside one process: one handle per name, the shared
// entry's owner fields, recursion, release rules, closing, abandonment by a
// dead thread, and a full table.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "kxvisa/platform.h"
#include "kxvisa/sem.h"
#include "kxvisa/shared.h"
#include "platform/mutex.h"
#include "sem/tables.h"
#include "support/library.h"

namespace {

using kxvisa::test::LibraryTest;
using SystemSem = LibraryTest;

kxvisaSemHandle Alloc(const char *name, ViUInt16 type = 1) {
  kxvisaSemHandle h = nullptr;
  EXPECT_EQ(visaSemAlloc(name, 1, type, &h), VI_SUCCESS) << name;
  return h;
}

kxvisaSemEntry *Table() {
  void *block = nullptr;
  ViBoolean created;
  EXPECT_EQ(visaAllocShared(KXVISA_SYSTEM_SEM_BLOCK_NAME, 512 * 104, &block, &created), VI_SUCCESS);
  return static_cast<kxvisaSemEntry *>(block);
}

ViStatus AcquireElsewhere(kxvisaSemHandle s, ViUInt32 timeout) {
  ViStatus st = VI_ERROR_SYSTEM_ERROR;
  std::thread([&] {
    ViBoolean got = 0;
    st = visaSemAcquire(s, timeout, &got);
    visaSemRelease(s, &got);
  }).join();
  return st;
}

TEST_F(SystemSem, OneHandlePerNameAndTheEntryShowsTheOwner) {
  kxvisaSemHandle a = Alloc("sys a"), b = Alloc("sys a");
  EXPECT_EQ(a, b);
  kxvisaSemHandle p = nullptr;
  ASSERT_EQ(visaSemAlloc("sys a", 0, 1, &p), VI_SUCCESS);
  EXPECT_NE(p, a);  // the process table is another table

  kxvisaSemEntry *e = Table();
  int i = 0;
  while (std::string(e[i].name) != "sys a") ++i;
  EXPECT_EQ(e[i].freeFlag, 0u);
  EXPECT_EQ(e[i].type, 1);
  ASSERT_EQ(visaSemAcquire(a, 0, nullptr), VI_SUCCESS);
  EXPECT_EQ(e[i].ownerProcess, visaProcGetID());
  EXPECT_EQ(e[i].ownerThread, visaThreadGetID());
  EXPECT_EQ(e[i].holdCount, 1u);
  EXPECT_EQ(e[i].lockCounter, -1);
  EXPECT_EQ(AcquireElsewhere(a, 0), VI_ERROR_TMO);
  EXPECT_EQ(AcquireElsewhere(a, 30), VI_ERROR_TMO);
  ASSERT_EQ(visaSemRelease(a, nullptr), VI_SUCCESS);
  EXPECT_EQ(e[i].ownerProcess, 0xFFFFFFFFu);
  EXPECT_EQ(e[i].holdCount, 0u);
  EXPECT_EQ(AcquireElsewhere(a, 0), VI_SUCCESS);
}

// The owner of a non-recursive system semaphore is admitted again by the
// platform mutex; each such acquisition is counted and needs its release.
TEST_F(SystemSem, OwnerReacquisitionIsCountedWhateverTheType) {
  for (ViUInt16 type : {0, 1}) {
    kxvisaSemHandle s = Alloc(type ? "counted recursive" : "counted plain", type);
    ASSERT_EQ(visaSemAcquire(s, 0, nullptr), VI_SUCCESS);
    ASSERT_EQ(visaSemAcquire(s, 0, nullptr), VI_SUCCESS);
    ASSERT_EQ(visaSemRelease(s, nullptr), VI_SUCCESS);
    EXPECT_EQ(AcquireElsewhere(s, 0), VI_ERROR_TMO) << type;
    ASSERT_EQ(visaSemRelease(s, nullptr), VI_SUCCESS);
    EXPECT_EQ(AcquireElsewhere(s, 0), VI_SUCCESS) << type;
    EXPECT_EQ(visaSemRelease(s, nullptr), VI_ERROR_SESN_NLOCKED);
  }
}

TEST_F(SystemSem, OnlyTheOwnerThreadReleases) {
  kxvisaSemHandle s = Alloc("owned");
  ASSERT_EQ(visaSemAcquire(s, 0, nullptr), VI_SUCCESS);
  ViStatus st = VI_SUCCESS;
  std::thread([&] { st = visaSemRelease(s, nullptr); }).join();
  EXPECT_EQ(st, VI_ERROR_SYSTEM_ERROR);
  EXPECT_EQ(AcquireElsewhere(s, 0), VI_ERROR_TMO);
  EXPECT_EQ(visaSemRelease(s, nullptr), VI_SUCCESS);
}

TEST_F(SystemSem, FreeIsRefusedCloseDropsOnlyThisHandle) {
  kxvisaSemHandle s = Alloc("kept");
  EXPECT_EQ(visaSemFree(s), VI_ERROR_NSUP_OPER);
  ASSERT_EQ(visaSemAcquire(s, 0, nullptr), VI_SUCCESS);
  ASSERT_EQ(visaSemRelease(s, nullptr), VI_SUCCESS);
  EXPECT_EQ(kxvisaSemCloseMutex(s), VI_TRUE);
  // The entry stays in use; the name gives a new handle of the same entry.
  kxvisaSemHandle again = Alloc("kept");
  ASSERT_NE(again, nullptr);
  kxvisaSemEntry *e = Table();
  int uses = 0;
  for (int i = 0; i < 512; ++i) uses += std::string(e[i].name) == "kept" && e[i].freeFlag == 0;
  EXPECT_EQ(uses, 1);
  EXPECT_EQ(visaSemAcquire(again, 0, nullptr), VI_SUCCESS);
  EXPECT_EQ(AcquireElsewhere(again, 0), VI_ERROR_TMO);
  EXPECT_EQ(visaSemRelease(again, nullptr), VI_SUCCESS);
}

TEST_F(SystemSem, AThreadThatDiesHoldingItAbandonsIt) {
  KXVISA_SKIP_UNDER_TSAN();
  if (!kxvisa::os::RobustMutexesSupported()) GTEST_SKIP() << "the system does not report dead owners";
  kxvisaSemHandle s = Alloc("abandoned", 1);
  std::thread([&] {
    ASSERT_EQ(visaSemAcquire(s, 0, nullptr), VI_SUCCESS);
    ASSERT_EQ(visaSemAcquire(s, 0, nullptr), VI_SUCCESS);
  }).join();
  ViBoolean got = 0;
  ASSERT_EQ(visaSemAcquire(s, 2000, &got), VI_SUCCESS);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(visaSemRelease(s, &got), VI_SUCCESS);  // taken over with a count of 1
  EXPECT_EQ(AcquireElsewhere(s, 0), VI_SUCCESS);
}

// Every entry of a system table larger than the platform's default room
// for named mutexes can be allocated (in a process of its own: the
// configuration is read once per process).
TEST(SystemSemTable, EveryEntryOfALargeTableCanBeAllocated) {
  for (int count : {4095, 4096, 5000}) {
    kxvisa::test::TempInstall install({"NumSystemSems=" + std::to_string(count)});
    int status = 0;
    std::string out = kxvisa::test::RunPeer({"semfill,s"}, &status, {"KXVISA_REGISTRY=" + install.registry()});
    EXPECT_EQ(out, "semfill " + std::to_string(count) + " 0xBFFF003C\n") << count;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << count;
    EXPECT_TRUE(kxvisa::test::NamespaceFiles().empty()) << count;
  }
}

TEST_F(SystemSem, FullTable) {
  uint32_t count = kxvisa::sem::SystemTableCount();
  for (uint32_t i = 0; i < count; ++i) ASSERT_NE(Alloc(("full " + std::to_string(i)).c_str()), nullptr) << i;
  kxvisaSemHandle h = nullptr;
  EXPECT_EQ(visaSemAlloc("one more", 1, 1, &h), VI_ERROR_ALLOC);
  EXPECT_EQ(h, nullptr);
  EXPECT_NE(Alloc("full 7"), nullptr);
}

}  // namespace
