// SPDX-License-Identifier: MIT
// Waiting on a 32-bit word of this process's memory until it changes: the
// sleep and wake-up behind waits that must return within microseconds of
// the event they wait for, without a poll interval.
#ifndef KXVISA_SRC_PLATFORM_WAIT_WORD_H
#define KXVISA_SRC_PLATFORM_WAIT_WORD_H

#include <cstdint>

namespace kxvisa::os {

// Sleeps while *word holds expected, at most ms milliseconds (0xFFFFFFFF:
// no limit). Returns at once when the word already differs; may also return
// early without a change (callers look again). False only when the time
// ran out.
bool WaitWhileEqual(uint32_t *word, uint32_t expected, uint32_t ms);
// Wakes every thread sleeping in WaitWhileEqual on word.
void WakeAll(uint32_t *word);

// The same for a word of shared memory, which threads of other processes
// may wait on and wake: sleeps while *word holds expected, at most ms
// milliseconds (neither 0 nor infinite), or until WakeAllShared on it; may
// return early without a change.
void WaitWhileEqualShared(const uint32_t *word, uint32_t expected, uint32_t ms);
// Wakes every thread, in any process, sleeping in WaitWhileEqualShared on
// word.
void WakeAllShared(const uint32_t *word);

}  // namespace kxvisa::os

#endif  // KXVISA_SRC_PLATFORM_WAIT_WORD_H
