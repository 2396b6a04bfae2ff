// SPDX-License-Identifier: MIT
#include "rpc.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kxvisa::rpc {

// High byte first, whatever the host's order: 0x01020304 goes out as 01 02 03 04.
void XdrWriter::U32(uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out_.append(b, 4);
}

// Length, data, then zeros up to a multiple of four: 5 bytes take 4 + 5 + 3 = 12. The outer % 4
// keeps a length that is already a multiple from getting four more.
void XdrWriter::Opaque(std::string_view data) {
  U32(uint32_t(data.size()));
  out_.append(data);
  out_.append((4 - data.size() % 4) % 4, '\0');
}

bool XdrReader::U32(uint32_t *v) {
  // Once ok_ is false, later reads fail too, so a chain of reads can be checked at its end.
  if (!ok_ || left() < 4) return Fail();
  const auto *p = reinterpret_cast<const uint8_t *>(data_.data() + pos_);
  *v = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  pos_ += 4;
  return true;
}

bool XdrReader::I32(int32_t *v) {
  uint32_t u;
  if (!U32(&u)) return false;
  *v = int32_t(u);
  return true;
}

bool XdrReader::Bool(bool *v) {
  uint32_t u;
  if (!U32(&u)) return false;
  if (u > 1) return Fail();
  *v = u == 1;
  return true;
}

// The result points into the reader's data and is valid only as long as that is. The padding is
// skipped but its content is not checked.
bool XdrReader::Opaque(std::string_view *out, uint32_t max) {
  uint32_t n;
  if (!U32(&n)) return false;
  // The padded length is compared without overflow: n is at most 2^32-1.
  uint64_t padded = (uint64_t(n) + 3) & ~uint64_t(3);
  // In 32 bits a length of 0xFFFFFFFD would round up to 0 and pass the second test.
  if (n > max || padded > left()) return Fail();
  *out = data_.substr(pos_, n);
  pos_ += size_t(padded);
  return true;
}

// Makes a single fragment. The top bit of the mark is the last-fragment flag, so the record must
// be shorter than 2^31 bytes; 40 bytes give 80 00 00 28.
std::string Frame(std::string_view record) {
  XdrWriter w;
  w.U32(kLastFragment | uint32_t(record.size()));
  w.bytes().append(record);
  return std::move(w.bytes());
}

// Takes bytes until one record is complete or the input ends, and returns how many it used. The
// caller takes the record before feeding the rest, as a complete or failed reader uses nothing.
size_t RecordReader::Feed(std::string_view bytes) {
  size_t used = 0;
  while (used < bytes.size() && !complete_ && !failed_) {
    if (!inFragment_) {
      size_t take = std::min(bytes.size() - used, 4 - headerHave_);
      // A mark may be split between calls: with 3 of its bytes here, headerHave_ keeps them and
      // the next call takes just 1.
      memcpy(header_ + headerHave_, bytes.data() + used, take);
      headerHave_ += take;
      used += take;
      if (headerHave_ < 4) break;
      headerHave_ = 0;
      uint32_t h = uint32_t(header_[0]) << 24 | uint32_t(header_[1]) << 16 | uint32_t(header_[2]) << 8 | header_[3];
      lastFragment_ = (h & kLastFragment) != 0;
      fragmentLeft_ = h & ~kLastFragment;
      // Tested before the data is stored, against the room left by earlier fragments: with a limit
      // of 4096 and 4000 bytes held, a fragment of 97 fails.
      if (fragmentLeft_ > max_ - record_.size()) {
        failed_ = true;
        break;
      }
      // Empty fragments carry nothing; a stream of them is not a record.
      if (fragmentLeft_ == 0 && !lastFragment_ && ++emptyFragments_ > 16) {
        failed_ = true;
        break;
      }
      inFragment_ = true;
    }
    size_t take = std::min<size_t>(bytes.size() - used, fragmentLeft_);
    record_.append(bytes.data() + used, take);
    used += take;
    fragmentLeft_ -= uint32_t(take);
    // A last fragment of length 0 also gets here at once and completes the record without further
    // input.
    if (fragmentLeft_ == 0) {
      inFragment_ = false;
      if (lastFragment_) complete_ = true;
    }
  }
  return used;
}

std::string RecordReader::TakeRecord() {
  complete_ = false;
  emptyFragments_ = 0;
  return std::exchange(record_, std::string());
}

void RecordReader::TakeRecord(std::string *record) {
  complete_ = false;
  emptyFragments_ = 0;
  // Swapping hands over the data without a copy and leaves the caller's old buffer here for the
  // next record.
  record->swap(record_);
  record_.clear();
}

namespace {

void AuthNone(XdrWriter &w) {
  w.U32(kAuthNone);
  w.U32(0);
}

// An opaque_auth: flavor and a body of at most 400 bytes.
bool SkipAuth(XdrReader &r) {
  uint32_t flavor;
  std::string_view body;
  return r.U32(&flavor) && r.Opaque(&body, kMaxAuthBody);
}

}  // namespace

std::string EncodeCall(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc, std::string_view args) {
  XdrWriter w;
  w.U32(xid);
  w.U32(kCall);
  w.U32(kRpcVersion);
  w.U32(prog);
  w.U32(vers);
  w.U32(proc);
  AuthNone(w);  // credentials
  AuthNone(w);  // verifier
  w.bytes().append(args);
  return std::move(w.bytes());
}

// Appends the same bytes as Frame(EncodeCall(...)) without the temporary strings. The 40 is the
// ten header words after the mark, so 4 bytes of args give a length of 44 and 48 bytes in all.
void AppendFramedCall(std::string &out, uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc,
                      std::string_view args) {
  // The record mark, then the call header with AUTH_NONE twice.
  const uint32_t words[11] = {kLastFragment | uint32_t(40 + args.size()), xid, kCall, kRpcVersion, prog, vers, proc,
                              kAuthNone, 0, kAuthNone, 0};
  char head[sizeof words];
  for (size_t i = 0; i < 11; ++i) {
    head[4 * i] = char(words[i] >> 24);
    head[4 * i + 1] = char(words[i] >> 16);
    head[4 * i + 2] = char(words[i] >> 8);
    head[4 * i + 3] = char(words[i]);
  }
  out.append(head, sizeof head);
  out.append(args);
}

// True means a well-formed reply, not a successful call: the caller still looks at denied,
// accepted and acceptStat. results points into record, which must outlive it.
bool DecodeReply(std::string_view record, Reply *reply) {
  XdrReader r(record);
  uint32_t type, stat;
  *reply = Reply();
  if (!r.U32(&reply->xid) || !r.U32(&type) || type != kReply || !r.U32(&stat)) return false;
  if (stat == kMsgDenied) {
    // RPC_MISMATCH (low, high) or AUTH_ERROR (status): the call failed.
    uint32_t reject, a, b;
    if (!r.U32(&reject)) return false;
    // Reject code 0 must bring two words and code 1 one word; another code is malformed.
    if (reject == 0 ? !(r.U32(&a) && r.U32(&b)) : reject == 1 ? !r.U32(&a) : true) return false;
    reply->denied = true;
    return true;
  }
  if (stat != kMsgAccepted || !SkipAuth(r) || !r.U32(&reply->acceptStat)) return false;
  if (reply->acceptStat == kSuccess) {
    reply->accepted = true;
    reply->results = XdrReader(r.rest());
    return true;
  }
  if (reply->acceptStat == kProgMismatch) {
    uint32_t low, high;
    if (!r.U32(&low) || !r.U32(&high)) return false;
  }
  // The remaining known failures carry no results; a status beyond kSystemErr is malformed.
  return reply->acceptStat <= kSystemErr;
}

// Accepts only calls of the expected RPC version and leaves program, version and procedure for the
// caller to judge. args also points into record.
bool DecodeCall(std::string_view record, Call *call) {
  XdrReader r(record);
  uint32_t type, version;
  *call = Call();
  if (!r.U32(&call->xid) || !r.U32(&type) || type != kCall || !r.U32(&version) || version != kRpcVersion)
    return false;
  if (!r.U32(&call->prog) || !r.U32(&call->vers) || !r.U32(&call->proc) || !SkipAuth(r) || !SkipAuth(r))
    return false;
  call->args = XdrReader(r.rest());
  return true;
}

namespace {
void AcceptedHeader(XdrWriter &w, uint32_t xid, uint32_t stat) {
  w.U32(xid);
  w.U32(kReply);
  w.U32(kMsgAccepted);
  AuthNone(w);
  w.U32(stat);
}
}  // namespace

std::string EncodeReply(uint32_t xid, uint32_t acceptStat, std::string_view results) {
  XdrWriter w;
  AcceptedHeader(w, xid, acceptStat);
  // Results follow only a success; for another status they are dropped and the reply ends with the
  // status word.
  if (acceptStat == kSuccess) w.bytes().append(results);
  return std::move(w.bytes());
}

std::string EncodeProgMismatch(uint32_t xid, uint32_t low, uint32_t high) {
  XdrWriter w;
  AcceptedHeader(w, xid, kProgMismatch);
  w.U32(low);
  w.U32(high);
  return std::move(w.bytes());
}

}  // namespace kxvisa::rpc
