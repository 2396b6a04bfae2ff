// SPDX-License-Identifier: MIT
// The worker keeps the shared library loaded while it runs and unloads it
// as it ends, without running code of the unmapped library. Drives the
// built libkxvisasvc.so through dlopen (no fixture attaches the test
// program's own copy of the code).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <thread>

#include "kxvisa/async.h"
#include "kxvisa/registry.h"

namespace {

std::atomic<int> g_writes{0};

ViStatus CountingWrite(ViSession, const ViByte *, ViUInt32 count, ViUInt32 *ret) {
  *ret = count;
  g_writes.fetch_add(1);
  return VI_SUCCESS;
}

template <class F>
F Sym(void *lib, const char *name) {
  return reinterpret_cast<F>(dlsym(lib, name));
}

bool Loaded() {
  void *h = dlopen(KXVISA_TEST_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

TEST(WorkerSelfUnload, LibraryStaysLoadedUntilTheWorkerEnds) {
  ASSERT_FALSE(Loaded());
  void *lib = dlopen(KXVISA_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto createObject = Sym<void *(*)(ViUInt32, ViUInt32, ViObject *)>(lib, "kxvisaCreateObject");
  auto freeObject = Sym<ViStatus (*)(ViUInt32, void *, ViObject)>(lib, "kxvisaFreeObject");
  auto registerTable = Sym<decltype(&visaRegisterTable)>(lib, "visaRegisterTable");
  auto registerOper = Sym<decltype(&visaRegisterOper)>(lib, "visaRegisterOper");
  auto freeTables = Sym<decltype(&kxvisaFreeVectorTables)>(lib, "kxvisaFreeVectorTables");
  auto calloc_ = Sym<void *(*)(ViUInt32, ViUInt32)>(lib, "visaCalloc");
  auto queue = Sym<decltype(&kxvisaAsyncThreadQueue)>(lib, "kxvisaAsyncThreadQueue");
  ASSERT_TRUE(createObject && freeObject && registerTable && registerOper && freeTables && calloc_ && queue);

  kxvisaVectorTable *table = nullptr;
  ASSERT_EQ(registerTable("KXVISA Unload Passport", 0x00500000u, 0, &table), VI_SUCCESS);
  ASSERT_EQ(registerOper(table, "viWrite", reinterpret_cast<kxvisaOperProc>(CountingWrite)), VI_SUCCESS);
  ViObject handle = 0;
  auto *s = static_cast<kxvisaSessionIO *>(createObject(KXVISA_KIND_SESSION_IO, sizeof(kxvisaSessionIO), &handle));
  ASSERT_NE(s, nullptr);
  s->handle = handle;
  s->vectorTable = table;
  s->asyncJobId = ViJobId(kxvisaOperWriteAsync) << 16;
  // A job without event nodes: the worker writes and has nothing to raise.
  auto *job = static_cast<kxvisaAsyncJob *>(calloc_(1, sizeof(kxvisaAsyncJob)));
  job->count = 4;
  ASSERT_EQ(queue(s, job), VI_SUCCESS);
  for (int i = 0; i < 5000 && g_writes.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(g_writes.load(), 1);

  // The user lets go; the idle worker's reference keeps the library.
  dlclose(lib);
  ASSERT_TRUE(Loaded());

  // Take a reference again to call in: stop the worker and tidy up. The
  // worker's own reference goes as its thread ends, after the clean-up saw
  // it end; dropping ours then unloads the library, in whichever thread
  // lets go last.
  lib = dlopen(KXVISA_TEST_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  auto cleanup = Sym<decltype(&kxvisaAsyncThreadCleanup)>(lib, "kxvisaAsyncThreadCleanup");
  ASSERT_NE(cleanup, nullptr);
  EXPECT_EQ(cleanup(s, 5000), VI_SUCCESS);
  freeObject(KXVISA_KIND_SESSION_IO, s, handle);
  freeTables();
  dlclose(lib);
  bool unloaded = false;
  for (int i = 0; i < 5000 && !(unloaded = !Loaded()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(unloaded);
}

}  // namespace
