// SPDX-License-Identifier: MIT
// Fuzzes the attribute expression evaluator. The input is split into an
// attribute list and an expression:
//   byte 0            number of entries (low 3 bits)
//   6 bytes per entry name selector, kind (string, signed, unsigned), and
//                     4 value bytes (for a string: up to 4 bytes of text)
//   the rest          the expression
// The expression is then matched once more through the gathering of
// visaMatchAttrExpr (below its lock), against a fake core library whose
// lookup and getAttribute derive types and values from the names.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kxvisa/platform.h"
#include "match/attr_expr.h"
#include "match/attr_match.h"

using namespace kxvisa::attr;

namespace {

const char *const kNames[] = {"VI_ATTR_INTF_NUM", "VI_ATTR_RSRC_MANF_NAME", "vi_attr_rsrc_name", "A", "b",
                              "x10", "VI_ATTR_X", "N_1"};

// Type codes, including one that is not gatherable (7).
const ViUInt16 kTypes[] = {1, 2, 3, 4, 5, 6, 11, 7};

ViStatus Open(ViSession, ViConstString, ViUInt32, ViUInt32, ViSession *handle) {
  *handle = 1;
  return VI_SUCCESS;
}

// Identifiers with the top bit set are strings (as the built-in ones are).
ViStatus GetAttribute(ViSession, ViAttr attr, void *value) {
  if (attr % 7 == 0) return VI_ERROR_NSUP_OPER;
  if (attr & 0x80000000u) {
    std::snprintf(static_cast<char *>(value), 256, "s%u", unsigned(attr % 3));
  } else {
    uint32_t v = attr * 0x9E3779B1u;
    std::memcpy(value, &v, 4);
  }
  return VI_SUCCESS;
}

ViStatus Close(ViSession) { return VI_SUCCESS; }

ViStatus Lookup(ViSession, ViConstString name, ViBoolean *known, ViUInt16 *type, ViAttr *attr, ViAddr) {
  size_t length = std::strlen(name);
  if (length % 5 == 0) return VI_ERROR_NSUP_OPER;
  *known = length % 5 == 1 ? VI_FALSE : VI_TRUE;
  *type = kTypes[(unsigned char)name[length - 1] % 8];
  *attr = ViAttr(length) | (*type == 11 ? 0x80000000u : 0);
  return VI_SUCCESS;
}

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
  if (std::strchr(expression.c_str(), '{') == nullptr) {
    if (result != -1) std::abort();
    return 0;
  }
  LibraryCallbacks callbacks{Open, GetAttribute, nullptr, Close};
  ViStatus status = MatchCandidate(callbacks, 1, expression.c_str(), "X", Lookup, nullptr);
  if (status != VI_SUCCESS && status != VI_ERROR_RSRC_NFOUND && status != VI_ERROR_INV_EXPR) std::abort();
  return 0;
}
