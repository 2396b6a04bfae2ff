// The asynchronous read of the demo, on the simulated passport.
#ifndef KXVISA_TOOLS_DEMO_ASYNC_H
#define KXVISA_TOOLS_DEMO_ASYNC_H

#include <string>
#include <vector>

namespace kxtool {

// Whether this build has the simulated passport and emulated asynchronous
// reads.
bool DemoAsyncAvailable();
// Runs one asynchronous read; lines describe what happened, the last one
// the verdict. True when it completed as expected.
bool DemoAsyncRead(std::vector<std::string> *lines);

}  // namespace kxtool

#endif  // KXVISA_TOOLS_DEMO_ASYNC_H
