// SPDX-License-Identifier: MIT
#include "message.h"

#include <cstring>

namespace kxvisa::hislip {

namespace {

// Shifts the earlier bytes up as each new one comes in, so 01 00 gives 256. Eight bytes fill the
// result; a larger n would push the first ones out.
uint64_t LoadBig(const unsigned char *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Fills from the last byte back, lowest bits first; bits of v beyond n bytes are dropped.
void StoreBig(uint8_t *p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    p[i] = uint8_t(v & 0xFF);
    v >>= 8;
  }
}

}  // namespace

// *out is written only on kOk. The type is not checked here, so unknown ones pass.
DecodeStatus DecodeHeader(std::string_view bytes, uint64_t maxPayload, Header *out) {
  if (bytes.size() < kHeaderSize) {
    // A wrong prologue is reported as soon as it shows, so that a peer
    // speaking another protocol is not waited for.
    if ((bytes.size() >= 1 && bytes[0] != 'H') || (bytes.size() >= 2 && bytes[1] != 'S'))
      return DecodeStatus::kBadPrologue;
    return DecodeStatus::kNeedMore;
  }
  // Unsigned, since a signed byte of 0x80 or more would sign-extend and spoil the OR in LoadBig.
  const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
  if (p[0] != 'H' || p[1] != 'S') return DecodeStatus::kBadPrologue;
  Header h;
  h.type = p[2];
  h.control = p[3];
  h.parameter = uint32_t(LoadBig(p + 4, 4));
  h.length = LoadBig(p + 8, 8);
  if (h.length > maxPayload) return DecodeStatus::kTooLarge;
  *out = h;
  return DecodeStatus::kOk;
}

// With a length of 5, 20 bytes give kNeedMore (20 - 16 = 4) and 21 give kOk with *consumed = 21.
// The outputs stay untouched otherwise, and *payload lasts only as long as the buffer behind
// bytes.
DecodeStatus Decode(std::string_view bytes, uint64_t maxPayload, Header *header, std::string_view *payload,
                    size_t *consumed) {
  Header h;
  DecodeStatus status = DecodeHeader(bytes, maxPayload, &h);
  if (status != DecodeStatus::kOk) return status;
  // h.length <= maxPayload, and the comparison below cannot overflow: a
  // length near 2^64 was refused by the bound or is compared as is.
  if (bytes.size() - kHeaderSize < h.length) return DecodeStatus::kNeedMore;
  *header = h;
  *payload = bytes.substr(kHeaderSize, size_t(h.length));
  *consumed = kHeaderSize + size_t(h.length);
  return DecodeStatus::kOk;
}

void EncodeHeader(const Header &h, uint8_t out[kHeaderSize]) {
  out[0] = 'H';
  out[1] = 'S';
  out[2] = h.type;
  out[3] = h.control;
  StoreBig(out + 4, h.parameter, 4);
  StoreBig(out + 8, h.length, 8);
}

// payload must not point into out: the first append may reallocate it.
void Append(std::string &out, Type type, uint8_t control, uint32_t parameter, std::string_view payload) {
  uint8_t header[kHeaderSize];
  EncodeHeader(Header{uint8_t(type), control, parameter, payload.size()}, header);
  out.append(reinterpret_cast<const char *>(header), kHeaderSize);
  out.append(payload);
}

std::string EncodeU64(uint64_t value) {
  uint8_t b[8];
  StoreBig(b, value, 8);
  // The explicit 8 keeps zero bytes, which would otherwise end the string early.
  return std::string(reinterpret_cast<const char *>(b), 8);
}

bool DecodeU64(std::string_view payload, uint64_t *value) {
  if (payload.size() != 8) return false;
  *value = LoadBig(reinterpret_cast<const unsigned char *>(payload.data()), 8);
  return true;
}

}  // namespace kxvisa::hislip
