// SPDX-License-Identifier: MIT
// Regular expression engine of the resource-expression dialect.
//
// `?` any one byte, `*` and `+` repeat the preceding item, `[...]` and
// `[^...]` classes with ranges, `(...)` groups, `|` a choice between the
// single items on either side (`ab|cd` is a, b or c, d), `\t` tab, `\xHH` a
// byte, `\c` the byte c itself.
//
// The matcher backtracks in a fixed order (end positions of repetitions and
// choices tried one after the other, pruned by first-byte sets, minimum
// lengths and an Impossible result that stops the scan). That order decides
// which match is reported and, in some nested patterns, whether one is found
// at all, so this engine cannot be swapped for a general-purpose one.
//
// Bounded work: the inner match is a pure function of (node, position,
// minimum end) for one text, and so are the outcome of one split of a
// repetition, its iteration chain and its scan of targets; their results
// are remembered for the length of one search. That changes no result; it
// turns the exponential cost of nested repetitions into a polynomial one
// (about the square of the text length per nested repetition). On top of
// that a search has a work limit: past it, it fails with kRxNoMemory, as
// when memory runs out. RxWork::kPlain turns memory and limit off and
// kRememberAtOnce sets the memory up before the first step instead of
// after some work (both for benchmarks and for tests that compare modes).
//
// Some nodes have a direct form (RxShape): a choice of plain words, or a
// repeated byte before a tail of single bytes, whose result the search
// computes from the text at once instead of trying split after split. The
// result is the one the general search gives; only the work differs, so a
// search that the work limit used to stop may now end with its answer.
// kPlain and kRememberGeneral (memory and limit as kRemember) search every
// node the general way, as references for tests.
//
// All memory comes from visaCalloc and goes back through visaFree. Nothing
// is shared between calls; calls on different threads are independent.
#ifndef KXVISA_MATCH_REGEX_H
#define KXVISA_MATCH_REGEX_H

#include <cstdint>

namespace kxvisa::match {

// Status codes of the engine. They never leave the matching subsystem.
inline constexpr int kRxOk = 0;
inline constexpr int kRxUnbalanced = -7900;    // `)` or `]` unopened, class or group left open
inline constexpr int kRxBadClass = -7901;      // `[` in a class, misplaced `-`, `]` after `-`
inline constexpr int kRxTrailingEscape = -7902;
inline constexpr int kRxBadHexEscape = -7903;
inline constexpr int kRxNothingToRepeat = -7904;
inline constexpr int kRxNothingBeforeBar = -7905;
inline constexpr int kRxNothingAfterBar = -7906;
inline constexpr int kRxEmptyGroup = -7907;
inline constexpr int kRxReversedRange = -7908;
inline constexpr int kRxEmptyClass = -7909;
inline constexpr int kRxEmptyPattern = -7910;
inline constexpr int kRxNoPattern = -7911;
inline constexpr int kRxNoMemory = -12;
// More than kRxMaxCompound alternations, repetitions and groups. Parsing,
// annotation and search recurse once per such node along a nesting or a
// sequence, so the limit keeps a hostile pattern ("a" and thousands of
// "*") from overflowing the thread's stack; resource expressions need a
// few dozen at most.
inline constexpr int kRxTooComplex = -7912;
inline constexpr int32_t kRxMaxCompound = 1024;

// A set of bytes: CharSet members, or a node's first-byte set.
struct ByteSet {
  uint64_t bits[4];
  bool Has(uint8_t c) const { return (bits[c >> 6] >> (c & 63)) & 1; }
  void Add(uint8_t c) { bits[c >> 6] |= uint64_t(1) << (c & 63); }
  void AddAll() { bits[0] = bits[1] = bits[2] = bits[3] = ~uint64_t(0); }
  void Merge(const ByteSet &other) {
    for (int i = 0; i < 4; ++i) bits[i] |= other.bits[i];
  }
};

// `operand` is an alternation's left operand, the repeated node of kinds 2
// and 3, or a group's first node; `right` is an alternation's right
// operand. Alternation operands and repeated nodes are single nodes (next
// absent); a group owns a whole sequence. The nodes of one compiled
// expression live in one block (`pool`, the same in every node), so that
// freeing it, also after a failed compilation, is one release.
struct RxNode {
  RxNode *next;
  RxNode *operand;
  RxNode *right;
  RxNode *pool;
  uint8_t upper, lower;  // Literal: the two bytes it accepts
  bool hasSet;           // CharSet, kinds 1-4, and the head always
  uint8_t shape;         // RxShape: a form the search answers directly
  int32_t kind;
  int32_t minLength;
  int32_t id;            // index in the pool
  int32_t tailLength;    // kRxShapeByteRun: the single bytes that follow
  ByteSet set;
};

// Forms of a compound node whose result the search computes without
// trying splits one by one (the result is the same). kRxShapeByteRun: a
// repetition of one byte (a literal, class or `?`) followed only by single
// bytes up to the end of its sequence. kRxShapeWordChoice: an alternation
// without a next node whose operands are, down the chain, single bytes or
// groups of single bytes only.
enum RxShape : uint8_t { kRxShapeGeneral = 0, kRxShapeByteRun = 1, kRxShapeWordChoice = 2 };

enum class RxWork { kPlain, kRemember, kRememberAtOnce, kRememberGeneral };

// Compiles a pattern. caseSensitive 0 makes letters match in either case.
// On success *out is the head node (free it with RegexFree); on failure it
// is null and the status is negative.
int RegexCompile(const char *pattern, int caseSensitive, RxNode **out);

// Frees a compiled expression and clears *expr; null is ignored.
void RegexFree(RxNode **expr);

// Searches text (length bytes; negative: NUL-terminated) for the pattern.
// direction 0 reports the match that starts last, any other value the one
// that starts first (exactly 1 also lets an Impossible result end the
// scan). longest non-zero keeps repetitions extending after a success.
// Result 0 or a negative status; found/start/length are 0/-1/-1 whenever
// nothing was found or the call failed.
int RegexSearch(const char *pattern, int caseSensitive, const char *text, int32_t length, int direction,
                int longest, int32_t *found, int32_t *start, int32_t *matchLength, RxWork work = RxWork::kRemember);

// Whether a forward search (direction 1) would report a match that starts
// at 0 and covers all of text: *whole 1 or 0. Same status as RegexSearch.
int RegexMatchesWhole(const char *pattern, int caseSensitive, const char *text, int32_t length, int longest,
                      int32_t *whole, RxWork work = RxWork::kRemember);

// A compiled expression kept by its caller for repeated searches. Its
// nodes live in one heap block; release it with RegexFreeProgram. A
// program whose head is null holds nothing.
struct RxProgram {
  RxNode *head;
  int32_t nodeCount;
};

// Compiles pattern into program: RegexCompile's statuses. On failure the
// program holds nothing.
int RegexCompileProgram(const char *pattern, int caseSensitive, RxProgram *program);

// Releases what program holds and empties it.
void RegexFreeProgram(RxProgram *program);

// RegexMatchesWhole over a compiled program.
int RegexProgramMatchesWhole(const RxProgram *program, const char *text, int32_t length, int longest,
                             int32_t *whole);

}  // namespace kxvisa::match

#endif  // KXVISA_MATCH_REGEX_H
