// SPDX-License-Identifier: MIT
// The block chain of the shared section and visaAllocShared.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kxvisa/resource.h"
#include "kxvisa/shared.h"
#include "section/section.h"
#include "section/state.h"
#include "sem/tables.h"
#include "support/library.h"

namespace {

using kxvisa::test::LibraryTest;
using SharedBlocks = LibraryTest;

kxvisaBlockHeader *Header(size_t offset) {
  return reinterpret_cast<kxvisaBlockHeader *>(kxvisa::lib::SectionView() + offset);
}

// Offset of the free header, following the chain from offset 0.
size_t FreeHeader() {
  // The sign of size tells the blocks apart: an allocated one stores its payload size negated, the
  // free one a count of zero or more, which ends the walk. Widening to 64 bits before the negation
  // keeps the lowest int32_t from overflowing. From offset 0 with size -80192 the next header is
  // at 84 + 80192 = 80276.
  size_t at = 0;
  while (Header(at)->size < 0) at += sizeof(kxvisaBlockHeader) + size_t(-int64_t(Header(at)->size));
  return at;
}

TEST_F(SharedBlocks, DefaultsLayTheSectionOut) {
  EXPECT_EQ(kxvisa::lib::SectionSize(), 249856u);
  EXPECT_STREQ(Header(0)->name, KXVISA_SERVICES_BLOCK_NAME);
  EXPECT_EQ(Header(0)->size, -80192);
  EXPECT_EQ(kxvisa::lib::ServicesBlock(), kxvisa::lib::SectionView() + 84);
  size_t second = 84 + 80192;
  EXPECT_STREQ(Header(second)->name, KXVISA_SYSTEM_SEM_BLOCK_NAME);
  // 512 entries of 104 bytes make 53248, so the third header lies at 80276 + 84 + 53248 = 133608.
  EXPECT_EQ(Header(second)->size, -512 * 104);
  // The library's third block, after the two that every process claims
  // first: the ledger of what each process contributes to the records.
  size_t third = second + 84 + 512 * 104;
  EXPECT_STREQ(Header(third)->name, KXVISA_RSRC_LEDGER_NAME);
  EXPECT_EQ(Header(third)->size, -int32_t(KXVISA_RSRC_LEDGER_SIZE(256)));
  size_t free = FreeHeader();
  EXPECT_EQ(free, third + 84 + KXVISA_RSRC_LEDGER_SIZE(256));
  EXPECT_EQ(Header(free)->name[0], 0);
  // The free count leaves out its own 84-byte header, so blocks, headers and free space add up to
  // the whole section.
  EXPECT_EQ(size_t(Header(free)->size), 249856u - free - 84);
  EXPECT_EQ(kxvisa::sem::SystemTableCount(), 512u);
  EXPECT_EQ(kxvisa::sem::ProcessTableCount(), 256u);
  auto *services = reinterpret_cast<kxvisaServicesHeader *>(kxvisa::lib::ServicesBlock());
  EXPECT_EQ(services->attachCount, 1);
  EXPECT_EQ(services->minAsyncCount, 512);
  EXPECT_EQ(kxvisa::lib::MaxNumResources(), 256u);
}

TEST_F(SharedBlocks, SizesRoundToEightAndMustMatch) {
  void *a = nullptr, *b = nullptr;
  ViBoolean created = 9;
  ASSERT_EQ(visaAllocShared("one", 1, &a, &created), VI_SUCCESS);
  EXPECT_EQ(created, 1);
  // The request for 1 byte was rounded up to 8 and stored negated, in the header that ends where
  // the payload starts.
  EXPECT_EQ(reinterpret_cast<kxvisaBlockHeader *>(static_cast<uint8_t *>(a) - 84)->size, -8);
  // Both sizes round to 8, so they match the block and get the same address, with created cleared.
  for (ViUInt32 size : {5u, 8u}) {
    ASSERT_EQ(visaAllocShared("one", size, &b, &created), VI_SUCCESS) << size;
    EXPECT_EQ(b, a);
    EXPECT_EQ(created, 0);
  }
  created = 9;
  // 9 rounds to 16, which differs from the 8 on record: the address is nulled while created keeps
  // its old value.
  EXPECT_EQ(visaAllocShared("one", 9, &b, &created), VI_ERROR_SYSTEM_ERROR);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(created, 9);
  EXPECT_EQ(visaAllocShared("One", 8, &b, &created), VI_SUCCESS);  // names are case-sensitive
  EXPECT_NE(b, a);
  EXPECT_EQ(visaAllocShared("", 8, &b, &created), VI_ERROR_SYSTEM_ERROR);
}

TEST_F(SharedBlocks, BadArgumentsWriteNothing) {
  void *addr = reinterpret_cast<void *>(0x55);
  ViBoolean created = 9;
  struct Case {
    const char *name;
    ViUInt32 size;
    // False passes a null pointer for that output.
    bool addr, created;
    ViStatus want;
  } cases[] = {
      {nullptr, 8, true, true, VI_ERROR_USER_BUF},  {"x", 8, false, true, VI_ERROR_USER_BUF},
      {"x", 8, true, false, VI_ERROR_USER_BUF},     {"x", 0, true, true, VI_ERROR_INV_PARAMETER},
      {"x", 0xFFFFFFFFu, true, true, VI_ERROR_INV_PARAMETER},  // rounds to 0
      {"x", 0x80000000u, true, true, VI_ERROR_INV_PARAMETER},  // negative
      {"x", 0xFFFFFFF0u, true, true, VI_ERROR_INV_PARAMETER},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(visaAllocShared(c.name, c.size, c.addr ? &addr : nullptr, c.created ? &created : nullptr), c.want)
        << (c.name ? c.name : "null") << " " << c.size;
    // A refused argument leaves both outputs as they were, unlike a size mismatch or a full
    // section, which null the address.
    EXPECT_EQ(addr, reinterpret_cast<void *>(0x55));
    EXPECT_EQ(created, 9);
  }
  // The name field holds 80 bytes with its terminator: 79 characters just fit and 80 do not.
  // Comparing 80 bytes below checks the terminator as well.
  std::string n79(79, 'b'), n80(80, 'b');
  EXPECT_EQ(visaAllocShared(n80.c_str(), 8, &addr, &created), VI_ERROR_INV_PARAMETER);
  EXPECT_EQ(addr, reinterpret_cast<void *>(0x55));
  EXPECT_EQ(visaAllocShared(n79.c_str(), 8, &addr, &created), VI_SUCCESS);
  EXPECT_EQ(memcmp(static_cast<uint8_t *>(addr) - 84, n79.c_str(), 80), 0);
}

TEST_F(SharedBlocks, ExactFitLeavesAnEmptyFreeHeader) {
  void *big = nullptr, *other = nullptr;
  ViBoolean created;
  // Block sizes are multiples of 8 and headers 84 bytes: with an odd number
  // of blocks before it, the free space cannot be filled exactly until one
  // more small block is claimed.
  if ((Header(FreeHeader())->size - 84) % 8 != 0) {
    // Takes 84 + 8 = 92 bytes off the free count, which turns a remainder of 4 into 0.
    ASSERT_EQ(visaAllocShared("pad", 8, &other, &created), VI_SUCCESS);
  }
  size_t free = FreeHeader();
  int32_t room = Header(free)->size;
  // A claim must also leave room for the free header that follows it, so room - 84 is the largest
  // payload. One byte more rounds up to the next multiple of 8 and is refused.
  EXPECT_EQ(visaAllocShared("too big", ViUInt32(room - 84 + 1), &big, &created), VI_ERROR_ALLOC);
  EXPECT_EQ(big, nullptr);
  EXPECT_EQ(Header(free)->size, room);  // unchanged
  ASSERT_EQ(visaAllocShared("fits", ViUInt32(room - 84), &big, &created), VI_SUCCESS);
  const uint8_t *data = static_cast<uint8_t *>(big);
  // A newly claimed block is handed out zeroed.
  for (int32_t i = 0; i < room - 84; ++i) ASSERT_EQ(data[i], 0) << i;
  size_t last = FreeHeader();
  EXPECT_EQ(Header(last)->size, 0);
  EXPECT_EQ(last + 84, kxvisa::lib::SectionSize());
  // With a free count of 0 no new name can be added, but a name already in the chain is still
  // found, as the next call shows.
  EXPECT_EQ(visaAllocShared("more", 8, &other, &created), VI_ERROR_ALLOC);
  EXPECT_EQ(visaAllocShared("fits", ViUInt32(room - 84), &other, &created), VI_SUCCESS);
  EXPECT_EQ(other, big);
}

// Whatever the headers hold, the walk stays inside the section.
TEST_F(SharedBlocks, CorruptChainsAreRefusedNotFollowed) {
  size_t free = FreeHeader();
  kxvisaBlockHeader saved = *Header(free);
  void *a;
  ViBoolean created;
  // One more than the free header's true count, hence the smallest value that overshoots the
  // section.
  int32_t pastEnd = int32_t(kxvisa::lib::SectionSize() - free - 84) + 1;
  struct Case {
    const char *name;  // a name turns the free header into an allocated block
    int32_t size;
  } cases[] = {
      {"", 0x7FFFFFFF}, {"", pastEnd},                       // free count beyond the section
      {"x", int32_t(0x80000000)}, {"x", -pastEnd},           // a block that runs off the end
      {"x", -(pastEnd - 1) + 80},                            // next header would not fit
  };
  for (const Case &c : cases) {
    *Header(free) = saved;
    // Writes over the header just restored from saved, so the damage of one case does not carry
    // into the next.
    strcpy(Header(free)->name, c.name);
    Header(free)->size = c.size;
    EXPECT_EQ(visaAllocShared("after corruption", 8, &a, &created), VI_ERROR_SYSTEM_ERROR) << c.name << c.size;
    EXPECT_EQ(a, nullptr);
  }
  *Header(free) = saved;
  // Putting back this one header is enough, because the refused calls changed nothing else in the
  // chain.
  EXPECT_EQ(visaAllocShared("after repair", 8, &a, &created), VI_SUCCESS);
}

TEST_F(SharedBlocks, NotAvailableWithoutAttach) {
  // The fixture has attached the library already, so the test detaches it first and attaches again
  // at its end.
  ASSERT_TRUE(kxvisa::test::DetachLibrary());
  void *a = reinterpret_cast<void *>(1);
  ViBoolean created = 9;
  EXPECT_EQ(visaAllocShared("x", 8, &a, &created), VI_ERROR_SYSTEM_ERROR);
  // The address is nulled even with no section to search, and created is again left alone.
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(created, 9);
  ASSERT_TRUE(kxvisa::test::AttachLibrary());
}

}  // namespace
