// SPDX-License-Identifier: MIT
// Resource records: lookup and claim, freeing, session counts and invalid
// record arguments, on a services block in process memory (no attach), so
// that only the record table's own rules are under test.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kxvisa/resource.h"
#include "section/state.h"

namespace {

// Runs the record table's functions against a zeroed vector that SetUp installs through
// SetServices, so each test starts with four free records. Tests build a session from four
// identity words, pass it to kxvisaRsrcCreateResource and compare the returned pointer with
// Record(i) to learn which slot was claimed. Because the records are plain memory, tests also
// write fields such as sessionCount directly to set up a state. The library is handed raw pointers
// into the vectors, so TearDown must withdraw them before the fixture is destroyed.
class ResourceTable : public ::testing::Test {
 protected:
  static constexpr uint32_t kRecords = 4;

  void SetUp() override {
    block_.assign(KXVISA_RSRC_TABLE_OFFSET + kRecords * KXVISA_RSRC_RECORD_SIZE + 320, 0);
    // Null handles stand for mutexes this process has not opened; the lock state test depends on
    // them.
    mutexes_.assign(kRecords, nullptr);
    kxvisa::lib::SetServices(block_.data(), kRecords, mutexes_.data());
  }
  void TearDown() override { kxvisa::lib::SetServices(nullptr, 0, nullptr); }

  // Does no bounds check: Record(kRecords) yields the address just past the table, which is used
  // only as an invalid argument.
  kxvisaRsrcRecord *Record(uint32_t i) {
    return reinterpret_cast<kxvisaRsrcRecord *>(block_.data() + KXVISA_RSRC_TABLE_OFFSET + i * KXVISA_RSRC_RECORD_SIZE);
  }
  static kxvisaSessionIO Session(ViUInt16 a, ViUInt16 b, ViUInt32 c, ViUInt32 d) {
    kxvisaSessionIO s;
    // Also nulls rsrcRecord, so a test can tell whether a call set it.
    memset(&s, 0, sizeof s);
    s.rsrcIdA = a, s.rsrcIdB = b, s.rsrcIdC = c, s.rsrcIdD = d;
    return s;
  }

  std::vector<uint8_t> block_;
  std::vector<kxvisaSemHandle> mutexes_;
};

TEST_F(ResourceTable, EqualIdentityFindsOneRecordAndEveryWordCounts) {
  kxvisaSessionIO first = Session(1, 2, 3, 4);
  kxvisaRsrcRecord *r = kxvisaRsrcCreateResource(&first);
  ASSERT_EQ(r, Record(0));
  EXPECT_EQ(first.rsrcRecord, r);
  EXPECT_EQ(r->inUse, 1);
  EXPECT_EQ(r->index, 0u);
  EXPECT_EQ(r->rsrcIdA, 1);
  EXPECT_EQ(r->rsrcIdB, 2);
  EXPECT_EQ(r->rsrcIdC, 3u);
  EXPECT_EQ(r->rsrcIdD, 4u);

  kxvisaSessionIO same = Session(1, 2, 3, 4);
  EXPECT_EQ(kxvisaRsrcCreateResource(&same), r);
  EXPECT_EQ(Record(1)->inUse, 0) << "a second session must not claim a second record";

  // Each identity differs from the first in one word, A, B or C, so they claim records 1, 2 and 3.
  // Word D is left for the full table below.
  kxvisaSessionIO others[] = {Session(9, 2, 3, 4), Session(1, 9, 3, 4), Session(1, 2, 9, 4)};
  for (uint32_t i = 0; i < 3; ++i) {
    kxvisaRsrcRecord *o = kxvisaRsrcCreateResource(&others[i]);
    EXPECT_EQ(o, Record(i + 1)) << "identity differing in word " << i;
    if (o) {
      EXPECT_EQ(o->index, i + 1);
    }
  }
  // The table is now full: only existing resources are found.
  kxvisaSessionIO differsInD = Session(1, 2, 3, 5);
  // A marker that must not be dereferenced; it shows that a failed create leaves the session's
  // pointer as it was.
  differsInD.rsrcRecord = reinterpret_cast<kxvisaRsrcRecord *>(0x1234);
  EXPECT_EQ(kxvisaRsrcCreateResource(&differsInD), nullptr);
  EXPECT_EQ(differsInD.rsrcRecord, reinterpret_cast<kxvisaRsrcRecord *>(0x1234));
  kxvisaSessionIO again = Session(1, 9, 3, 4);
  EXPECT_EQ(kxvisaRsrcCreateResource(&again), Record(2));
}

TEST_F(ResourceTable, FreedRecordIsReusedAtTheLowestIndexAndMatchesStillWin) {
  kxvisaSessionIO a = Session(1, 0, 0, 0), b = Session(2, 0, 0, 0);
  kxvisaRsrcRecord *ra = kxvisaRsrcCreateResource(&a);
  kxvisaRsrcRecord *rb = kxvisaRsrcCreateResource(&b);
  ASSERT_EQ(ra, Record(0));
  ASSERT_EQ(rb, Record(1));
  // Dirties the record so the all-zero check has something to catch. The count of 3 also shows
  // that freeing does not wait for sessions to reach zero.
  ra->lockState = 2;
  strcpy(ra->accessKey, "key");
  ra->sessionCount = 3;

  EXPECT_EQ(kxvisaRsrcFreeResource(ra), 1u);
  std::vector<uint8_t> zero(KXVISA_RSRC_RECORD_SIZE, 0);
  EXPECT_EQ(memcmp(ra, zero.data(), zero.size()), 0) << "a freed record is all zero";
  EXPECT_EQ(kxvisaRsrcFreeResource(ra), 0u) << "second free of the same record";

  // b's resource is found at 1 although record 0 is free now; a new
  // resource takes record 0.
  kxvisaSessionIO b2 = Session(2, 0, 0, 0), c = Session(3, 0, 0, 0);
  // The search must look past a free slot for a match before claiming; stopping at record 0 would
  // give resource 2 a second record.
  EXPECT_EQ(kxvisaRsrcCreateResource(&b2), Record(1));
  kxvisaRsrcRecord *rc = kxvisaRsrcCreateResource(&c);
  EXPECT_EQ(rc, Record(0));
  EXPECT_EQ(rc->index, 0u);
  EXPECT_EQ(rc->lockState, 0u);
  EXPECT_EQ(rc->sessionCount, 0);
}

TEST_F(ResourceTable, SessionCountNeverGoesBelowZero) {
  kxvisaSessionIO a = Session(1, 0, 0, 0);
  kxvisaRsrcRecord *r = kxvisaRsrcCreateResource(&a);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(kxvisaRsrcGetSessionCount(r), 0u);
  EXPECT_EQ(kxvisaRsrcFreeSession(r), 0u);
  EXPECT_EQ(kxvisaRsrcGetSessionCount(r), 0u);
  // The result tells whether a session was dropped, not how many remain: 2 to 1 and 1 to 0 both
  // return 1, and the call at 0 returns 0.
  r->sessionCount = 2;
  EXPECT_EQ(kxvisaRsrcFreeSession(r), 1u);
  EXPECT_EQ(kxvisaRsrcFreeSession(r), 1u);
  EXPECT_EQ(kxvisaRsrcFreeSession(r), 0u);
  r->sessionCount = -3;  // negative counts come only from damage; still refused
  EXPECT_EQ(kxvisaRsrcFreeSession(r), 0u);
  EXPECT_EQ(kxvisaRsrcGetSessionCount(r), ViUInt32(-3));
}

TEST_F(ResourceTable, InvalidRecordArgumentsChangeNothing) {
  kxvisaSessionIO a = Session(1, 0, 0, 0);
  kxvisaRsrcRecord *inUse = kxvisaRsrcCreateResource(&a);
  ASSERT_EQ(inUse, Record(0));
  inUse->sessionCount = 1;
  kxvisaRsrcRecord outside;
  memset(&outside, 0, sizeof outside);
  outside.inUse = 1;
  kxvisaRsrcRecord *invalid[] = {
      nullptr,
      Record(1),  // free
      &outside,   // not in the table, although marked in use
      reinterpret_cast<kxvisaRsrcRecord *>(reinterpret_cast<uint8_t *>(inUse) + 4),  // inside a record
      Record(kRecords),  // one past the table
  };
  for (kxvisaRsrcRecord *r : invalid) {
    SCOPED_TRACE(testing::Message() << "record " << r);
    EXPECT_EQ(kxvisaRsrcFreeResource(r), 0u);
    EXPECT_EQ(kxvisaRsrcCreateSession(r), 0u);
    EXPECT_EQ(kxvisaRsrcFreeSession(r), 0u);
    EXPECT_EQ(kxvisaRsrcGetSessionCount(r), KXVISA_RSRC_INVALID);
    EXPECT_EQ(kxvisaRsrcGetLockState(r), KXVISA_RSRC_INVALID);
  }
  EXPECT_EQ(outside.inUse, 1);
  // Still 1, so the pointer four bytes into this record was not rounded down to the record itself.
  EXPECT_EQ(inUse->sessionCount, 1);
  EXPECT_EQ(kxvisaRsrcCreateResource(nullptr), nullptr);
}

TEST_F(ResourceTable, NoLockStateWithoutThisProcesssMutex) {
  kxvisaSessionIO a = Session(1, 0, 0, 0);
  kxvisaRsrcRecord *r = kxvisaRsrcCreateResource(&a);
  ASSERT_NE(r, nullptr);
  // The record is valid and in use, so the null mutex handle alone causes this result, the same
  // value an invalid record gives.
  EXPECT_EQ(kxvisaRsrcGetLockState(r), KXVISA_RSRC_INVALID);
}

// Uses no fixture, since SetUp would install a table with four records.
TEST(ResourceTableAbsent, NothingIsFoundBeforeAttachOrWithNoRecords) {
  kxvisaSessionIO s;
  memset(&s, 0, sizeof s);
  kxvisa::lib::SetServices(nullptr, 0, nullptr);
  EXPECT_EQ(kxvisaRsrcCreateResource(&s), nullptr);
  std::vector<uint8_t> block(320, 0);
  // A real block with a count of zero separates an empty table from an absent one.
  kxvisa::lib::SetServices(block.data(), 0, nullptr);
  EXPECT_EQ(kxvisaRsrcCreateResource(&s), nullptr);
  EXPECT_EQ(s.rsrcRecord, nullptr);
  // The block is local, so it is withdrawn before it goes out of scope.
  kxvisa::lib::SetServices(nullptr, 0, nullptr);
}

}  // namespace
