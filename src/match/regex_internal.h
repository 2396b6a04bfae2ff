// SPDX-License-Identifier: MIT
// Internals of the regular expression engine (regex.h) shared by its
// stages: the node kinds, the tokens the tokeniser hands the parser, and
// the entry points of tokenising (regex_tokens.cpp), annotation
// (regex_annotate.cpp) and compiling (regex_parse.cpp), which the search
// (regex_search.cpp) uses.
#ifndef KXVISA_MATCH_REGEX_INTERNAL_H
#define KXVISA_MATCH_REGEX_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "match/regex.h"

namespace kxvisa::match {

enum RxKind : int32_t {
  kLiteral = 0,
  kAlternation = 1,
  kZeroOrMore = 2,
  kOneOrMore = 3,
  kGroup = 4,
  kCharSet = 5,
  kAnyChar = 6,
};

namespace rx {

enum TokKind : uint8_t {
  kTokBar,
  kTokStar,
  kTokPlus,
  kTokAny,
  kTokOpen,
  kTokClose,
  kTokClassOpen,
  kTokClassClose,
  kTokNegate,
  kTokLiteral,  // lo is the byte
  kTokRange,    // lo..hi
};

struct Token {
  uint8_t kind, lo, hi;
};

// Tokenises length bytes of p into tokens (room for length entries: every
// token comes from at least one pattern byte); *count is their number.
int Tokenise(const uint8_t *p, size_t length, Token *tokens, int32_t *count);

// Flags the bytes with which `node` and the rest of its sequence can begin
// (regex_annotate.cpp).
void AddFirst(const RxNode *node, ByteSet *table);
// Gives every node of a sequence, and of its operands, its first-byte set
// and minimum length.
void AnnotateSequence(RxNode *head);
// Gives each of the count nodes at nodes its RxShape (after annotation).
void MarkShapes(RxNode *nodes, int32_t count);

// Compiles a pattern: tokens, parse, annotation. *nodeCount is the number
// of nodes. localPool (room for localCount nodes, may be null) holds the
// nodes when they fit; the expression then has no pool block to free.
int Compile(const char *pattern, int caseSensitive, RxNode **out, int32_t *nodeCount, RxNode *localPool = nullptr,
            int32_t localCount = 0);

}  // namespace rx
}  // namespace kxvisa::match

#endif  // KXVISA_MATCH_REGEX_INTERNAL_H
