// SPDX-License-Identifier: MIT
// Attach and detach storms: up to 50 peer processes at a time load the
// library, stay a few milliseconds and unload it, while a third of them
// are killed with SIGKILL at random moments (before, inside or after their
// attach). A sentinel peer stays attached throughout.
//
// What must hold afterwards:
//   - every peer that was not killed attached (status 0) and ended within
//     the time limit: a process killed while it held the global mutex (or
//     the mutex table's guard) wedges nobody;
//   - the attach count is exact once the storm is over: a probe that
//     attaches beside the sentinel reads 2, and the sentinel reads 1 after
//     the probe's detach, however many peers were killed while attached
//     (every attach and detach counts the processes alive and attached);
//   - once the sentinel has gone, nobody uses the section any more, and a
//     fresh process creates it anew and reads an attach count of 1.
// Time: KXVISA_STORM_MS (default 3000).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <random>
#include <unistd.h>

#include "kxvisa/shared.h"
#include "platform/shm.h"
#include "procs.h"
#include "support/emulation.h"
#include "support/library.h"

namespace kxvisa::test {
namespace {

using Clock = std::chrono::steady_clock;

unsigned ServicesCount(const std::string &line) {
  unsigned count = 0;
  int min = 0;
  return sscanf(line.c_str(), "services %u %d", &count, &min) == 2 ? count : ~0u;
}

struct Running {
  std::unique_ptr<Child> child;
  bool doomed = false;
  Clock::time_point killAt;
  Clock::time_point started;
};

TEST(Storm, AttachDetachWithRandomKills) {
  KXVISA_SKIP_UNDER_TSAN();
  if (RobustMutexAbandonmentUnsupported()) GTEST_SKIP() << kRobustMutexAbandonmentSkipReason;
  const long stormMs = EnvMs("KXVISA_STORM_MS", 3000);
  const unsigned seed = unsigned(EnvMs("KXVISA_STORM_SEED", long(time(nullptr))));
  std::mt19937 rng(seed);
  printf("[ storm    ] seed %u (KXVISA_STORM_SEED), %ld ms (KXVISA_STORM_MS)\n", seed, stormMs);

  Peer sentinel({"status", "wait", "services", "wait", "exit,0"});
  ASSERT_EQ(sentinel.ReadLine(), "status 0x00000000 ");

  int started = 0, finished = 0, killed = 0, killedAttached = 0, failures = 0;
  std::vector<Running> live;
  const auto end = Clock::now() + std::chrono::milliseconds(stormMs);
  while (Clock::now() < end || !live.empty()) {
    auto now = Clock::now();
    while (now < end && live.size() < 50) {
      Running r;
      r.doomed = rng() % 3 == 0;
      std::vector<std::string> script{"status"};
      if (r.doomed) {
        script.push_back("sleep,10000");
      } else {
        script.push_back("sleep," + std::to_string(rng() % 20));
        script.push_back("exit,0");
      }
      r.started = now;
      r.killAt = now + std::chrono::microseconds(rng() % 15000);
      r.child = std::make_unique<Child>(script);
      ++started;
      live.push_back(std::move(r));
    }
    for (size_t i = 0; i < live.size();) {
      Running &r = live[i];
      if (r.doomed && now >= r.killAt && !r.child->ended()) r.child->Kill(SIGKILL);
      if (!r.child->Poll()) {
        if (!r.doomed && now - r.started > std::chrono::seconds(20)) {
          ADD_FAILURE() << "peer " << r.child->pid() << " wedged; its output:\n" << r.child->output();
          r.child->Kill(SIGKILL);
          r.child->WaitFor(5000);
          ++failures;
        } else {
          ++i;
          continue;
        }
      } else if (r.doomed) {
        EXPECT_TRUE(WIFSIGNALED(r.child->status())) << r.child->output();
        ++killed;
        if (r.child->Said("status 0x00000000")) ++killedAttached;
      } else {
        ++finished;
        if (!WIFEXITED(r.child->status()) || WEXITSTATUS(r.child->status()) != 0 ||
            !r.child->Said("status 0x00000000")) {
          ++failures;
          ADD_FAILURE() << "peer failed, wait status " << r.child->status() << ":\n" << r.child->output();
        }
      }
      live.erase(live.begin() + long(i));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }

  EXPECT_TRUE(SegmentInUse(KXVISA_SHARED_SECTION_NAME)) << "the sentinel still has the section";
  EXPECT_EQ(RunPeer({"status", "services"}), "status 0x00000000 \nservices 2 512\n")
      << "a probe beside the sentinel";
  sentinel.Send("");
  unsigned count = ServicesCount(sentinel.ReadLine());
  printf("[ storm    ] %d peers: %d attached and detached, %d killed (%d after their attach), %d failures; "
         "attach count %u with 1 process attached\n",
         started, finished, killed, killedAttached, failures, count);
  EXPECT_EQ(count, 1u);
  sentinel.Send("");
  EXPECT_EQ(sentinel.Wait(), 0);

  EXPECT_FALSE(SegmentInUse(KXVISA_SHARED_SECTION_NAME)) << "nobody is attached, yet the section is in use";
  std::string fresh = RunPeer({"status", "services"});
  EXPECT_EQ(fresh, "status 0x00000000 \nservices 1 512\n");
  EXPECT_FALSE(SegmentInUse(KXVISA_SHARED_SECTION_NAME));
}

}  // namespace
}  // namespace kxvisa::test
