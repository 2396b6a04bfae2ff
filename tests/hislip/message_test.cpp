// SPDX-License-Identifier: MIT
// The HiSLIP codec: the header's byte order and fields, lengths bounded
// before anything waits for them, and messages cut from a stream.
#include <gtest/gtest.h>

#include <string>

#include "message.h"

namespace kxvisa::hislip {
namespace {

// Builds messages with Append and compares them with bytes written out by hand, then feeds whole,
// cut and damaged ones to Decode. Expected bytes are pushed one at a time, so zeros inside a
// header do not end the string as they would in a C literal. The cases share no state; each makes
// its own buffers.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(char(c));
  return s;
}

TEST(HislipMessage, HeaderIsBigEndianAfterThePrologue) {
  std::string out;
  Append(out, Type::kDataEnd, kRmtDelivered, 0xFFFFFF02u, "*IDN?\n");
  EXPECT_EQ(out.substr(0, 16), Bytes({'H', 'S', 7, 1, 0xFF, 0xFF, 0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 6}));
  EXPECT_EQ(out.substr(16), "*IDN?\n");
  EXPECT_EQ(EncodeU64(0x0102030405060708ull), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  uint64_t v = 0;
  // The 0x10 has two bytes after it, so it counts 0x10 << 16 = 0x100000.
  EXPECT_TRUE(DecodeU64(Bytes({0, 0, 0, 0, 0, 0x10, 0, 0}), &v));
  EXPECT_EQ(v, 0x100000u);
  EXPECT_FALSE(DecodeU64("short", &v));
}

TEST(HislipMessage, DecodeRefusesOrWaits) {
  // The row using this sets the bound to 2^64-2, one below the length. Adding the 16 header bytes
  // to such a length would wrap to 15, so a sum cannot stand in for the comparison.
  std::string huge = Bytes({'H', 'S', 6, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  std::string ok;
  // 16 header bytes and 4 of payload: the cut at 18 leaves the header whole and the payload two
  // bytes short.
  Append(ok, Type::kData, 0, 7, "abcd");
  struct Case {
    const char *what;
    std::string bytes;
    uint64_t bound;
    DecodeStatus status;
  } cases[] = {
      {"empty", "", 100, DecodeStatus::kNeedMore},
      {"half a header", ok.substr(0, 9), 100, DecodeStatus::kNeedMore},
      {"payload not all there", ok.substr(0, 18), 100, DecodeStatus::kNeedMore},
      {"whole", ok, 100, DecodeStatus::kOk},
      {"exactly the bound", ok, 4, DecodeStatus::kOk},
      {"one over the bound", ok, 3, DecodeStatus::kTooLarge},
      {"length 2^64-1, refused before its payload", huge, ~uint64_t(0) - 1, DecodeStatus::kTooLarge},
      {"wrong first byte at once", "X", 100, DecodeStatus::kBadPrologue},
      {"wrong second byte", "HT", 100, DecodeStatus::kBadPrologue},
      {"wrong prologue, whole header", "hs" + ok.substr(2), 100, DecodeStatus::kBadPrologue},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Header h;
    std::string_view payload;
    size_t used = 0;
    EXPECT_EQ(Decode(c.bytes, c.bound, &h, &payload, &used), c.status);
    if (c.status == DecodeStatus::kOk) {
      EXPECT_EQ(h.type, uint8_t(Type::kData));
      EXPECT_EQ(h.parameter, 7u);
      EXPECT_EQ(payload, "abcd");
      EXPECT_EQ(used, c.bytes.size());
    }
  }
}

TEST(HislipMessage, StreamOfMessagesComesApartInOrder) {
  std::string stream;
  Append(stream, Type::kInitialize, 0, (uint32_t(kProtocolVersion) << 16) | 0x4B58, "hislip0");
  Append(stream, Type::kTrigger, kRmtDelivered, kFirstMessageId);
  Append(stream, Type::kDataEnd, 0, NextMessageId(kFirstMessageId), std::string(1000, 'z'));
  // A view into stream, which must stay unchanged while the loop advances through it.
  std::string_view rest = stream;
  std::vector<std::pair<uint8_t, size_t>> got;
  Header h;
  std::string_view payload;
  size_t used;
  // Any status but kOk ends the loop, an error too; the check that rest is empty tells a finished
  // stream from a refused message. The last payload exactly meets the bound of 1000.
  while (Decode(rest, 1000, &h, &payload, &used) == DecodeStatus::kOk) {
    got.emplace_back(h.type, payload.size());
    rest.remove_prefix(used);
  }
  EXPECT_TRUE(rest.empty());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::make_pair(uint8_t(Type::kInitialize), size_t(7)));
  EXPECT_EQ(got[1], std::make_pair(uint8_t(Type::kTrigger), size_t(0)));
  EXPECT_EQ(got[2], std::make_pair(uint8_t(Type::kDataEnd), size_t(1000)));
  EXPECT_EQ(NextMessageId(0xFFFFFFFEu), 0u);  // ids wrap
}

}  // namespace
}  // namespace kxvisa::hislip
