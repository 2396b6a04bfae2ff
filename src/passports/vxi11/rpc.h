// SPDX-License-Identifier: MIT
// ONC RPC messages over TCP, with XDR encoding: what VXI-11 clients and
// servers exchange. Pure encoding and decoding, no sockets: the callers
// move the bytes. Everything decoded comes from the network, so every
// length is checked against what is left of the record and against a
// limit the caller gives; a decoder that fails stays failed.
#ifndef KXVISA_PASSPORTS_VXI11_RPC_H
#define KXVISA_PASSPORTS_VXI11_RPC_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kxvisa::rpc {

// XDR encoding: big-endian 32-bit units, opaque data padded to 4 bytes.
class XdrWriter {
 public:
  // Room for a call's arguments or a reply's results without growing.
  XdrWriter() { out_.reserve(64); }
  void U32(uint32_t v);
  void I32(int32_t v) { U32(uint32_t(v)); }
  void Bool(bool v) { U32(v ? 1 : 0); }
  void Opaque(std::string_view data);  // variable length: count, bytes, padding
  std::string &bytes() { return out_; }

 private:
  std::string out_;
};

class XdrReader {
 public:
  XdrReader() = default;
  explicit XdrReader(std::string_view data) : data_(data) {}
  bool U32(uint32_t *v);
  bool I32(int32_t *v);
  bool Bool(bool *v);  // only 0 and 1 are booleans
  // Variable-length opaque data of at most max bytes; *out points into the
  // reader's data.
  bool Opaque(std::string_view *out, uint32_t max);
  bool ok() const { return ok_; }
  size_t left() const { return data_.size() - pos_; }
  std::string_view rest() const { return data_.substr(pos_); }

 private:
  bool Fail() { return ok_ = false; }
  std::string_view data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Record marking on a stream: each fragment has a 4-byte header, the top
// bit marking the last fragment of a record, the rest its length.
constexpr uint32_t kLastFragment = 0x80000000u;

// Frames a whole record as one fragment.
std::string Frame(std::string_view record);

// Collects fragments into records, at most maxRecord bytes each.
class RecordReader {
 public:
  explicit RecordReader(size_t maxRecord) : max_(maxRecord) {}
  // Takes bytes from the stream. Returns the number consumed; stops after
  // a complete record (take it with TakeRecord before feeding more).
  size_t Feed(std::string_view bytes);
  bool complete() const { return complete_; }
  // A fragment would make the record longer than the limit, or an empty
  // non-final fragment chain grew without bound: the stream is unusable.
  bool failed() const { return failed_; }
  std::string TakeRecord();
  // The same into *record, whose old buffer the reader keeps for the next
  // record (a caller that alternates two buffers allocates nothing).
  void TakeRecord(std::string *record);

 private:
  size_t max_;
  std::string record_;
  uint8_t header_[4] = {};
  size_t headerHave_ = 0;
  uint32_t fragmentLeft_ = 0;
  bool inFragment_ = false;
  bool lastFragment_ = false;
  bool complete_ = false;
  bool failed_ = false;
  unsigned emptyFragments_ = 0;
};

// Message types and statuses (RFC 5531).
enum : uint32_t { kCall = 0, kReply = 1 };
enum : uint32_t { kMsgAccepted = 0, kMsgDenied = 1 };
enum : uint32_t {
  kSuccess = 0,
  kProgUnavail = 1,
  kProgMismatch = 2,
  kProcUnavail = 3,
  kGarbageArgs = 4,
  kSystemErr = 5,
};
constexpr uint32_t kRpcVersion = 2;
constexpr uint32_t kAuthNone = 0;
constexpr uint32_t kMaxAuthBody = 400;

// The portmapper (RFC 1833, version 2).
constexpr uint32_t kPortmapProgram = 100000;
constexpr uint32_t kPortmapVersion = 2;
constexpr uint32_t kPortmapGetPort = 3;
constexpr uint32_t kIpProtoTcp = 6;
constexpr uint32_t kIpProtoUdp = 17;

// A call with AUTH_NONE credentials and verifier; args already encoded.
std::string EncodeCall(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc, std::string_view args);
// Appends the same call framed as one record (Frame(EncodeCall(...))) to out.
void AppendFramedCall(std::string &out, uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc,
                      std::string_view args);

struct Reply {
  uint32_t xid = 0;
  bool accepted = false;     // MSG_ACCEPTED with SUCCESS
  uint32_t acceptStat = 0;   // when MSG_ACCEPTED
  bool denied = false;       // MSG_DENIED
  XdrReader results;         // the procedure's results when accepted
};
// Decodes a reply record; false when it is no well-formed reply.
bool DecodeReply(std::string_view record, Reply *reply);

struct Call {
  uint32_t xid = 0, prog = 0, vers = 0, proc = 0;
  XdrReader args;
};
// Decodes a call record; false when it is no well-formed call (a server
// then drops the connection: its peer does not speak RPC).
bool DecodeCall(std::string_view record, Call *call);

// An accepted reply: SUCCESS with results, or another accept status
// (PROG_MISMATCH carries the supported version range).
std::string EncodeReply(uint32_t xid, uint32_t acceptStat, std::string_view results);
std::string EncodeProgMismatch(uint32_t xid, uint32_t low, uint32_t high);

}  // namespace kxvisa::rpc

#endif
