// SPDX-License-Identifier: MIT
// Parsing of the tokens (recursive descent; an alternation binds single
// primaries), compiling and freeing.
#include "match/regex.h"

#include <cstring>

#include "kxvisa/platform.h"
#include "match/regex_internal.h"

namespace kxvisa::match {
namespace rx {
namespace {

uint8_t AsciiUpper(uint8_t c) { return c >= 'a' && c <= 'z' ? uint8_t(c - 'a' + 'A') : c; }
uint8_t AsciiLower(uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c - 'A' + 'a') : c; }

// Every node comes from a token of its own, so the pool has room for one
// node per token.
struct Parser {
  const Token *tokens;
  int32_t count;
  int32_t cursor;
  bool caseSensitive;
  RxNode *nodes;  // room for `count` nodes
  RxNode *pool;   // the heap block that holds them, or null
  int32_t nextId;
  int32_t compound;  // nodes of kinds 1-4 made so far

  const Token *Peek() const { return cursor < count ? &tokens[cursor] : nullptr; }
  bool PeekIs(uint8_t kind) const { return cursor < count && tokens[cursor].kind == kind; }
};

int NewNode(Parser &ps, int32_t kind, RxNode **out) {
  if (ps.nextId >= ps.count) return kRxNoMemory;  // cannot happen: one node per token at most
  // Counted before a group's terms are parsed, so that the parser's own
  // recursion stays within the limit too.
  if (kind != kLiteral && kind != kCharSet && kind != kAnyChar && ++ps.compound > kRxMaxCompound)
    return kRxTooComplex;
  RxNode *node = &ps.nodes[ps.nextId];
  node->kind = kind;
  node->id = ps.nextId++;
  node->pool = ps.pool;
  *out = node;
  return kRxOk;
}

int ParseTerm(Parser &ps, RxNode **out);

int ParseCharSet(Parser &ps, RxNode **out) {
  ++ps.cursor;  // '['
  bool negated = false;
  if (ps.PeekIs(kTokNegate)) {
    negated = true;
    ++ps.cursor;
  }
  int32_t first = ps.cursor;
  while (ps.PeekIs(kTokRange)) ++ps.cursor;
  int32_t end = ps.cursor;
  if (first == end) return kRxEmptyClass;
  for (int32_t i = first; i < end; ++i)
    if (ps.tokens[i].lo > ps.tokens[i].hi) return kRxReversedRange;
  if (!ps.PeekIs(kTokClassClose)) return kRxUnbalanced;  // the tokeniser rules this out
  ++ps.cursor;

  RxNode *node;
  int status = NewNode(ps, kCharSet, &node);
  if (status != kRxOk) return status;
  node->hasSet = true;
  ByteSet &set = node->set;
  for (int32_t i = first; i < end; ++i)
    for (int c = ps.tokens[i].lo; c <= ps.tokens[i].hi; ++c) set.Add(uint8_t(c));
  if (!ps.caseSensitive) {
    // 'A'-'Z' are bits 1-26 of word 1 and 'a'-'z' bits 33-58: a letter
    // flagged in either case is flagged in both.
    uint64_t letters = ((set.bits[1] >> 1) | (set.bits[1] >> 33)) & 0x3FFFFFFu;
    set.bits[1] |= (letters << 1) | (letters << 33);
  }
  // Inverted after the folding, so [^a] excludes both cases.
  if (negated)
    for (uint64_t &word : set.bits) word = ~word;
  *out = node;
  return kRxOk;
}

// A primary, or *out null (and nothing consumed) when the next token starts
// none.
int ParsePrimary(Parser &ps, RxNode **out) {
  *out = nullptr;
  const Token *tok = ps.Peek();
  if (!tok) return kRxOk;
  switch (tok->kind) {
    case kTokAny:
      ++ps.cursor;
      return NewNode(ps, kAnyChar, out);
    case kTokLiteral: {
      ++ps.cursor;
      int status = NewNode(ps, kLiteral, out);
      if (status != kRxOk) return status;
      uint8_t c = tok->lo;
      (*out)->upper = ps.caseSensitive ? c : AsciiUpper(c);
      (*out)->lower = ps.caseSensitive ? c : AsciiLower(c);
      return kRxOk;
    }
    case kTokClassOpen:
      return ParseCharSet(ps, out);
    case kTokOpen: {
      ++ps.cursor;
      RxNode *group;
      int status = NewNode(ps, kGroup, &group);
      if (status != kRxOk) return status;
      RxNode **tail = &group->operand;
      for (;;) {
        RxNode *term;
        status = ParseTerm(ps, &term);
        if (status != kRxOk) return status;
        if (!term) break;
        *tail = term;
        tail = &term->next;
      }
      if (!group->operand) return kRxEmptyGroup;
      if (!ps.PeekIs(kTokClose)) return kRxUnbalanced;  // the tokeniser rules this out
      ++ps.cursor;
      *out = group;
      return kRxOk;
    }
    default:
      return kRxOk;
  }
}

// A primary followed by any number of `*`, `+` and `|primary`, each wrapping
// everything built so far. *out null when no term starts here.
int ParseTerm(Parser &ps, RxNode **out) {
  *out = nullptr;
  RxNode *built;
  int status = ParsePrimary(ps, &built);
  if (status != kRxOk) return status;
  if (!built) {
    if (ps.PeekIs(kTokStar) || ps.PeekIs(kTokPlus)) return kRxNothingToRepeat;
    if (ps.PeekIs(kTokBar)) return kRxNothingBeforeBar;
    return kRxOk;
  }
  for (;;) {
    const Token *tok = ps.Peek();
    if (!tok || (tok->kind != kTokStar && tok->kind != kTokPlus && tok->kind != kTokBar)) break;
    ++ps.cursor;
    RxNode *right = nullptr;
    if (tok->kind == kTokBar) {
      status = ParsePrimary(ps, &right);
      if (status == kRxOk && !right) status = kRxNothingAfterBar;
      if (status != kRxOk) return status;
    }
    RxNode *wrap;
    int32_t kind = tok->kind == kTokStar ? kZeroOrMore : tok->kind == kTokPlus ? kOneOrMore : kAlternation;
    status = NewNode(ps, kind, &wrap);
    if (status != kRxOk) return status;
    wrap->operand = built;
    wrap->right = right;
    built = wrap;
  }
  *out = built;
  return kRxOk;
}

}  // namespace

int Compile(const char *pattern, int caseSensitive, RxNode **out, int32_t *nodeCount, RxNode *localPool,
            int32_t localCount) {
  if (out) *out = nullptr;
  if (!pattern || !out) return kRxNoPattern;
  size_t length = strlen(pattern);
  if (length == 0) return kRxEmptyPattern;
  if (length >= 0x7FFFFFFF / sizeof(RxNode)) return kRxNoMemory;
  // Short patterns keep their tokens on the stack.
  Token local[256];
  Token *tokens = local;
  if (length >= sizeof local / sizeof local[0])
    tokens = static_cast<Token *>(visaCalloc(uint32_t(length + 1), sizeof(Token)));
  if (!tokens) return kRxNoMemory;
  int32_t count = 0;
  int status = Tokenise(reinterpret_cast<const uint8_t *>(pattern), length, tokens, &count);
  RxNode *head = nullptr, *pool = nullptr;
  RxNode *nodes = nullptr;
  if (status == kRxOk && count <= localCount) {
    memset(localPool, 0, size_t(count) * sizeof(RxNode));
    nodes = localPool;
  } else if (status == kRxOk) {
    nodes = pool = static_cast<RxNode *>(visaCalloc(uint32_t(count), sizeof(RxNode)));
    if (!pool) status = kRxNoMemory;
  }
  if (status == kRxOk) {
    Parser ps{tokens, count, 0, caseSensitive != 0, nodes, pool, 0, 0};
    RxNode **tail = &head;
    for (;;) {
      RxNode *term;
      status = ParseTerm(ps, &term);
      if (status != kRxOk || !term) break;
      *tail = term;
      tail = &term->next;
    }
    if (status == kRxOk && (ps.cursor != ps.count || !head)) status = kRxUnbalanced;
    *nodeCount = ps.nextId;
  }
  if (status == kRxOk) {
    AnnotateSequence(head);
    MarkShapes(nodes, *nodeCount);
    // A Literal or AnyChar head gets a set of its own, for the start test.
    if (!head->hasSet) {
      AddFirst(head, &head->set);
      head->hasSet = true;
    }
  }
  if (tokens != local) visaFree(tokens);
  if (status != kRxOk) {
    visaFree(pool);
    return status;
  }
  *out = head;
  return kRxOk;
}

}  // namespace rx

int RegexCompile(const char *pattern, int caseSensitive, RxNode **out) {
  int32_t count;
  return rx::Compile(pattern, caseSensitive, out, &count);
}

void RegexFree(RxNode **expr) {
  if (!expr || !*expr) return;
  visaFree((*expr)->pool);
  *expr = nullptr;
}

}  // namespace kxvisa::match
