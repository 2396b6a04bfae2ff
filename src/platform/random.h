// SPDX-License-Identifier: MIT
// Random bytes from the operating system and the wall clock in UTC, for
// the access keys that the lock code generates.
#ifndef KXVISA_SRC_PLATFORM_RANDOM_H
#define KXVISA_SRC_PLATFORM_RANDOM_H

#include <cstddef>
#include <cstdint>

namespace kxvisa::os {

// Fills out[0..n) from the kernel's random source (blocking only until the
// source is initialised at boot). Returns false if the source cannot be
// read; out is then filled from the clock and process identity, which is
// still unlike other processes' but not secret.
bool SystemRandom(void *out, size_t n);

// The current date and time of day in UTC.
struct UtcTime {
  int year;    // four digits
  int month;   // 1-12
  int day;     // 1-31
  int hour;    // 0-23
  int minute;  // 0-59
  int second;  // 0-59 (60 in a leap second)
};
UtcTime CurrentUtcTime();

}  // namespace kxvisa::os

#endif  // KXVISA_SRC_PLATFORM_RANDOM_H
