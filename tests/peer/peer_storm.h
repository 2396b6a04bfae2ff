// SPDX-License-Identifier: MIT
// Steps of the peer program for the reliability tests (see peer_storm.cpp).
#ifndef KXVISA_TESTS_PEER_PEER_STORM_H
#define KXVISA_TESTS_PEER_PEER_STORM_H

#include <string>

namespace kxvisa::peer {

// Runs one script line if it is a reliability step; false when it is not.
bool RunStormStep(const std::string &line);

}  // namespace kxvisa::peer

#endif  // KXVISA_TESTS_PEER_PEER_STORM_H
