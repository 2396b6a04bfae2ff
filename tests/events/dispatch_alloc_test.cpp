// SPDX-License-Identifier: MIT
// Raising an event allocates no memory: the test program's malloc family
// (and so operator new) counts its calls while a window is open. Sanitizer
// builds bring their own allocator, so the count is only taken without them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>

#include "dispatch_fixture.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KXVISA_TEST_OWN_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KXVISA_TEST_OWN_ALLOCATOR 1
#endif

namespace {
std::atomic<bool> g_counting{false};
std::atomic<unsigned long> g_allocations{0};
[[maybe_unused]] void Count() {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

#ifndef KXVISA_TEST_OWN_ALLOCATOR
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

void *malloc(size_t n) {
  Count();
  return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) {
  Count();
  return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) {
  Count();
  return __libc_realloc(p, n);
}
void *memalign(size_t alignment, size_t n) {
  Count();
  return __libc_memalign(alignment, n);
}
void *aligned_alloc(size_t alignment, size_t n) {
  Count();
  return __libc_memalign(alignment, n);
}
int posix_memalign(void **out, size_t alignment, size_t n) {
  Count();
  void *p = __libc_memalign(alignment, n);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void free(void *p) { __libc_free(p); }
}
#endif

namespace kxvisa::test {
namespace {

using NoAllocation = DispatchTest;

int g_handled = 0;
ViStatus CountingHandler(ViSession, ViEventType, ViEvent, ViAddr) {
  ++g_handled;
  return VI_SUCCESS;
}

class Window {
 public:
  Window() {
    g_allocations.store(0);
    g_counting.store(true);
  }
  ~Window() { g_counting.store(false); }
};

TEST_F(NoAllocation, CreateRaiseDispatchAndDelete) {
#ifdef KXVISA_TEST_OWN_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator replaces the counting one";
#endif
  // The counter itself works.
  {
    Window w;
    void *volatile p = malloc(16);
    free(p);
    EXPECT_EQ(g_allocations.load(), 1u);
  }
  ASSERT_EQ(passport.Enable(session, kServiceRequest, VI_QUEUE | VI_HNDLR), VI_SUCCESS);
  ASSERT_EQ(passport.Enable(session, kTrigger, VI_SUSPEND_HNDLR), VI_SUCCESS);
  ASSERT_EQ(passport.Install(session, kServiceRequest, CountingHandler, nullptr), VI_SUCCESS);
  // First calls of a thread may set up thread-local state; warm up once.
  ASSERT_EQ(passport.Raise(session, kServiceRequest), VI_SUCCESS);
  ViEvent context = 0;
  ASSERT_EQ(passport.Wait(session, kServiceRequest, &context), VI_SUCCESS);
  ASSERT_EQ(passport.CloseEvent(session, context), VI_SUCCESS);
  g_handled = 0;

  unsigned long seen;
  {
    Window w;
    for (int i = 0; i < 100; ++i) {
      kxvisaEventNode *q = nullptr, *h = nullptr;
      ASSERT_EQ(visaCreateEvent(ViSession(session), kServiceRequest, &q, &h), VI_SUCCESS);
      ASSERT_EQ(visaRaiseEvent(session, q, h), VI_SUCCESS);
      {
        EventLockGuard lock(session);
        ASSERT_EQ(kxvisaReadNodeAtStart(q->table, &q), VI_SUCCESS);
        ASSERT_EQ(kxvisaDeleteNode(q->table, q), VI_SUCCESS);
      }
      ASSERT_EQ(visaCreateEvent(ViSession(session), kTrigger, &q, &h), VI_SUCCESS);
      ASSERT_EQ(visaRaiseEvent(session, q, h), VI_SUCCESS);
      EventLockGuard lock(session);
      ASSERT_EQ(kxvisaDeleteNode(h->table, h), VI_SUCCESS);
    }
    seen = g_allocations.load();
  }
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(g_handled, 100);
}

}  // namespace
}  // namespace kxvisa::test
