// SPDX-License-Identifier: MIT
// The ONC RPC and XDR decoders, on what a peer may send: lengths that
// overrun the record or a limit, fragments in any split, and replies of
// every shape.
#include <gtest/gtest.h>

#include <string>

#include "rpc.h"

namespace kxvisa::rpc {
namespace {

// Builds messages by hand from four-byte big-endian XDR words, so a test can also form ones the
// encoders would not make: Words({3}) is 00 00 00 03.
std::string Words(std::initializer_list<uint32_t> words) {
  XdrWriter w;
  for (uint32_t v : words) w.U32(v);
  return w.bytes();
}

TEST(Xdr, OpaqueLengthsAreBounded) {
  struct Case {
    std::string bytes;
    uint32_t max;
    bool ok;
    // Compared only when ok is true.
    std::string data;
  } cases[] = {
      {Words({3}) + std::string("abc\0", 4), 8, true, "abc"},
      {Words({0}), 0, true, ""},
      {Words({4}) + "abcd", 3, false, ""},                  // over the caller's limit
      {Words({5}) + "abcde", 8, false, ""},                 // padding missing
      {Words({0xFFFFFFFFu}) + "abcd", 0xFFFFFFFFu, false, ""},  // overruns the record
      {std::string("\0\0", 2), 8, false, ""},               // no length at all
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.bytes.size());
    XdrReader r(c.bytes);
    // The data comes back as a view, so the string being read has to outlive it, as c.bytes does.
    std::string_view data;
    EXPECT_EQ(r.Opaque(&data, c.max), c.ok);
    uint32_t v;
    if (c.ok) {
      EXPECT_EQ(data, c.data);
    } else {
      // Matters most where bytes are left over: in the row with length 4 and limit 3, "abcd" could
      // still be read as a number if the failure were forgotten.
      EXPECT_FALSE(r.U32(&v)) << "a failed reader stays failed";
    }
  }
  const std::string two = Words({2});
  XdrReader b(two);
  bool flag;
  // An XDR boolean may only be 0 or 1, so 2 is refused rather than taken as true.
  EXPECT_FALSE(b.Bool(&flag));
}

TEST(Records, FragmentsInAnySplitMakeOneRecord) {
  // The first header lacks the last-fragment bit, so "abc" and "de" join into one record. The
  // stream is 7 + 6 + 7 = 20 bytes, as fragments are not padded.
  std::string stream = Words({3}) + "abc" + Words({kLastFragment | 2}) + "de" + Frame("xyz");
  // Records taken as new strings, or swapped into one buffer that held a
  // longer record before (the reader reuses its old capacity).
  for (bool swapped : {false, true})
    for (size_t step : {size_t(1), size_t(3), size_t(5), stream.size()}) {
      SCOPED_TRACE(step);
      RecordReader reader(64);
      std::vector<std::string> records;
      std::string buffer = "a longer record from before";
      std::string_view in(stream);
      while (!in.empty()) {
        std::string_view piece = in.substr(0, step);
        // Feed stops at the end of a record and tells how much it took; the rest must be offered
        // again after the record is taken. If it ran on, the full-size step would lose "xyz".
        size_t used = reader.Feed(piece);
        in.remove_prefix(used);
        if (reader.complete()) {
          if (swapped) {
            // The buffer must end up with the new record alone, with nothing left of its longer
            // old text.
            reader.TakeRecord(&buffer);
            records.push_back(buffer);
          } else {
            records.push_back(reader.TakeRecord());
          }
        }
        ASSERT_FALSE(reader.failed());
      }
      EXPECT_EQ(records, (std::vector<std::string>{"abcde", "xyz"}));
    }
}

TEST(Records, TooLongOrEndlessRecordsFail) {
  RecordReader big(8);
  // Neither fragment is over the limit of 8 alone, but 5 + 4 = 9 is. The failure must come from
  // the second header, as its body is never sent.
  big.Feed(Words({5}) + "aaaaa" + Words({kLastFragment | 4}));
  EXPECT_TRUE(big.failed());
  RecordReader empty(8);
  std::string zeros;
  // Empty fragments add no bytes, so the size limit alone would never stop them; an endless run
  // has to fail by itself.
  for (int i = 0; i < 100; ++i) zeros += Words({0});
  empty.Feed(zeros);
  EXPECT_TRUE(empty.failed());
}

TEST(Replies, EveryShapeDecodes) {
  // In order: the xid, the message type, the reply state, a verifier with flavour and length 0,
  // the accept status, and one result word.
  const std::string accepted = Words({7, kReply, kMsgAccepted, kAuthNone, 0, kSuccess, 42});
  struct Case {
    const char *what;
    std::string record;
    // Here ok means that the reply could be decoded, not that the call worked. An unavailable
    // procedure is ok with both other flags false, since the server neither ran nor denied the
    // call.
    bool ok, accepted, denied;
  } cases[] = {
      {"success", accepted, true, true, false},
      {"verifier body", Words({7, kReply, kMsgAccepted, 1, 4, 9, kSuccess}), true, true, false},
      {"proc unavailable", Words({7, kReply, kMsgAccepted, 0, 0, kProcUnavail}), true, false, false},
      {"prog mismatch", Words({7, kReply, kMsgAccepted, 0, 0, kProgMismatch, 1, 1}), true, false, false},
      {"prog mismatch cut", Words({7, kReply, kMsgAccepted, 0, 0, kProgMismatch, 1}), false, false, false},
      {"rpc mismatch", Words({7, kReply, kMsgDenied, 0, 2, 2}), true, false, true},
      {"auth error", Words({7, kReply, kMsgDenied, 1, 5}), true, false, true},
      {"unknown reject", Words({7, kReply, kMsgDenied, 9}), false, false, false},
      {"a call", Words({7, kCall, 2}), false, false, false},
      {"unknown accept status", Words({7, kReply, kMsgAccepted, 0, 0, 99}), false, false, false},
      {"verifier too long", Words({7, kReply, kMsgAccepted, 0, 401}) + std::string(404, 'v'), false, false, false},
      {"truncated", accepted.substr(0, 10), false, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Reply reply;
    ASSERT_EQ(DecodeReply(c.record, &reply), c.ok);
    // After a failed decode the fields of the reply are not looked at.
    if (!c.ok) continue;
    EXPECT_EQ(reply.xid, 7u);
    EXPECT_EQ(reply.accepted, c.accepted);
    EXPECT_EQ(reply.denied, c.denied);
  }
  Reply reply;
  ASSERT_TRUE(DecodeReply(accepted, &reply));
  uint32_t v = 0;
  // The results reader must stand just past the accept status, so its first word is 42.
  EXPECT_TRUE(reply.results.U32(&v));
  EXPECT_EQ(v, 42u);
}

TEST(Calls, EncodedCallsDecodeAndRepliesMatch) {
  std::string call = EncodeCall(9, 0x0607AF, 1, 11, Words({5}));
  Call decoded;
  ASSERT_TRUE(DecodeCall(call, &decoded));
  EXPECT_EQ(decoded.xid, 9u);
  EXPECT_EQ(decoded.prog, 0x0607AFu);
  EXPECT_EQ(decoded.proc, 11u);
  uint32_t arg = 0;
  EXPECT_TRUE(decoded.args.U32(&arg));
  EXPECT_EQ(arg, 5u);
  // A call header has at least ten words, or 40 bytes; 30 bytes end inside the eighth.
  EXPECT_FALSE(DecodeCall(call.substr(0, 30), &decoded));
  // The framed form appends the same record, marked as one fragment.
  std::string framed = "before";
  // The seven bytes of arguments are no multiple of four, so both forms must treat an odd length
  // alike, and "before" must survive the append.
  AppendFramedCall(framed, 9, 0x0607AF, 1, 11, Words({5}) + "abc");
  EXPECT_EQ(framed, "before" + Frame(EncodeCall(9, 0x0607AF, 1, 11, Words({5}) + "abc")));
  Reply reply;
  ASSERT_TRUE(DecodeReply(EncodeReply(9, kSuccess, Words({1})), &reply));
  EXPECT_TRUE(reply.accepted);
  ASSERT_TRUE(DecodeReply(EncodeProgMismatch(9, 1, 1), &reply));
  // A version mismatch still decodes, so a caller has to check accepted and not just the return
  // value.
  EXPECT_FALSE(reply.accepted);
}

}  // namespace
}  // namespace kxvisa::rpc
