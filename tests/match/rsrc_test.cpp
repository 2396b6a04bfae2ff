// SPDX-License-Identifier: MIT
// The resource expression front end: whole-name matching, the preparation
// of the pattern (attribute part, white space, remote prefixes, bracketing
// of alternatives and its nesting limit), remote splits, and the find list.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kxvisa/platform.h"
#include "kxvisa/rsrcexpr.h"
#include "match/rsrc.h"
#include "support/library.h"

namespace {

using namespace kxvisa::match;

constexpr ViObject kContext = 0x1234;

ViStatus MatchName(const std::string &expression, const std::string &name, ViBoolean *attr = nullptr) {
  ViBoolean dummy = 7;
  return visaMatchRsrcExpr(kContext, expression.c_str(), name.c_str(), attr ? attr : &dummy);
}

struct MatchCase {
  const char *expression;
  const char *name;
  ViStatus expected;
};

void CheckAll(const MatchCase *cases, size_t n) {
  for (size_t i = 0; i < n; ++i)
    EXPECT_EQ(MatchName(cases[i].expression, cases[i].name), cases[i].expected)
        << "'" << cases[i].expression << "' against '" << cases[i].name << "'";
}

constexpr ViStatus kYes = VI_SUCCESS;
constexpr ViStatus kNo = VI_ERROR_RSRC_NFOUND;
constexpr ViStatus kBad = VI_ERROR_INV_EXPR;

TEST(MatchRsrcExpr, WholeNameIgnoringCase) {
  const MatchCase cases[] = {
      {"?*INSTR", "GPIB0::2::INSTR", kYes},
      {"?*INSTR", "gpib0::2::instr", kYes},
      {"?*INSTR", "GPIB0::2::INSTRX", kNo},
      {"?*INSTR", "ASRL1::SOCKET", kNo},
      {"GPIB[0-9]*::?*INSTR", "GPIB12::3::INSTR", kYes},
      {"GPIB[0-9]*::?*INSTR", "GPIB::3::INSTR", kYes},
      {"GPIB[^0]::?*INSTR", "GPIB1::3::INSTR", kYes},
      {"GPIB[^0]::?*INSTR", "GPIB0::3::INSTR", kNo},
      {"ASRL1+::INSTR", "ASRL11::INSTR", kYes},
      {"ASRL1+::INSTR", "ASRL12::INSTR", kNo},
      {"(GPIB|VXI)?*INSTR", "VXI0::1::INSTR", kYes},
      {"(GPIB|VXI)?*INSTR", "GPIB0::1::INSTR", kYes},
      {"(GPIB|VXI)?*INSTR", "ASRL1::INSTR", kNo},
      {"?*(SOCKET|INSTR)", "TCPIP0::host::5025::SOCKET", kYes},
      {"?*(SOCKET|INSTR)", "TCPIP0::host::inst0::INSTR", kYes},
      {"?*(SOCKET|INSTR)", "TCPIP0::host::inst0::INTFC", kNo},
      // the match must start at the first byte and end at the last
      {"GPIB0", "xGPIB0", kNo},
      {"GPIB", "GPIB0", kNo},
      // an empty name never matches
      {"?*", "", kNo},
      {"a*", "", kNo},
  };
  CheckAll(cases, std::size(cases));
}

TEST(MatchRsrcExpr, AttributePartAndWhiteSpace) {
  ViBoolean attr = 7;
  EXPECT_EQ(MatchName("?*INSTR{VI_ATTR_INTF_NUM==0}", "GPIB0::2::INSTR", &attr), kYes);
  EXPECT_EQ(attr, 1);
  EXPECT_EQ(MatchName("?*INSTR", "GPIB0::2::INSTR", &attr), kYes);
  EXPECT_EQ(attr, 0);
  // attrPresent is written also when the expression is refused.
  attr = 7;
  EXPECT_EQ(MatchName("{VI_ATTR_INTF_NUM==0}", "GPIB0::2::INSTR", &attr), kBad);
  EXPECT_EQ(attr, 1);
  attr = 7;
  EXPECT_EQ(MatchName(" ?*INSTR", "GPIB0::2::INSTR", &attr), kBad);
  EXPECT_EQ(attr, 0);

  const MatchCase cases[] = {
      {"?*INSTR   ", "GPIB0::2::INSTR", kYes},
      {"?*INSTR \t\r\n\v\f", "GPIB0::2::INSTR", kYes},
      {"?*INSTR {VI_ATTR_INTF_NUM==0}", "GPIB0::2::INSTR", kYes},
      {" ?*INSTR", "GPIB0::2::INSTR", kBad},
      {"?* INSTR", "GPIB0::2::INSTR", kBad},
      {"?*\tINSTR", "GPIB0::2::INSTR", kBad},
      {"", "GPIB0::2::INSTR", kBad},
      {"   ", "GPIB0::2::INSTR", kBad},
      {"  {x}", "GPIB0::2::INSTR", kBad},
      // only the part before the first "{" is matched, braces in it or not
      {"?*INSTR{", "GPIB0::2::INSTR", kYes},
      {"?*INSTR{}{}", "GPIB0::2::INSTR", kYes},
      // every engine fault is a malformed expression, also for an empty name
      {"?*INSTR)", "GPIB0::2::INSTR", kBad},
      {"[?*INSTR", "GPIB0::2::INSTR", kBad},
      {"*INSTR", "GPIB0::2::INSTR", kBad},
      {"GPIB\\", "GPIB", kBad},
      {"a)", "", kBad},
  };
  CheckAll(cases, std::size(cases));
}

TEST(MatchRsrcExpr, RemotePrefixesAreStripped) {
  const MatchCase cases[] = {
      {"visa://host/?*", "host/GPIB0::2::INSTR", kYes},
      {"VISA://host/?*INSTR", "host/GPIB0::2::INSTR", kYes},
      {"//host/?*", "host/GPIB0::2::INSTR", kYes},
      {"visa:/?*", "GPIB0::2::INSTR", kYes},
      {"/?*", "GPIB0::2::INSTR", kYes},
      // one prefix only: the second "/" of "visa://" is not stripped again
      {"visa:///?*", "/x", kYes},
      {"visa:///?*", "x", kNo},
      // the name is not stripped
      {"visa://host/?*", "visa://host/GPIB0::2::INSTR", kNo},
      {"visa:?*", "visa:x", kYes},
  };
  CheckAll(cases, std::size(cases));
}

TEST(MatchRsrcExpr, NestingLimit) {
  std::string nine = std::string(9, '(') + "GPIB" + std::string(9, ')') + "?*";
  std::string ten = std::string(10, '(') + "GPIB" + std::string(10, ')') + "?*";
  EXPECT_EQ(MatchName(nine, "GPIB0::1::INSTR"), kYes);
  EXPECT_EQ(MatchName(ten, "GPIB0::1::INSTR"), kBad);
  // Open groups count, not groups: nine after nine is fine.
  EXPECT_EQ(MatchName(nine + nine, "GPIBGPIB0"), kYes);
  // The outer group of top-level alternatives is not the user's and does
  // not count.
  EXPECT_EQ(MatchName(nine + "|ASRL?*", "ASRL1::INSTR"), kYes);
  EXPECT_EQ(MatchName("?*INSTR)", "GPIB0::1::INSTR"), kBad);
  EXPECT_EQ(MatchName(")(", "x"), kBad);
}

// The whole expression's alternatives take the entire text on either side.
TEST(MatchRsrcExpr, TopLevelAlternatives) {
  const MatchCase cases[] = {
      {"GPIB?*INSTR|VXI?*INSTR", "GPIB0::1::INSTR", kYes},
      {"GPIB?*INSTR|VXI?*INSTR", "VXI0::1::INSTR", kYes},
      {"GPIB?*INSTR|VXI?*INSTR", "ASRL1::INSTR", kNo},
      {"ASRL1::INSTR|ASRL2::INSTR|GPIB?*", "ASRL2::INSTR", kYes},
      {"ASRL1::INSTR|ASRL2::INSTR|GPIB?*", "GPIB0::5::INSTR", kYes},
      {"ASRL1::INSTR|ASRL2::INSTR|GPIB?*", "ASRL3::INSTR", kNo},
      {"A|B", "A", kYes},
      {"A|B", "b", kYes},
      {"A|B", "AB", kNo},
      {"(GPIB|VXI)0::?*|ASRL?*", "VXI0::1::INSTR", kYes},
      {"(GPIB|VXI)0::?*|ASRL?*", "ASRL1::INSTR", kYes},
      {"visa://host/GPIB?*|VXI?*", "host/GPIB0::1::INSTR", kYes},
      {"visa://host/GPIB?*|VXI?*", "VXI0::1::INSTR", kYes},
      // a `|` in a class or escaped is no alternative
      {"GPIB[0|]::?*", "GPIB|::1::INSTR", kYes},
      {"GPIB[0|]::?*", "GPIB0::1::INSTR", kYes},
      {"A\\|B", "A|B", kYes},
      {"A\\|B", "A", kNo},
      // an empty alternative stays malformed
      {"|GPIB?*", "GPIB0", kBad},
      {"GPIB?*|", "GPIB0", kBad},
  };
  CheckAll(cases, std::size(cases));
}

// Each thread keeps the last expression compiled; switching expressions,
// attribute parts, long expressions and failures must not leak one call's
// pattern into another.
TEST(MatchRsrcExpr, SwitchingExpressions) {
  const std::string many = "(" + std::string(60, 'a') + ")?*";  // many nodes
  const std::string wide = std::string(300, '?') + "*";          // longer than a name
  const std::string manyName = std::string(60, 'a') + "x", w250(250, 'w'), w301(301, 'w');
  // 300 `?` and a `*` need 301 bytes or more; 200 of them fit a 250-byte name.
  const std::string narrow = std::string(200, '?') + "*";
  const MatchCase cases[] = {
      {"GPIB?*", "GPIB0::1::INSTR", kYes},
      {"VXI?*", "GPIB0::1::INSTR", kNo},
      {"GPIB?*", "GPIB0::1::INSTR", kYes},
      {"GPIB?*{a}", "GPIB0::1::INSTR", kYes},
      {"GPIB?*{b}", "VXI0::1::INSTR", kNo},
      {"GPIB?*)", "GPIB0::1::INSTR", kBad},
      {"GPIB?*)", "GPIB0::1::INSTR", kBad},
      {"GPIB?*", "GPIB0::1::INSTR", kYes},
      {many.c_str(), manyName.c_str(), kYes},
      {many.c_str(), "ax", kNo},
      {"GPIB", "GPIB", kYes},
      {wide.c_str(), w250.c_str(), kNo},
      {narrow.c_str(), w250.c_str(), kYes},
      {wide.c_str(), w301.c_str(), VI_ERROR_INV_RSRC_NAME},
      {"GPIB", "gpib", kYes},
  };
  CheckAll(cases, std::size(cases));
}

TEST(MatchRsrcExpr, ThreadsMatchIndependently) {
  const MatchCase perThread[][2] = {
      {{"GPIB?*INSTR", "GPIB0::1::INSTR", kYes}, {"GPIB?*INSTR", "VXI0::1::INSTR", kNo}},
      {{"VXI?*INSTR", "VXI0::1::INSTR", kYes}, {"VXI?*INSTR", "GPIB0::1::INSTR", kNo}},
      {{"ASRL1+::INSTR", "ASRL11::INSTR", kYes}, {"ASRL1+::INSTR", "ASRL12::INSTR", kNo}},
      {{"(GPIB|VXI)?*", "VXI0::1::INSTR", kYes}, {"(GPIB|VXI)?*", "ASRL1::INSTR", kNo}},
  };
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (const auto &cases : perThread) {
    threads.emplace_back([&cases, &wrong] {
      for (int round = 0; round < 2000; ++round)
        for (const MatchCase &c : cases)
          if (MatchName(c.expression, c.name) != c.expected) ++wrong;
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A thread that has ended leaves its compiled expression to the next thread
// that needs one: that thread must match its own expression, never the one
// it took over, also when the two differ only after a common start.
TEST(MatchRsrcExpr, EndedThreadsHandOverTheirExpression) {
  const MatchCase sequence[] = {
      {"GPIB?*INSTR", "GPIB0::1::INSTR", kYes},
      {"GPIB?*INSTR{x}", "GPIB0::1::SOCKET", kNo},
      {"GPIB?*INSTRX", "GPIB0::1::INSTR", kNo},
      {"GPIB?*INSTR)", "GPIB0::1::INSTR", kBad},
      {"GPIB?*INSTR", "GPIB0::1::INSTR", kYes},
      {"(A|B|C|D|E|F|G|H)::INSTR", "H::INSTR", kYes},
  };
  int wrong = 0;
  for (int round = 0; round < 3; ++round)
    for (const MatchCase &c : sequence) {
      std::thread t([&c, &wrong] {
        if (MatchName(c.expression, c.name) != c.expected) ++wrong;
        if (MatchName(c.expression, c.name) != c.expected) ++wrong;
      });
      t.join();
    }
  EXPECT_EQ(wrong, 0);
}

TEST(MatchRsrcExpr, ArgumentChecks) {
  ViBoolean attr = 7;
  EXPECT_EQ(visaMatchRsrcExpr(0, "?*", "x", &attr), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(visaMatchRsrcExpr(0, nullptr, "x", &attr), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(visaMatchRsrcExpr(kContext, nullptr, "x", &attr), VI_ERROR_USER_BUF);
  EXPECT_EQ(visaMatchRsrcExpr(kContext, "?*", nullptr, &attr), VI_ERROR_USER_BUF);
  EXPECT_EQ(visaMatchRsrcExpr(kContext, "?*", "x", nullptr), VI_ERROR_USER_BUF);
  EXPECT_EQ(attr, 7);
  std::string longest(255, 'a'), tooLong(256, 'a');
  EXPECT_EQ(visaMatchRsrcExpr(kContext, "a*{x}", tooLong.c_str(), &attr), VI_ERROR_INV_RSRC_NAME);
  EXPECT_EQ(attr, 7);
  EXPECT_EQ(visaMatchRsrcExpr(kContext, "a*{x}", longest.c_str(), &attr), VI_SUCCESS);
  EXPECT_EQ(attr, 1);
}

// Nested repetitions against long names that almost match: each search
// ends with its result or, past the engine's work limit, refused as too
// complex (never a hang).
TEST(MatchRsrcExpr, PathologicalExpressions) {
  const std::string almost = std::string(100, 'a') + "!", longAlmost = std::string(250, 'a') + "!";
  const struct {
    std::string expression;
    std::string name;
    ViStatus expected;
  } cases[] = {
      {"((a*)*)*", std::string(250, 'a'), kYes},
      {"((a)*)*", std::string(250, 'a'), kYes},
      {"(a*)*b", longAlmost, kNo},
      {"((a|a)*)*", almost, kNo},
      {"(((a*)*)*)*?", almost, kYes},
      {"(a*a*)*!", almost, kYes},
      // in a huge expression too: the memory of inner results still comes
      // soon enough to keep the nested repetitions within the work limit
      {"(((a*)*)*)*?|" + std::string(70000, 'z'), almost, kYes},
      // a choice of single letters is answered directly, without the
      // work that stops the general search
      {"((a|a)*)*", longAlmost, kNo},
      // past the work limit: refused as too complex
      {"((a|(a))*)*", longAlmost, kBad},
      {"((a|a)*a*)*", longAlmost, kBad},
      {"[^b]" + std::string(2000, '*'), almost, kBad},
  };
  // Without the bound on the engine's work these would not end in any
  // reasonable time (the test's time-out catches that); their cost is
  // measured by the benchmarks, not here.
  for (const auto &c : cases)
    EXPECT_EQ(MatchName(c.expression, c.name), c.expected) << c.expression.substr(0, 40) << " " << c.name.size();
}

// Expressions of many thousand repetitions or alternatives are malformed,
// not a crash of the caller's thread.
TEST(MatchRsrcExpr, DeepExpressionsAreRefused) {
  auto times = [](const std::string &unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  EXPECT_EQ(MatchName("?*INSTR" + std::string(100000, '*'), "GPIB0::1::INSTR"), kBad);
  EXPECT_EQ(MatchName(times("?*", 50000) + "INSTR", "GPIB0::1::INSTR"), kBad);
  EXPECT_EQ(MatchName(times("GPIB|", 50000) + "INSTR", "INSTR"), kBad);
  EXPECT_EQ(MatchName(times("?*", 100) + "INSTR", "GPIB0::1::INSTR"), kYes);
}

TEST(BracketAlternatives, Rewrites) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"(GPIB|VXI)?*INSTR", "((GPIB)|(VXI))?*INSTR"},
      {"(ab|cd|ef)", "((ab)|(cd)|(ef))"},
      {"?*(SOCKET|INSTR)", "?*((SOCKET)|(INSTR))"},
      {"A|B", "((A)|(B))"},
      {"GPIB?*INSTR|VXI?*INSTR", "((GPIB?*INSTR)|(VXI?*INSTR))"},
      {"a(b|c)d|e", "((a((b)|(c))d)|(e))"},
      {"(a(b|c)|d)", "((a((b)|(c)))|(d))"},
      {"(ab)(cd)", "(ab)(cd)"},
      {"?*INSTR", "?*INSTR"},
      // outside all groups a class or an escape keeps its `|` ...
      {"[a|b]", "[a|b]"},
      {"\\|x", "\\|x"},
      {"[\\]|]", "[\\]|]"},
      // ... inside a group it is structure, as it always was
      {"([a|b])", "(([a)|(b]))"},
      // an unclosed group is left to the engine to refuse
      {"(a|b", "((a)|(b"},
  };
  for (const auto &c : cases) {
    char buf[128] = {};
    size_t length = strlen(c.in);
    memcpy(buf, c.in, length);
    ASSERT_TRUE(BracketAlternatives(buf, &length)) << c.in;
    EXPECT_STREQ(buf, c.out) << c.in;
    EXPECT_EQ(length, strlen(c.out)) << c.in;
    EXPECT_LE(length + 1, 3 * strlen(c.in) + 5) << c.in;
  }
  for (const char *bad : {")", "a)b", "((((((((((a))))))))))", "(a))"}) {
    char buf[128] = {};
    size_t length = strlen(bad);
    memcpy(buf, bad, length);
    EXPECT_FALSE(BracketAlternatives(buf, &length)) << bad;
  }
}

// Millions of alternatives are rewritten in time linear in their number
// (rewriting in place, by moving the rest of the text at every `|`, took
// hours here); top-level ones as well as those of a group.
TEST(BracketAlternatives, ManyAlternativesInLinearTime) {
  const size_t bars = 8000000;
  for (bool grouped : {true, false}) {
    std::string in = grouped ? "(a" : "a";
    for (size_t i = 0; i < bars; ++i) in += "|a";
    if (grouped) in += ")";
    std::vector<char> buf(3 * in.size() + 5);
    memcpy(buf.data(), in.data(), in.size() + 1);
    size_t length = in.size();
    ASSERT_TRUE(BracketAlternatives(buf.data(), &length));
    ASSERT_EQ(length, 4 * bars + 5);
    EXPECT_EQ(std::string(buf.data(), 9), "((a)|(a)|");
    EXPECT_EQ(std::string(buf.data() + length - 9), "|(a)|(a))");
  }
}

// The working buffer suffices for the densest alternatives.
TEST(BracketAlternatives, RoomIsEnough) {
  for (const char *in : {"a|b", "a|b|c|d|e|f", "(a|b)", "((((((((a|b|c))))))))|d", "(|||)", "||||"}) {
    char *pattern, *buffer;
    bool ok = PreparePattern(in, nullptr, 0, &pattern, &buffer);
    (void)ok;
    visaFree(buffer);  // ASan checks the writes
  }
}

TEST(PreparePattern, StripsOnePrefix) {
  const struct {
    const char *in, *out;
  } cases[] = {
      {"visa://host/?*", "host/?*"}, {"VISA:/?*", "?*"},       {"//host/?*", "host/?*"},
      {"/?*", "?*"},                 {"visa:?*", "visa:?*"},   {"?*INSTR  {x}", "?*INSTR"},
      {"Visa:///x", "/x"},           {"visa://a|b", "((a)|(b))"},
  };
  for (const auto &c : cases) {
    char *pattern, *buffer;
    ASSERT_TRUE(PreparePattern(c.in, nullptr, 0, &pattern, &buffer)) << c.in;
    EXPECT_STREQ(pattern, c.out) << c.in;
    visaFree(buffer);
    char local[64];
    ASSERT_TRUE(PreparePattern(c.in, local, sizeof local, &pattern, &buffer)) << c.in;
    EXPECT_EQ(buffer, nullptr);
    EXPECT_STREQ(pattern, c.out) << c.in;
  }
}

TEST(IsRsrcExprRemote, Splits) {
  const struct {
    const char *expression;
    ViBoolean remote;
    const char *host;
    size_t restOffset;
  } cases[] = {
      {"visa://host/GPIB?*", 1, "host", 12},
      {"VISA://h/", 1, "h", 9},
      {"//host/GPIB?*", 1, "host", 7},
      {"//host", 0, "", 2},
      {"visa://host", 0, "", 7},
      {"visa:/host/GPIB", 0, "", 0},
      {"/host/GPIB", 0, "", 0},
      {"GPIB?*", 0, "", 0},
      {"visa:///x", 1, "", 8},
  };
  for (const auto &c : cases) {
    char host[64];
    strcpy(host, "stale");
    ViConstString rest = nullptr;
    EXPECT_EQ(visaIsRsrcExprRemote(c.expression, host, &rest), c.remote) << c.expression;
    EXPECT_STREQ(host, c.host) << c.expression;
    EXPECT_EQ(rest, c.expression + c.restOffset) << c.expression;
    // Both outputs are optional.
    EXPECT_EQ(visaIsRsrcExprRemote(c.expression, nullptr, nullptr), c.remote) << c.expression;
  }
}

// A find list object as the VISA core library makes it (the library
// attached); whoever destroys it releases the arrays.
class FindList : public kxvisa::test::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    list_ = static_cast<kxvisaFindList *>(
        kxvisaCreateObject(KXVISA_KIND_FIND_LIST, sizeof(kxvisaFindList) + 32, &handle_));
    ASSERT_NE(list_, nullptr);
    ASSERT_EQ(kxvisaValidateFindList(handle_), list_);
  }
  void TearDown() override {
    if (list_) {
      visaFree(list_->rsrcNames);
      visaFree(list_->tags);
      EXPECT_EQ(kxvisaFreeObject(KXVISA_KIND_FIND_LIST, list_, handle_), VI_SUCCESS);
    }
    LibraryTest::TearDown();
  }
  kxvisaFindList *list_ = nullptr;
  ViObject handle_ = 0;
};

TEST_F(FindList, GrowsBySixteenSlots) {
  for (int i = 0; i < 16; ++i) {
    std::string name = "GPIB0::" + std::to_string(i) + "::INSTR";
    ASSERT_EQ(visaRsrcFound(list_, name.c_str(), 0), VI_SUCCESS);
  }
  EXPECT_EQ(list_->rsrcCount, 16u);
  EXPECT_EQ(list_->rsrcCapacity, 16u);
  ASSERT_EQ(visaRsrcFound(list_, "GPIB0::16::INSTR", 0), VI_SUCCESS);
  EXPECT_EQ(list_->rsrcCount, 17u);
  EXPECT_EQ(list_->rsrcCapacity, 32u);
  for (ViUInt32 i = 0; i < 17; ++i)
    EXPECT_STREQ(list_->rsrcNames[i], ("GPIB0::" + std::to_string(i) + "::INSTR").c_str());
  EXPECT_EQ(list_->tagCount, 0);
  EXPECT_EQ(list_->tags, nullptr);
}

TEST_F(FindList, RefusesDuplicatesInAnyCase) {
  ASSERT_EQ(visaRsrcFound(list_, "GPIB0::2::INSTR", 0), VI_SUCCESS);
  EXPECT_EQ(visaRsrcFound(list_, "gpib0::2::instr", 5), VI_ERROR_INV_SETUP);
  EXPECT_EQ(list_->rsrcCount, 1u);
  EXPECT_EQ(list_->tagCount, 0);  // the refused name's tag is not recorded
  EXPECT_EQ(visaRsrcFound(list_, "GPIB0::2::INSTR0", 0), VI_SUCCESS);
}

TEST_F(FindList, RemoteNamesGetThePrefix) {
  list_->remoteNames = 1;
  ASSERT_EQ(visaRsrcFound(list_, "/host/GPIB0::2::INSTR", 0), VI_SUCCESS);
  ASSERT_EQ(visaRsrcFound(list_, "visa://h/x", 0), VI_SUCCESS);
  ASSERT_EQ(visaRsrcFound(list_, "VISA:/y", 0), VI_SUCCESS);
  EXPECT_STREQ(list_->rsrcNames[0], "visa://host/GPIB0::2::INSTR");
  EXPECT_STREQ(list_->rsrcNames[1], "visa://h/x");
  EXPECT_STREQ(list_->rsrcNames[2], "VISA:/y");
  // The stored form is what is compared.
  EXPECT_EQ(visaRsrcFound(list_, "visa:/" "/host/gpib0::2::instr", 0), VI_ERROR_INV_SETUP);
  EXPECT_EQ(visaRsrcFound(list_, "/h/x", 0), VI_ERROR_INV_SETUP);
  // The prefix must fit too: 250 bytes alone fit, with it they do not.
  std::string name(250, 'n');
  EXPECT_EQ(visaRsrcFound(list_, name.c_str(), 0), VI_ERROR_INV_RSRC_NAME);
  list_->remoteNames = 0;
  EXPECT_EQ(visaRsrcFound(list_, name.c_str(), 0), VI_SUCCESS);
  EXPECT_EQ(list_->rsrcCount, 4u);
}

TEST_F(FindList, TagsRecordedOnceInOrder) {
  const struct {
    const char *name;
    ViUInt32 tag;
  } adds[] = {{"A", 7}, {"B", 0}, {"C", 3}, {"D", 7}, {"E", 3}, {"F", 9}};
  for (const auto &a : adds) ASSERT_EQ(visaRsrcFound(list_, a.name, a.tag), VI_SUCCESS) << a.name;
  ASSERT_EQ(list_->tagCount, 3);
  EXPECT_EQ(list_->tags[0], 7u);
  EXPECT_EQ(list_->tags[1], 3u);
  EXPECT_EQ(list_->tags[2], 9u);
  EXPECT_EQ(list_->rsrcCount, 6u);
}

TEST_F(FindList, ArgumentChecks) {
  std::string longest(255, 'x'), tooLong(256, 'x');
  EXPECT_EQ(visaRsrcFound(nullptr, "A", 0), VI_ERROR_USER_BUF);
  EXPECT_EQ(visaRsrcFound(list_, nullptr, 0), VI_ERROR_USER_BUF);
  EXPECT_EQ(visaRsrcFound(list_, tooLong.c_str(), 0), VI_ERROR_INV_RSRC_NAME);
  EXPECT_EQ(list_->rsrcCapacity, 0u);
  EXPECT_EQ(visaRsrcFound(list_, longest.c_str(), 0), VI_SUCCESS);
  EXPECT_STREQ(list_->rsrcNames[0], longest.c_str());
}

}  // namespace
