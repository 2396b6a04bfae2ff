// The asynchronous read of the demo. Not available until the build has the
// simulated passport.
#include "demo_async.h"

namespace kxtool {

bool DemoAsyncAvailable() { return false; }
bool DemoAsyncRead(std::vector<std::string> *lines) {
  lines->push_back("asynchronous reads are not in this build");
  return false;
}

}  // namespace kxtool
