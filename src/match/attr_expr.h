// SPDX-License-Identifier: MIT
// The attribute expression evaluator: scans, parses and evaluates the
// attribute part of a resource expression over a list of attribute values
// in one pass. visaMatchAttrExpr (attr_match.cpp) builds the list from the
// candidate's attributes; the language is described in kxvisa/attrexpr.h.
//
// The evaluator keeps no state between calls and may run on any number of
// threads at once; only the stream for skipped bytes (below) is
// process-wide.
#ifndef KXVISA_SRC_MATCH_ATTR_EXPR_H
#define KXVISA_SRC_MATCH_ATTR_EXPR_H

#include <cstdint>
#include <cstdio>

namespace kxvisa::attr {

// Flags of an AttrValue: exactly one is set.
constexpr uint32_t kAttrString = 1;
constexpr uint32_t kAttrSigned = 4;
constexpr uint32_t kAttrUnsigned = 8;

constexpr size_t kAttrNameSize = 256;  // an entry's name, NUL included

// One gathered attribute. Numbers are widened to 32 bits (sign-extended for
// signed types, zero-extended for unsigned ones); a string is a
// NUL-terminated block the list's builder owns.
struct AttrValue {
  char name[kAttrNameSize];  // as written in the expression, NUL-terminated
  union {
    uint32_t number;
    const char *string;
  } value;
  uint32_t flags;
};

struct AttrValueList {
  int32_t count;
  const AttrValue *entries;
};

// Evaluates the attribute part of expression (the whole resource
// expression: the text after its first '{' up to its final '}', which must
// be its last byte) over list. 1 true, 0 false, -1 malformed: no '{', no
// final '}', a syntax error, a string compared with a number or a number
// with a string, or no memory for the parser's stack.
int32_t EvalAttrExpr(const char *expression, const AttrValueList &list);

// Bytes 128 to 255 match no token, not even inside quotes: the scanner
// skips them and writes each one to this stream (the process's standard
// output unless redirected here; null restores it). Fuzzers point it at
// /dev/null. Set it while no evaluation runs.
void SetSkippedByteStream(std::FILE *stream);

}  // namespace kxvisa::attr

#endif  // KXVISA_SRC_MATCH_ATTR_EXPR_H
