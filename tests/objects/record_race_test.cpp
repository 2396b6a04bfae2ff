// SPDX-License-Identifier: MIT
// Resource records found, counted and freed by many processes at the same
// moment: every process must meet the others on one record per resource.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "kxvisa/resource.h"
#include "support/library.h"

namespace kxvisa::test {
namespace {

int EnvOr(const char *name, int fallback) {
  const char *v = getenv(name);
  int n = v ? atoi(v) : 0;
  return n > 0 ? n : fallback;
}

// A zero-filled file that the peers map as their meeting page.
class PageFile {
 public:
  explicit PageFile(size_t size) : size_(size) {
    char path[] = "/tmp/kxvisa-records-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, off_t(size)), 0);
    void *m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    EXPECT_NE(m, MAP_FAILED);
    map_ = m == MAP_FAILED ? nullptr : static_cast<uint8_t *>(m);
    close(fd);
    path_ = path;
  }
  ~PageFile() {
    if (map_) munmap(map_, size_);
    unlink(path_.c_str());
  }
  const std::string &path() const { return path_; }
  uint8_t *data() const { return map_; }

 private:
  size_t size_;
  uint8_t *map_ = nullptr;
  std::string path_;
};

using RecordRace = LibraryTest;

TEST_F(RecordRace, ProcessesCreatingOneResourceAtOnceAllGetTheSameRecordEveryRound) {
  KXVISA_SKIP_UNDER_TSAN();
  const int rounds = EnvOr("KXVISA_RACE_ROUNDS", 1000);
  constexpr int kParties = 12;
  constexpr size_t kBarrier = 8;  // the peers' barrier comes first
  PageFile page(kBarrier + sizeof(int32_t) * size_t(rounds) * kParties);
  ASSERT_NE(page.data(), nullptr);
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kParties; ++i)
    peers.push_back(std::make_unique<Peer>(std::vector<std::string>{
        "race," + std::to_string(rounds) + "," + std::to_string(kParties) + "," + std::to_string(i) + "," +
        page.path()}));
  for (auto &p : peers) {
    EXPECT_EQ(p->ReadLine(120000), "race done");
    EXPECT_EQ(p->Wait(), 0);
  }
  auto *seen = reinterpret_cast<const int32_t *>(page.data() + kBarrier);
  int split = 0;
  for (int r = 0; r < rounds; ++r) {
    const int32_t *row = seen + r * kParties;
    bool same = row[0] >= 0;
    for (int i = 1; i < kParties; ++i) same = same && row[i] == row[0];
    if (!same) {
      if (split++ < 5) {
        std::string got;
        for (int i = 0; i < kParties; ++i) got += " " + std::to_string(row[i]);
        ADD_FAILURE() << "round " << r << ": records" << got;
      }
    }
  }
  EXPECT_EQ(split, 0) << "rounds in which the processes got different records, of " << rounds;
  printf("[ records ] %d rounds of %d processes creating one resource: %d rounds split\n", rounds, kParties, split);
}

// Opens and closes on one resource by many processes at once: a close that
// drops the last session frees the record, and an open racing with it must
// find the record alive or claim a fresh one, never keep the freed one.
TEST_F(RecordRace, OpensRacingWithTheLastClosesNeverKeepAFreedRecord) {
  KXVISA_SKIP_UNDER_TSAN();
  const int processes = EnvOr("KXVISA_CHURN_PROCESSES", 100);
  const int seconds = EnvOr("KXVISA_CHURN_SECONDS", 2);
  struct ChurnPage {
    uint32_t arrived, generation, parties, violations;
  };
  PageFile page(sizeof(ChurnPage));
  ASSERT_NE(page.data(), nullptr);
  auto *shared = reinterpret_cast<ChurnPage *>(page.data());
  shared->parties = uint32_t(processes);
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < processes; ++i)
    peers.push_back(std::make_unique<Peer>(
        std::vector<std::string>{"churn," + std::to_string(seconds) + "," + page.path()}));
  int failed = 0;
  for (auto &p : peers) ASSERT_EQ(p->ReadLine(60000), "churn ready");
  for (auto &p : peers) {
    std::string last = p->ReadLine((seconds + 60) * 1000);
    if (last.rfind("churn ok", 0) != 0 && failed++ < 5) ADD_FAILURE() << "peer " << p->pid() << ": " << last;
    EXPECT_EQ(p->Wait(), 0);
  }
  EXPECT_EQ(failed, 0) << "processes that kept a freed record, of " << processes;
  printf("[ records ] %d processes opening and closing one resource for %d s: %d kept a freed record\n", processes,
         seconds, failed);
  EXPECT_EQ(__atomic_load_n(&shared->violations, __ATOMIC_ACQUIRE), 0u);
}

}  // namespace
}  // namespace kxvisa::test
