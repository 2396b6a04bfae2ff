// SPDX-License-Identifier: MIT
// The regular expression engine: search results (found, start, length) for
// the dialect's constructs and its search order, the status codes of
// malformed patterns, and that remembering inner results changes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "match/regex.h"

namespace {

using namespace kxvisa::match;

struct Found {
  int32_t found, start, length;
  bool operator==(const Found &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Found &f) {
  return os << "{" << f.found << ", " << f.start << ", " << f.length << "}";
}

Found Search(const std::string &pattern, const std::string &text, int caseSensitive = 0, int direction = 1,
             int longest = 1, RxWork work = RxWork::kRemember, int *status = nullptr) {
  Found f{7, 7, 7};
  int rc = RegexSearch(pattern.c_str(), caseSensitive, text.data(), int32_t(text.size()), direction, longest,
                       &f.found, &f.start, &f.length, work);
  if (status) *status = rc;
  EXPECT_EQ(rc, 0) << pattern;
  return f;
}

constexpr Found kNone{0, -1, -1};

struct Case {
  const char *pattern;
  std::string text;
  Found expected;
  int caseSensitive = 0;
  int direction = 1;
  int longest = 1;
};

TEST(RegexSearch, Results) {
  const Case cases[] = {
      // repetition, case folding, the longest flag
      {"b+", "aBbc", {1, 1, 2}},
      {"b+", "aBbc", {1, 1, 1}, 0, 1, 0},
      {"b+", "aBbc", {1, 2, 1}, 1},
      {"?*", "abc", {1, 0, 3}},
      {"?*", "abc", {1, 0, 0}, 0, 1, 0},
      {"a*", "aaab", {1, 0, 3}},
      {"a*", "aaab", {1, 0, 0}, 0, 1, 0},
      {"a*", "baaa", {1, 0, 0}},
      {"a+", "baaa", {1, 1, 3}},
      {"ab", "xxAB", {1, 2, 2}},
      {"ab", "xxAB", kNone, 1},
      // alternation binds single items; an operator after it repeats the choice
      {"ab|cd", "acd", {1, 0, 3}},
      {"ab|cd", "abd", {1, 0, 3}},
      {"ab|cd", "abcd", kNone},
      {"a|b*", "abba", {1, 0, 4}},
      {"(ab)|(cd)", "xcd", {1, 1, 2}},
      // classes
      {"[^a-c]+", "ABCdef", {1, 3, 3}},
      {"[a-c]+", "xABCd", {1, 1, 3}},
      {"[a-c]+", "xABCd", kNone, 1},
      {"[A-Z]", "q", {1, 0, 1}},
      {"[^A]", "a", kNone},
      {"[*?(|)]+", "*?(|)", {1, 0, 5}},
      {"[a^]", "^", {1, 0, 1}},
      {"[\\]]", "]", {1, 0, 1}},
      {"[a\\-]", "-", {1, 0, 1}},
      {"[0-9]*x", "12x", {1, 0, 3}},
      // escapes
      {"\\x41", "zA", {1, 1, 1}, 1},
      {"\\x61", "A", {1, 0, 1}},
      {"\\(a\\)", "(a)", {1, 0, 3}},
      {"a\\tb", "a\tb", {1, 0, 3}},
      {"a\\Tb", "a\tb", {1, 0, 3}},
      {"\\*\\[\\\\", "*[\\", {1, 0, 3}},
      {"^-", "x^-", {1, 1, 2}},
      // nested repetitions end normally
      {"(a*)*", "aaa", {1, 0, 3}},
      {"a**", "aaa", {1, 0, 3}},
      {"(a+)+b", "aaab", {1, 0, 4}},
      // a group is accepted only when its body ends exactly at the split
      {"[ab]+([^a]*)[^a]", "ab", kNone},
      {"[ab]+[^a]*[^a]", "ab", {1, 0, 2}},
      // resource-style patterns
      {"?*INSTR", "GPIB0::2::INSTR", {1, 0, 15}},
      {"GPIB[0-9]*::?*INSTR", "gpib12::3::instr", {1, 0, 16}},
      {"((GPIB)|(VXI))?*INSTR", "VXI0::1::INSTR", {1, 0, 14}},
      {"ASRL1+::INSTR", "ASRL12::INSTR", kNone},
      // backward search reports the match that starts last
      {"b+", "abbcb", {1, 4, 1}, 0, 0},
      {"a", "aXa", {1, 2, 1}, 0, 0},
      {"a", "aXX", {1, 0, 1}, 0, 0},
      {"b", "abX", {1, 1, 1}, 0, 0},
      {"q", "abc", kNone, 0, 0},
      // empty texts are never searched
      {"?*", "", kNone},
      {"a*", "", kNone, 0, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(Search(c.pattern, c.text, c.caseSensitive, c.direction, c.longest), c.expected)
        << "pattern " << c.pattern << " text " << c.text << " cs " << c.caseSensitive << " dir " << c.direction
        << " longest " << c.longest;
}

// Impossible ends a forward scan only for direction 1 exactly; other
// non-zero directions go on to the next start position. In a backward
// search, Impossible at start 0 means no match at all.
TEST(RegexSearch, ImpossibleResult) {
  // At start 0 the inner repetition ends up asking for a `b` at or after
  // offset 4 from offset 0 on, finds none and reports Impossible.
  EXPECT_EQ(Search("((bb)*b)", "bbbaa", 0, 1), kNone);
  EXPECT_EQ(Search("((bb)*b)", "bbbaa", 0, 2), (Found{1, 1, 1}));
  EXPECT_EQ(Search("((bb)*b)", "bbbaa", 0, -1), (Found{1, 1, 1}));
  EXPECT_EQ(Search("((bb)*b)", "bbbaa", 0, 0), kNone);
  // A rest that can start nowhere is Impossible at once.
  EXPECT_EQ(Search("?*b", "aaa", 0, 1), kNone);
  EXPECT_EQ(Search("?*b", "aab", 0, 1), (Found{1, 0, 3}));
}

TEST(RegexSearch, TextLengthFromTerminator) {
  Found f{};
  ASSERT_EQ(RegexSearch("b+", 0, "abbc", -1, 1, 1, &f.found, &f.start, &f.length), 0);
  EXPECT_EQ(f, (Found{1, 1, 2}));
  // An explicit length cuts the text.
  ASSERT_EQ(RegexSearch("c", 0, "abbc", 3, 1, 1, &f.found, &f.start, &f.length), 0);
  EXPECT_EQ(f, kNone);
}

TEST(RegexSearch, MalformedPatterns) {
  const struct {
    const char *pattern;
    int status;
  } cases[] = {
      {"", kRxEmptyPattern},       {"a)", kRxUnbalanced},       {"]", kRxUnbalanced},
      {"[a", kRxUnbalanced},       {"(a", kRxUnbalanced},       {"((a)", kRxUnbalanced},
      {"[-a]", kRxBadClass},       {"[a-]", kRxBadClass},       {"[[]", kRxBadClass},
      {"[a-c-e]", kRxBadClass},    {"a\\", kRxTrailingEscape},  {"[a\\", kRxTrailingEscape},
      {"a\\x4", kRxBadHexEscape},  {"a\\xZZ", kRxBadHexEscape}, {"\\x", kRxBadHexEscape},
      {"[\\x4g]", kRxBadHexEscape}, {"*a", kRxNothingToRepeat}, {"+", kRxNothingToRepeat},
      {"(*)", kRxNothingToRepeat}, {"|a", kRxNothingBeforeBar}, {"(|a)", kRxNothingBeforeBar},
      {"a|", kRxNothingAfterBar},  {"a|*", kRxNothingAfterBar}, {"(a|)", kRxNothingAfterBar},
      {"()", kRxEmptyGroup},       {"a(())", kRxEmptyGroup},    {"[z-a]", kRxReversedRange},
      {"[]", kRxEmptyClass},       {"[^]", kRxEmptyClass},
  };
  for (const auto &c : cases) {
    Found f{7, 7, 7};
    EXPECT_EQ(RegexSearch(c.pattern, 0, "abc", 3, 1, 1, &f.found, &f.start, &f.length), c.status) << c.pattern;
    EXPECT_EQ(f, kNone) << c.pattern;
  }
  Found f{7, 7, 7};
  EXPECT_EQ(RegexSearch(nullptr, 0, "abc", 3, 1, 1, &f.found, &f.start, &f.length), kRxNoPattern);
  EXPECT_EQ(f, kNone);
  // A malformed pattern is reported also for an empty text.
  EXPECT_EQ(RegexSearch("a)", 0, "", 0, 1, 1, &f.found, &f.start, &f.length), kRxUnbalanced);
}

TEST(RegexCompile, FreeClearsThePointer) {
  RxNode *expr = nullptr;
  ASSERT_EQ(RegexCompile("(a|b)*[^c]?\\x41+", 0, &expr), 0);
  ASSERT_NE(expr, nullptr);
  RegexFree(&expr);
  EXPECT_EQ(expr, nullptr);
  RegexFree(&expr);
  RegexFree(nullptr);
  EXPECT_EQ(RegexCompile("(a", 0, &expr), kRxUnbalanced);
  EXPECT_EQ(expr, nullptr);
}

// Remembering results must not change any: random small patterns over a
// small alphabet, searched both ways, with and without the memory.
TEST(RegexSearch, BoundedSearchGivesTheSameResults) {
  std::mt19937 rng(12345);
  const char atoms[] = {'a', 'b', '?'};
  auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
  std::function<std::string(int)> item = [&](int depth) -> std::string {
    int k = pick(depth > 2 ? 5 : 8);
    std::string s;
    if (k < 3)
      s = std::string(1, atoms[k]);
    else if (k == 3)
      s = "[ab]";
    else if (k == 4)
      s = "[^a]";
    else {
      s = "(";
      int n = 1 + pick(3);
      for (int i = 0; i < n; ++i) s += item(depth + 1);
      s += ")";
    }
    int op = pick(6);
    if (op == 0) s += "*";
    if (op == 1) s += "+";
    if (op == 2) s += "|" + item(depth + 1);
    return s;
  };
  int compared = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string pattern;
    int n = 1 + pick(4);
    for (int i = 0; i < n; ++i) pattern += item(0);
    std::string text;
    int len = pick(10);
    for (int i = 0; i < len; ++i) text += "abAB"[pick(4)];
    for (int direction : {0, 1, 2})
      for (int longest : {0, 1}) {
        Found plain = Search(pattern, text, 0, direction, longest, RxWork::kPlain);
        Found bounded = Search(pattern, text, 0, direction, longest, RxWork::kRememberAtOnce);
        ASSERT_EQ(plain, bounded) << pattern << " in " << text << " dir " << direction << " longest " << longest;
        ++compared;
      }
    // The whole-text answer agrees with the full forward search.
    Found forward = Search(pattern, text, 0, 1, 1, RxWork::kPlain);
    int32_t whole = 7;
    ASSERT_EQ(RegexMatchesWhole(pattern.c_str(), 0, text.data(), int32_t(text.size()), 1, &whole,
                                RxWork::kRememberAtOnce),
              0);
    EXPECT_EQ(whole, forward.found && forward.start == 0 && forward.length == int32_t(text.size()) ? 1 : 0)
        << pattern << " in " << text;
  }
  EXPECT_GT(compared, 0);
}

// The direct forms (a choice of words, a repeated byte before a tail of
// single bytes) and the kept results of chains of alternations must give
// what the general search gives: random patterns made mostly of those
// forms, nested in groups, repetitions and chains and next to general
// nodes, against texts long enough for their runs and tails to
// recur, in every direction and with and without the longest flag.
TEST(RegexSearch, DirectFormsGiveTheGeneralResults) {
  std::mt19937 rng(4711);
  auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
  const char *bytes[] = {"a", "b", "?", "[ab]", "[^a]", "\\x61"};
  auto word = [&] {
    std::string w;
    for (int i = 0, n = 1 + pick(3); i < n; ++i) w += "ab:"[pick(3)];
    return w;
  };
  std::function<std::string(int)> item = [&](int depth) -> std::string {
    switch (pick(depth > 1 ? 4 : 6)) {
      case 0: return bytes[pick(6)];
      case 1: {  // a repeated byte, often before single bytes only
        std::string s = std::string(bytes[pick(6)]) + (pick(2) ? "*" : "+");
        for (int i = 0, n = pick(3); i < n; ++i) s += bytes[pick(4)];
        return s;
      }
      case 2: {  // a choice of words, bracketed or of single bytes
        std::string s = "(";
        for (int i = 0, n = 2 + pick(3); i < n; ++i) {
          if (i) s += "|";
          s += pick(3) ? "(" + word() + ")" : std::string(bytes[pick(6)]);
        }
        return s + ")";
      }
      case 3: return word();
      case 4: {  // a group of items, maybe repeated
        std::string s = "(";
        for (int i = 0, n = 1 + pick(3); i < n; ++i) s += item(depth + 1);
        s += ")";
        if (pick(3) == 0) s += pick(2) ? "*" : "+";
        return s;
      }
      default: {  // a chain of alternatives of any items
        std::string s = "(" + item(depth + 1);
        for (int i = 0, n = 1 + pick(3); i < n; ++i) s += "|" + item(depth + 1);
        return s + ")";
      }
    }
  };
  for (int round = 0; round < 3000; ++round) {
    std::string pattern;
    for (int i = 0, n = 1 + pick(3); i < n; ++i) pattern += item(0);
    std::string text;
    for (int i = 0, len = pick(16); i < len; ++i) text += "abAB::x"[pick(7)];
    for (int direction : {0, 1, 2})
      for (int longest : {0, 1}) {
        Found general = Search(pattern, text, 0, direction, longest, RxWork::kRememberGeneral);
        ASSERT_EQ(Search(pattern, text, 0, direction, longest, RxWork::kRemember), general)
            << pattern << " in " << text << " dir " << direction << " longest " << longest;
        ASSERT_EQ(Search(pattern, text, 0, direction, longest, RxWork::kRememberAtOnce), general)
            << pattern << " in " << text << " dir " << direction << " longest " << longest;
      }
    if (text.size() <= 10 && pattern.size() <= 24) {
      ASSERT_EQ(Search(pattern, text, 0, 1, 1, RxWork::kPlain), Search(pattern, text, 0, 1, 1, RxWork::kRemember))
          << pattern << " in " << text;
    }
  }
}

// Nested repetitions against a long name that almost matches: without
// the bound on the engine's work these would not end in reasonable time
// (the test's time-out catches that); their cost belongs to the benchmarks.
TEST(RegexSearch, NestedRepetitionsFinish) {
  std::string text(200, 'a');
  text += "!";
  const struct {
    const char *pattern;
    Found expected;
  } cases[] = {
      {"(a*)*b", kNone},          {"((a*)*)*b", kNone},      {"(a|a)*b", kNone},
      {"((a+)+)+b", kNone},       {"(?*?*)*b", kNone},       {"((a*)*)*", {1, 0, 200}},
      {"((a)*)*", {1, 0, 200}},   {"(((a)*)*)*!", {1, 0, 201}},
  };
  for (const auto &c : cases) EXPECT_EQ(Search(c.pattern, text), c.expected) << c.pattern;
}

// Patterns whose repetitions, alternations and groups nest or follow one
// another by the thousand are refused instead of overflowing the stack;
// up to the limit they are searched as usual.
TEST(RegexSearch, DeepPatternsAreRefused) {
  auto times = [](const std::string &unit, int32_t n) {
    std::string out;
    for (int32_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  const std::function<std::string(int32_t)> shapes[] = {
      [&](int32_t n) { return "a" + times("*", n); },                    // nested repetitions
      [&](int32_t n) { return times("a*", n); },                         // a sequence of them
      [&](int32_t n) { return times("(", n) + "a" + times(")", n); },    // nested groups
      [&](int32_t n) { return "a" + times("|a", n); },                   // chained alternations
  };
  const Found atLimit[] = {{1, 0, 3}, {1, 0, 3}, {1, 0, 1}, {1, 0, 1}};
  for (size_t i = 0; i < std::size(shapes); ++i) {
    EXPECT_EQ(Search(shapes[i](kRxMaxCompound), "aaa"), atLimit[i]) << i;
    for (int32_t n : {kRxMaxCompound + 1, int32_t(200000)}) {
      Found f{7, 7, 7};
      std::string pattern = shapes[i](n);
      EXPECT_EQ(RegexSearch(pattern.c_str(), 0, "aaa", 3, 1, 1, &f.found, &f.start, &f.length), kRxTooComplex)
          << i << " " << n;
      EXPECT_EQ(f, kNone);
    }
  }
}

}  // namespace
