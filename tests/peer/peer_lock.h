// SPDX-License-Identifier: MIT
// Lock steps of the peer program (see peer_lock.cpp for the step syntax).
#ifndef KXVISA_TESTS_PEER_PEER_LOCK_H
#define KXVISA_TESTS_PEER_PEER_LOCK_H

#include <string>

namespace kxvisa::peer {

// Prints one line of the peer's report on stdout and flushes it.
void Say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Runs one script line if it is a lock step; false when it is not one.
bool RunLockStep(const std::string &line);
// Ends the admissions and closes the sessions the lock steps opened.
void CloseLockSessions();

}  // namespace kxvisa::peer

#endif  // KXVISA_TESTS_PEER_PEER_LOCK_H
