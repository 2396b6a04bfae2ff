// SPDX-License-Identifier: MIT
// Record steps of the peer program (see peer_records.cpp for the syntax).
#ifndef KXVISA_TESTS_PEER_PEER_RECORDS_H
#define KXVISA_TESTS_PEER_PEER_RECORDS_H

#include <string>

namespace kxvisa::peer {

// Runs one script line if it is a record step; false when it is not one.
bool RunRecordStep(const std::string &line);

}  // namespace kxvisa::peer

#endif  // KXVISA_TESTS_PEER_PEER_RECORDS_H
