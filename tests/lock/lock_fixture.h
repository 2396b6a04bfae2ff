// SPDX-License-Identifier: MIT
// Fixtures of the lock tests: an attached library, I/O sessions on
// resources with this process's resource mutex, and small timing helpers.
#ifndef KXVISA_TESTS_LOCK_LOCK_FIXTURE_H
#define KXVISA_TESTS_LOCK_LOCK_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kxvisa/lock.h"
#include "kxvisa/objects.h"
#include "kxvisa/platform.h"
#include "kxvisa/resource.h"
#include "objects/resource_table.h"
#include "support/library.h"

namespace kxvisa::test {

// An I/O session object of this process, created through the object list,
// on the resource whose first identity word is `resource`, counted on its
// record (which gives this process the resource mutex). Freed (locks
// dropped, session count decremented) when destroyed.
class TestSession {
 public:
  explicit TestSession(ViUInt16 resource, ViUInt32 ownerProcess = visaProcGetID());
  ~TestSession();
  TestSession(const TestSession &) = delete;
  TestSession &operator=(const TestSession &) = delete;

  kxvisaSessionIO *get() const { return s_; }
  kxvisaSessionIO *operator->() const { return s_; }
  ViSession vi() const { return s_->handle; }
  kxvisaRsrcRecord *record() const { return s_->rsrcRecord; }

  ViStatus Lock(ViUInt32 type, ViUInt32 timeout = 0, const char *key = nullptr, std::string *keyOut = nullptr);
  ViStatus Unlock() { return kxvisaUnlock(s_); }
  // Gate entry; the admission flag is kept for Exit().
  ViStatus Enter();
  ViStatus Exit();
  ViUInt16 entered() const { return entered_; }

 private:
  kxvisaSessionIO *s_ = nullptr;
  ViUInt16 entered_ = 0;
};

// The library attached in this test process for the test's lifetime.
class LockTest : public LibraryTest {};

// Milliseconds taken by f().
template <typename F>
long ElapsedMs(F &&f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

}  // namespace kxvisa::test

#endif  // KXVISA_TESTS_LOCK_LOCK_FIXTURE_H
