// SPDX-License-Identifier: MIT
// Random bytes and UTC time.
#include "platform/random.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/random.h>
#include <unistd.h>

#include "platform/syscalls.h"

namespace kxvisa::os {

bool SystemRandom(void *out, size_t n) {
  auto *p = static_cast<unsigned char *>(out);
  size_t done = 0;
  while (done < n) {
    ssize_t got = g_syscalls.getrandom(p + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += size_t(got);
  }
  if (done == n) return true;
  // No random source: mix the clock and the process and thread identity so
  // that concurrent processes still draw different numbers.
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t x = uint64_t(ts.tv_sec) * 1000000007ull ^ uint64_t(ts.tv_nsec) ^ (uint64_t(getpid()) << 32) ^
               uint64_t(uintptr_t(&ts));
  for (size_t i = done; i < n; ++i) {
    x ^= x >> 12, x ^= x << 25, x ^= x >> 27;  // xorshift64*
    p[i] = (unsigned char)((x * 0x2545F4914F6CDD1Dull) >> 56);
  }
  return false;
}

UtcTime CurrentUtcTime() {
  time_t now = time(nullptr);
  tm t;
  memset(&t, 0, sizeof t);
  gmtime_r(&now, &t);
  return UtcTime{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}

}  // namespace kxvisa::os
