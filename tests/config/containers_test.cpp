// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/emulation.h"
#include "config/containers.h"

namespace {

using namespace kxvisa::config;

// The list's contents as ints (elements are ints in these tests).
std::vector<int> Contents(const ElemList *list) {
  // The vector is sized from the list's count, then filled by one run copied from position 1. An
  // empty list skips the copy and gives an empty vector.
  std::vector<int> out(size_t(ListCount(list)));
  if (!out.empty()) ListCopyOut(list, out.data(), 1, int32_t(out.size()));
  return out;
}

// The block starts with four 32-bit words before the elements: 0 is the tag, 1 the element count,
// 2 the element size. The index is not range-checked. memcpy reads the word without alignment or
// aliasing trouble.
uint32_t HeaderWord(const ElemList *list, int index) {
  uint32_t w;
  memcpy(&w, list->block.data + 4 * index, 4);
  return w;
}

// Inserting at position 0 appends, so the list keeps the order of the values. The caller must
// destroy the list.
ElemList *ListOf(std::initializer_list<int> values) {
  ElemList *list = ListCreate(sizeof(int));
  for (int v : values) EXPECT_EQ(ListInsert(list, &v, 0, 1), 1);
  return list;
}

TEST(MemBlock, ResizeKeepsPrefixAndZeroFillsGain) {
  MemBlock *b = MemBlockCreate(16);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(MemBlockSize(b), 16u);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(b->data[i], 0);
  memset(b->data, 0xAB, 16);
  uint8_t *before = b->data;
  EXPECT_EQ(MemBlockResize(b, 16), 1);
  EXPECT_EQ(b->data, before);  // an equal size changes nothing
  EXPECT_EQ(MemBlockResize(b, 4096), 1);
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(b->data[i], 0xAB);
  for (uint32_t i = 16; i < 4096; ++i) ASSERT_EQ(b->data[i], 0) << i;
  // Bytes 8 to 15 hold 0xAB before this shrink, so the later growth to 12 would show stale values
  // if the gained range were not cleared.
  EXPECT_EQ(MemBlockResize(b, 8), 1);
  EXPECT_EQ(MemBlockSize(b), 8u);
  EXPECT_EQ(MemBlockResize(b, 12), 1);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(b->data[i], 0xAB);
  for (uint32_t i = 8; i < 12; ++i) EXPECT_EQ(b->data[i], 0);  // regained bytes are zero again
  // Size 0 drops the data pointer but keeps the block usable: the next resize starts from null.
  EXPECT_EQ(MemBlockResize(b, 0), 1);
  EXPECT_EQ(b->data, nullptr);
  EXPECT_EQ(MemBlockResize(b, 3), 1);
  EXPECT_EQ(b->data[2], 0);
  MemBlockDestroy(b);
  MemBlockDestroy(nullptr);
  MemBlock *empty = MemBlockCreate(0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->data, nullptr);
  MemBlockDestroy(empty);
}

// Failed allocations leave block and list as they were. Run in a child with
// a small address-space limit, so that the allocation really fails.
TEST(MemBlock, FailedGrowthLeavesBlockAndListUnchanged) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "address-space limits do not work under sanitizers";
#else
  if (kxvisa::test::AddressSpaceLimitUnsupported()) GTEST_SKIP() << kxvisa::test::kAddressSpaceLimitSkipReason;
  // Both objects are built before the fork, so the limit cannot affect their creation. The child
  // tests its own copies and the parent frees the originals.
  MemBlock *b = MemBlockCreate(8);
  memset(b->data, 7, 8);
  ElemList *list = ListOf({1, 2, 3});
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit with a distinct code per check, so it neither returns into the
  // test runner nor flushes stdio buffers inherited from the parent.
  if (pid == 0) {
    // 512u << 20 is 536870912 bytes, far below the 4026531840 bytes requested from the block next.
    rlimit lim{512u << 20, 512u << 20};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(10);
    uint8_t *data = b->data;
    if (MemBlockResize(b, 0xF0000000u) != 0) _exit(11);
    if (b->data != data || b->size != 8 || b->data[7] != 7) _exit(12);
    // 400000000 ints need 1600000000 bytes, which still fits in 32 bits, so the limit is what
    // makes this fail and not a wrapped size.
    if (ListInsert(list, nullptr, 1, 400000000) != 0) _exit(13);
    if (Contents(list) != std::vector<int>({1, 2, 3}) || HeaderWord(list, 1) != 3) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit code means something only after a normal exit; a child killed by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  MemBlockDestroy(b);
  ListDestroy(list);
#endif
}

TEST(ElemList, HeaderAndExactGrowth) {
  ElemList *list = ListCreate(sizeof(int));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(MemBlockSize(&list->block), 16u);
  EXPECT_EQ(HeaderWord(list, 0), kListTag);
  EXPECT_EQ(HeaderWord(list, 1), 0u);
  EXPECT_EQ(HeaderWord(list, 2), sizeof(int));
  int v[3] = {1, 2, 3};
  EXPECT_EQ(ListInsert(list, v, 0, 3), 1);
  EXPECT_EQ(HeaderWord(list, 1), 3u);
  EXPECT_EQ(ListInsert(list, v, 0, 1), 1);
  EXPECT_EQ(HeaderWord(list, 1), 4u);  // one more slot, not a doubling
  EXPECT_EQ(HeaderWord(list, 3), 4u);
  EXPECT_EQ(MemBlockSize(&list->block), 16u + 4 * sizeof(int));
  ListDestroy(list);
  EXPECT_EQ(ListCount(nullptr), 0);
}

TEST(ElemList, InsertPositions) {
  struct Case {
    const char *what;
    std::initializer_list<int> start;
    int32_t position, n;
    int result;
    std::vector<int> after;
  } cases[] = {
      {"-1 into empty appends", {}, -1, 1, 1, {9}},
      {"-1 into non-empty goes first", {1, 2}, -1, 1, 1, {9, 1, 2}},
      {"0 appends", {1, 2}, 0, 1, 1, {1, 2, 9}},
      {"count+1 appends", {1, 2}, 3, 1, 1, {1, 2, 9}},
      {"count+2 fails", {1, 2}, 4, 1, 0, {1, 2}},
      {"-2 fails", {1, 2}, -2, 1, 0, {1, 2}},
      {"n 0 fails", {1, 2}, 0, 0, 0, {1, 2}},
      {"n negative fails", {1, 2}, 0, -1, 0, {1, 2}},
      {"before position 2", {1, 2, 3}, 2, 1, 1, {1, 9, 2, 3}},
      {"two before position 1", {1, 2}, 1, 2, 1, {9, 9, 1, 2}},
      {"1 into empty is count+1", {}, 1, 1, 1, {9}},
      {"2 into empty fails", {}, 2, 1, 0, {}},
  };
  for (const Case &c : cases) {
    // A fresh list per case keeps one insertion from shifting the positions of the next.
    ElemList *list = ListOf(c.start);
    int src[2] = {9, 9};
    EXPECT_EQ(ListInsert(list, src, c.position, c.n), c.result) << c.what;
    EXPECT_EQ(Contents(list), c.after) << c.what;
    ListDestroy(list);
  }
  ElemList *list = ListOf({5});
  EXPECT_EQ(ListInsert(list, nullptr, 1, 2), 1);
  EXPECT_EQ(Contents(list), std::vector<int>({0, 0, 5}));  // null source: zero elements
  ListDestroy(list);
  EXPECT_EQ(ListInsert(nullptr, nullptr, 0, 1), 0);
}

// Reads and removals count from 1, with -1 for the first element and 0 for the last. Unlike
// insertion, count+1 is out of range.
TEST(ElemList, PositionMappingOfReadsAndRemoval) {
  ElemList *list = ListOf({1, 2, 3});
  int out = -7;
  struct Read {
    int32_t position;
    int expected;  // -7: nothing happens
  } reads[] = {{-1, 1}, {0, 3}, {1, 1}, {3, 3}, {4, -7}, {-2, -7}};
  for (const Read &r : reads) {
    // Resetting to -7, a value not in the list, shows whether the call wrote anything.
    out = -7;
    ListCopyOut(list, &out, r.position, 1);
    EXPECT_EQ(out, r.expected) << r.position;
    int *addr = static_cast<int *>(ListElemAddress(list, r.position));
    if (r.expected == -7)
      EXPECT_EQ(addr, nullptr) << r.position;
    else
      EXPECT_EQ(addr ? *addr : -1, r.expected) << r.position;
  }
  int run[2] = {0, 0};
  ListCopyOut(list, run, 2, 2);
  EXPECT_EQ(run[1], 3);
  run[0] = run[1] = -7;
  ListCopyOut(list, run, 3, 2);  // run past the end: nothing
  EXPECT_EQ(run[0], -7);
  ListCopyOut(list, nullptr, 1, 1);
  ListCopyOut(list, run, 1, 0);
  EXPECT_EQ(run[0], -7);

  ListTakeOut(list, &out, 0);  // the last
  EXPECT_EQ(out, 3);
  ListTakeOut(list, nullptr, 3);  // out of range now: nothing
  EXPECT_EQ(Contents(list), std::vector<int>({1, 2}));
  // From {1, 2}, -1 removes the first element and leaves {2}; the null destination discards it.
  ListTakeOut(list, nullptr, -1);
  EXPECT_EQ(Contents(list), std::vector<int>({2}));
  ListTakeOut(list, &out, 1);
  EXPECT_EQ(out, 2);
  EXPECT_EQ(ListCount(list), 0);
  // In an empty list neither 0 nor -1 names an element, so out must stay untouched.
  out = -7;
  ListTakeOut(list, &out, 0);
  ListCopyOut(list, &out, 0, 1);
  EXPECT_EQ(out, -7);
  EXPECT_EQ(ListElemAddress(list, -1), nullptr);
  ListDestroy(list);
}

// Returns 0 on a match. The test is lopsided on purpose: key 2 matches element 4, but swapped
// arguments would compare 4 with 1 and fail.
int CompareHalf(const void *key, const void *element) {
  return *static_cast<const int *>(key) == *static_cast<const int *>(element) / 2 ? 0 : 1;
}

// The search includes the start position and returns a 1-based position, or 0 for no match. From
// 2, key 4 skips the first 4 and finds position 3; start 0 looks at the last element only, so 8 is
// found there and 4 is not.
TEST(ElemList, LinearFind) {
  ElemList *list = ListOf({4, 6, 4, 8});
  int four = 4, two = 2, eight = 8, five = 5;
  struct Case {
    const int *key;
    int32_t start;
    ElemCompare compare;
    int32_t expected;
  } cases[] = {
      {&four, -1, nullptr, 1}, {&four, 1, nullptr, 1}, {&four, 2, nullptr, 3}, {&four, 4, nullptr, 0},
      {&four, 0, nullptr, 0},  {&eight, 0, nullptr, 4}, {&five, -1, nullptr, 0}, {&four, 5, nullptr, 0},
      {&two, -1, CompareHalf, 1}, {&two, 2, CompareHalf, 3}, {&four, -1, CompareHalf, 4},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ListLinearFind(list, c.key, c.start, c.compare), c.expected) << *c.key << " from " << c.start;
  // A null key or list gives the same 0 as a failed search.
  EXPECT_EQ(ListLinearFind(list, nullptr, -1, nullptr), 0);
  EXPECT_EQ(ListLinearFind(nullptr, &four, -1, nullptr), 0);
  ListDestroy(list);
  ElemList *empty = ListCreate(sizeof(int));
  EXPECT_EQ(ListLinearFind(empty, &four, -1, nullptr), 0);
  ListDestroy(empty);
}

}  // namespace
