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
// minimum end) for one text, and its results are remembered for the length
// of one search. That changes no result; it turns the exponential cost of
// nested repetitions into a polynomial one. RxWork::kPlain turns the memory
// off and kRememberAtOnce sets it up before the first step instead of after
// some work (both for benchmarks and for tests that compare the modes).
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

struct RxNode;

enum class RxWork { kPlain, kRemember, kRememberAtOnce };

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

}  // namespace kxvisa::match

#endif  // KXVISA_MATCH_REGEX_H
