// SPDX-License-Identifier: MIT
// The asynchronous read of the demo, on the simulated passport.
#ifndef KXVISA_TOOLS_DEMO_ASYNC_H
#define KXVISA_TOOLS_DEMO_ASYNC_H

#include <string>
#include <vector>

namespace kxtool {

// Whether this build has the simulated passport and emulated asynchronous
// reads.
bool DemoAsyncAvailable();
// One line of the step's narration: a check with its outcome, or a note.
struct DemoLine {
  enum Kind { kNote, kPassed, kFailed } kind;
  std::string text;
};

// Runs one asynchronous read and narrates it.
std::vector<DemoLine> DemoAsyncRead();

}  // namespace kxtool

#endif  // KXVISA_TOOLS_DEMO_ASYNC_H
