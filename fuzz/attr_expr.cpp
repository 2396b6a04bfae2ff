// Fuzzes the attribute expression evaluator. The input is split into an
// attribute list and an expression:
//   byte 0            number of entries (low 3 bits)
//   6 bytes per entry name selector, kind (string, signed, unsigned), and
//                     4 value bytes (for a string: up to 4 bytes of text)
//   the rest          the expression
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "match/attr_expr.h"

using namespace kxvisa::attr;

namespace {

const char *const kNames[] = {"VI_ATTR_INTF_NUM", "VI_ATTR_RSRC_MANF_NAME", "vi_attr_rsrc_name", "A", "b",
                              "x10", "VI_ATTR_X", "N_1"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::FILE *devnull = [] {
    std::FILE *f = std::fopen("/dev/null", "w");
    SetSkippedByteStream(f);
    return f;
  }();
  (void)devnull;
  if (size < 1) return 0;
  size_t count = data[0] & 7;
  size_t pos = 1;
  AttrValue entries[8] = {};
  char strings[8][5] = {};
  size_t n = 0;
  for (; n < count && pos + 6 <= size; ++n, pos += 6) {
    AttrValue &e = entries[n];
    std::snprintf(e.name, sizeof e.name, "%s", kNames[data[pos] % 8]);
    switch (data[pos + 1] % 3) {
      case 0:
        std::memcpy(strings[n], data + pos + 2, 4);
        e.value.string = strings[n];
        e.flags = kAttrString;
        break;
      case 1:
        std::memcpy(&e.value.number, data + pos + 2, 4);
        e.flags = kAttrSigned;
        break;
      default:
        std::memcpy(&e.value.number, data + pos + 2, 4);
        e.flags = kAttrUnsigned;
        break;
    }
  }
  std::string expression(reinterpret_cast<const char *>(data + pos), size - pos);
  AttrValueList list{int32_t(n), entries};
  int32_t result = EvalAttrExpr(expression.c_str(), list);
  if (result < -1 || result > 1) std::abort();
  if (std::strchr(expression.c_str(), '{') == nullptr && result != -1) std::abort();
  return 0;
}
