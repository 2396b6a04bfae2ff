// SPDX-License-Identifier: MIT
// Tokenising of a pattern: one pass, with class and range states.
#include "match/regex_internal.h"

namespace kxvisa::match::rx {
namespace {

// Turns a pattern into a flat token array in one left-to-right pass, returning a status code at
// the first error. Outside a class each operator, literal or escape gives one token; inside
// `[...]` members become lo/hi ranges. Both modes share one escape reader, which looks past the
// current byte, so the pattern must have a zero byte right after its `length` bytes.
int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the escape whose `\` is at p[i]; on success *value is its byte and
// *used the bytes it took, the `\` included.
int ReadEscape(const uint8_t *p, size_t i, uint8_t *value, size_t *used) {
  uint8_t c = p[i + 1];
  if (c == 0) return kRxTrailingEscape;
  if (c == 't' || c == 'T') {
    *value = 9;
    *used = 2;
    return kRxOk;
  }
  if (c == 'x' || c == 'X') {
    // The order matters: the second test runs only when the first byte isn't the terminator, so
    // nothing past the end is read.
    if (p[i + 2] == 0 || p[i + 3] == 0) return kRxBadHexEscape;
    int hi = HexValue(p[i + 2]), lo = HexValue(p[i + 3]);
    // `\x4A` gives hi 4 and lo 10, so 4 * 16 + 10 = 74.
    if (hi < 0 || lo < 0) return kRxBadHexEscape;
    *value = uint8_t(hi * 16 + lo);
    *used = 4;
    return kRxOk;
  }
  *value = c;
  *used = 2;
  return kRxOk;
}

}  // namespace

// Every token comes from at least one pattern byte, so `length` entries are
// always enough.
int Tokenise(const uint8_t *p, size_t length, Token *tokens, int32_t *count) {
  int32_t n = 0;
  int depth = 0;
  bool inClass = false;
  size_t classStart = 0;
  int rangeState = 0;  // 0 expecting a member, 1 after a member, 2 after '-'
  auto addMember = [&](uint8_t c) {
    if (rangeState == 2) {
      // The `-` wrote no token, so the last one is still the range's lower end: `a-f` becomes a
      // single token with lo `a` and hi `f`.
      tokens[n - 1].hi = c;
      // A finished range can't start another, so `[a-c-e]` fails at its second `-`.
      rangeState = 0;
    } else {
      tokens[n++] = Token{kTokRange, c, c};
      rangeState = 1;
    }
  };
  for (size_t i = 0; i < length;) {
    uint8_t c = p[i];
    if (!inClass) {
      switch (c) {
        case '|': tokens[n++] = Token{kTokBar, 0, 0}; break;
        case '*': tokens[n++] = Token{kTokStar, 0, 0}; break;
        case '+': tokens[n++] = Token{kTokPlus, 0, 0}; break;
        case '?': tokens[n++] = Token{kTokAny, 0, 0}; break;
        case '(':
          tokens[n++] = Token{kTokOpen, 0, 0};
          ++depth;
          break;
        case ')':
          if (depth == 0) return kRxUnbalanced;
          tokens[n++] = Token{kTokClose, 0, 0};
          --depth;
          break;
        case '[':
          tokens[n++] = Token{kTokClassOpen, 0, 0};
          inClass = true;
          classStart = i;
          rangeState = 0;
          break;
        case ']': return kRxUnbalanced;
        case '\\': {
          uint8_t value;
          size_t used;
          int status = ReadEscape(p, i, &value, &used);
          if (status != kRxOk) return status;
          tokens[n++] = Token{kTokLiteral, value, value};
          i += used;
          continue;
        }
        default: tokens[n++] = Token{kTokLiteral, c, c}; break;
      }
      ++i;
      continue;
    }
    switch (c) {
      case '[': return kRxBadClass;
      case ']':
        // A `-` still waiting for its upper end, as in `[a-]`, is an error.
        if (rangeState == 2) return kRxBadClass;
        tokens[n++] = Token{kTokClassClose, 0, 0};
        inClass = false;
        break;
      case '^':
        // Only directly after `[` does `^` negate; in `[a^]` it is a member.
        if (i == classStart + 1)
          tokens[n++] = Token{kTokNegate, 0, 0};
        else
          addMember(c);
        break;
      case '-':
        if (rangeState != 1) return kRxBadClass;
        rangeState = 2;
        break;
      case '\\': {
        uint8_t value;
        size_t used;
        int status = ReadEscape(p, i, &value, &used);
        if (status != kRxOk) return status;
        // An escaped `-`, `]` or `^` arrives here as a plain member, without its special meaning.
        addMember(value);
        i += used;
        continue;
      }
      default: addMember(c); break;
    }
    ++i;
  }
  // `*count` is set only on success.
  if (inClass || depth > 0) return kRxUnbalanced;
  *count = n;
  return kRxOk;
}

}  // namespace kxvisa::match::rx
