// SPDX-License-Identifier: MIT
#include "platform/wait_word.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kxvisa::os {
namespace {

// The time-out argument of the futex call: two longs on 64-bit and 32-bit
// targets alike, also where the C library's timespec has a 64-bit time_t.
struct KernelTimespec {
  long sec;
  long nsec;
};

}  // namespace

bool WaitWhileEqual(uint32_t *word, uint32_t expected, uint32_t ms) {
  if (std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire) != expected) return true;
  // A timespec of the C library would reach a 32-bit kernel call as a
  // time-out of 0 where time_t has 64 bits.
  KernelTimespec rel{long(ms / 1000), long(ms % 1000) * 1000000L};
  KernelTimespec *limit = ms != 0xFFFFFFFFu ? &rel : nullptr;
  // The word lives in this process's memory: a private futex.
  long r = syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, limit, nullptr, 0);
  return !(r == -1 && errno == ETIMEDOUT);
}

void WakeAll(uint32_t *word) { syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 0x7FFFFFFF, nullptr, nullptr, 0); }

// The time-out is relative.
void WaitWhileEqualShared(const uint32_t *word, uint32_t expected, uint32_t ms) {
  KernelTimespec limit{long(ms / 1000), long(ms % 1000) * 1000000L};
  syscall(SYS_futex, word, FUTEX_WAIT, expected, &limit, nullptr, 0);
}

void WakeAllShared(const uint32_t *word) { syscall(SYS_futex, word, FUTEX_WAKE, 0x7FFFFFFF, nullptr, nullptr, 0); }

}  // namespace kxvisa::os
