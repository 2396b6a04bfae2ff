// SPDX-License-Identifier: MIT
// HiSLIP messages from any bytes, as a receiver takes them from a stream:
// decoding never reads outside the input, never accepts a payload longer
// than the bound, and a message it accepts encodes back to the very bytes
// it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "message.h"

using namespace kxvisa::hislip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  // The first byte chooses the bound, from nothing to more than any input.
  static const uint64_t kBounds[] = {0, 1, 8, 16, 255, kControlPayloadMax, uint64_t(1) << 20, ~uint64_t(0)};
  uint64_t bound = kBounds[data[0] % (sizeof kBounds / sizeof kBounds[0])];
  std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
  while (!rest.empty()) {
    Header h;
    std::string_view payload;
    size_t used = 0;
    DecodeStatus status = Decode(rest, bound, &h, &payload, &used);
    if (status != DecodeStatus::kOk) {
      // The header alone tells the same story: a refusal is the header's,
      // and a message waiting for more has a header that is short or whose
      // payload has not all come.
      Header only;
      DecodeStatus headerStatus = DecodeHeader(rest, bound, &only);
      if (status != DecodeStatus::kNeedMore && headerStatus != status) abort();
      if (status == DecodeStatus::kNeedMore && headerStatus == DecodeStatus::kOk &&
          only.length <= rest.size() - kHeaderSize)
        abort();
      break;
    }
    if (h.length > bound || payload.size() != h.length || used != kHeaderSize + payload.size() || used > rest.size())
      abort();
    std::string again;
    Append(again, Type(h.type), h.control, h.parameter, payload);
    if (again != rest.substr(0, used)) abort();
    uint64_t v;
    if (DecodeU64(payload, &v) && EncodeU64(v) != payload) abort();
    rest.remove_prefix(used);
  }
  return 0;
}
