// SPDX-License-Identifier: MIT
// The attribute expression evaluator over a fixed list of values: scanner
// corner cases, precedence and evaluation order, type errors and syntax
// errors, one table each.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "match/attr_expr.h"

namespace {

using kxvisa::attr::AttrValue;
using kxvisa::attr::AttrValueList;
using kxvisa::attr::EvalAttrExpr;

AttrValue Number(const char *name, uint32_t value, uint32_t flags) {
  AttrValue v{};
  snprintf(v.name, sizeof v.name, "%s", name);
  v.value.number = value;
  v.flags = flags;
  return v;
}

AttrValue String(const char *name, const char *value) {
  AttrValue v{};
  snprintf(v.name, sizeof v.name, "%s", name);
  v.value.string = value;
  v.flags = kxvisa::attr::kAttrString;
  return v;
}

class AttrExpr : public ::testing::Test {
 protected:
  AttrExpr() {
    using namespace kxvisa::attr;
    values_ = {
        Number("VI_ATTR_INTF_NUM", 0, kAttrUnsigned),
        String("VI_ATTR_RSRC_MANF_NAME", "Maker1"),
        Number("S", uint32_t(-5), kAttrSigned),
        Number("U", 0xFFFFFFFFu, kAttrUnsigned),
        Number("MIN", 0x80000000u, kAttrSigned),
        Number("MAX", 0x7FFFFFFFu, kAttrSigned),
        String("E", ""),
        String("B", "a\\"),
        Number("DUP", 1, kAttrSigned),
        Number("dup", 2, kAttrSigned),  // never found: the first match wins
    };
    list_ = {int32_t(values_.size()), values_.data()};
  }
  int32_t Eval(const std::string &e) { return EvalAttrExpr(e.c_str(), list_); }

  struct Case {
    const char *expr;
    int32_t result;
  };
  void Check(const std::vector<Case> &cases) {
    for (const Case &c : cases) EXPECT_EQ(Eval(c.expr), c.result) << c.expr;
  }

  std::vector<AttrValue> values_;
  AttrValueList list_{};
};

TEST_F(AttrExpr, ComparesNumbersAndStrings) {
  Check({
      {"?*INSTR{VI_ATTR_INTF_NUM==0}", 1},
      {"{vi_attr_intf_num==0}", 1},  // names ignore case
      {"{VI_ATTR_INTF_NUM!=0}", 0},
      {"{VI_ATTR_INTF_NUM>=-1}", 0},  // unsigned: -1 is 0xFFFFFFFF
      {"{VI_ATTR_INTF_NUM<-1}", 1},
      {"{S<0}", 1},  // signed
      {"{S>=-5}", 1},
      {"{S>-5}", 0},
      {"{S<=-6}", 0},
      {"{S==0xFFFFFFFB}", 0},  // saturates at 0x7FFFFFFF
      {"{S==-5}", 1},
      {"{U==-1}", 1},  // equality compares the 32 bits
      {"{U==0xFFFFFFFF}", 0},
      {"{MAX==0xFFFFFFFF}", 1},
      {"{MAX==99999999999}", 1},
      {"{MIN==-99999999999}", 1},
      {"{MIN==-2147483648}", 1},
      {"{VI_ATTR_RSRC_MANF_NAME==\"Maker1\"}", 1},
      {"{VI_ATTR_RSRC_MANF_NAME==\"maker1\"}", 0},  // strings keep case
      {"{VI_ATTR_RSRC_MANF_NAME!=\"maker1\"}", 1},
      {"{VI_ATTR_RSRC_MANF_NAME==\"Maker*\"}", 0},  // no wildcards
      {"{VI_ATTR_RSRC_MANF_NAME==\"Maker\"}", 0},
      {"{VI_ATTR_OTHER!=5}", 0},  // not in the list: false for every operator
      {"{VI_ATTR_OTHER==5}", 0},
      {"{VI_ATTR_OTHER!=\"x\"}", 0},
      {"{!VI_ATTR_OTHER==5}", 1},
      {"{DUP==1}", 1},
      {"{dup==2}", 0},
  });
}

TEST_F(AttrExpr, ScansTheCornerCases) {
  Check({
      {"{VI_ATTR_INTF_NUM==08}", 1},  // octal stops at 8
      {"{VI_ATTR_INTF_NUM==00}", 1},
      {"{S==-05}", 1},
      {"{MAX==017777777777}", 1},
      {"{MAX==0x7fffFFFF}", 1},
      {"{MAX==0X7FFFFFFF}", 1},
      {"{VI_ATTR_INTF_NUM==-0x10}", -1},  // the number -0, then the name x10
      {"{VI_ATTR_INTF_NUM==-0}", 1},
      {"{VI_ATTR_INTF_NUM==0x}", -1},  // 0, then the name x
      {"{VI_ATTR_INTF_NUM==0x0}", 1},
      {"{S==- 5}", -1},
      {"{S==5x}", -1},
      {"{\tVI_ATTR_INTF_NUM\t==  0 }", 1},
      {"{VI_ATTR_INTF_NUM==0\r}", -1},
      {"{VI_ATTR_INTF_NUM==0\n}", -1},  // a line feed ends the line early
      {"{VI_ATTR_INTF_NUM = 0}", -1},
      {"{VI_ATTR_INTF_NUM==0 & S==-5}", -1},
      {"{VI_ATTR_INTF_NUM==0 | S==-5}", -1},
      {"{_X==0}", -1},
      {"{1X==0}", -1},
      // Two strings on a line: the first STRING ends at the first closing
      // quote.
      {"{VI_ATTR_RSRC_MANF_NAME==\"Maker1\" || VI_ATTR_RSRC_MANF_NAME==\"x\"}", 1},
      {"{VI_ATTR_RSRC_MANF_NAME==\"x\" || VI_ATTR_RSRC_MANF_NAME==\"Maker1\"}", 1},
      // Adjacent quotes are an empty string only if another quote follows.
      {"{E==\"\" || E==\"x\"}", 1},
      {"{E==\"\" || E==0}", -1},  // type error: the empty string was a STRING
      {"{E==\"\"}", -1},
      {"{E==\"\"\"}", -1},  // the empty string, then a lone quote
      {"{VI_ATTR_RSRC_MANF_NAME==\"Maker1}", -1},  // no closing quote
      {"{B==\"a\\\"}", 1},  // a backslash is an ordinary byte
      {"{B==\"a\\\" || B==\"\\\"\"}", -1},  // no escapes: a stray quote remains
      {"{VI_ATTR_INTF_NUM\x80==0\xff}", 1},  // bytes above 127 are skipped
      {"{VI_ATTR_RSRC_MANF_NAME==\"Mak\x80" "er1\"}", -1},  // ... and break a quoted text
      {"{VI_ATTR_RSRC_MANF_NAME==\"Maker1\" && S==-5 || \"\x80\"}", -1},
  });
}

TEST_F(AttrExpr, BindsAndTighterThanOrAndEvaluatesEveryComparison) {
  Check({
      {"{VI_ATTR_INTF_NUM==0x0 || VI_ATTR_INTF_NUM==1 && VI_ATTR_INTF_NUM==2}", 1},
      {"{(VI_ATTR_INTF_NUM==0x0 || VI_ATTR_INTF_NUM==1) && VI_ATTR_INTF_NUM==2}", 0},
      {"{S==1 && S==2 || S==-5}", 1},
      {"{S==-5 || S==1 && S==2 || S==3}", 1},
      {"{S==1 || S==2 || S==3}", 0},
      {"{S==-5 && S<0 && S!=1}", 1},
      {"{S==-5 && S<0 && S==1}", 0},
      {"{!VI_ATTR_INTF_NUM==1}", 1},
      {"{!!VI_ATTR_INTF_NUM==0}", 1},
      {"{!!!VI_ATTR_INTF_NUM==0}", 0},
      {"{!S==1 && S==1}", 0},  // ! takes only the comparison
      {"{!(S==1 && S==1)}", 1},
      {"{!(S==1) || !(S==-5)}", 1},
      {"{((((S==-5))))}", 1},
      {"{(S==1 || (S==2 || (S==-5))) && !(S==3)}", 1},
      // No short-circuit: a type error on the far side of a decided
      // operator still makes the whole expression malformed.
      {"{S==-5 || S==\"x\"}", -1},
      {"{S==1 && S==\"x\"}", -1},
      {"{!(S==\"x\")}", -1},
  });
}

TEST_F(AttrExpr, RefusesMismatchedTypes) {
  Check({
      {"{VI_ATTR_INTF_NUM==\"0\"}", -1},
      {"{VI_ATTR_INTF_NUM!=\"0\"}", -1},
      // A string attribute holds an address, which is no number.
      {"{VI_ATTR_RSRC_MANF_NAME==0}", -1},
      {"{VI_ATTR_RSRC_MANF_NAME>0}", -1},
      {"{VI_ATTR_OTHER==\"x\"}", 0},  // an unknown name is no error
  });
}

TEST_F(AttrExpr, RefusesSyntaxErrors) {
  Check({
      {"", -1},
      {"?*INSTR", -1},
      {"?*INSTR{VI_ATTR_INTF_NUM==0", -1},
      {"?*INSTR{VI_ATTR_INTF_NUM==0} ", -1},
      {"}", -1},
      {"{}", -1},
      {"{ }", -1},
      {"{VI_ATTR_INTF_NUM<\"x\"}", -1},
      {"{0==VI_ATTR_INTF_NUM}", -1},
      {"{VI_ATTR_INTF_NUM==S}", -1},
      {"{VI_ATTR_INTF_NUM}", -1},
      {"{VI_ATTR_INTF_NUM==}", -1},
      {"{==0}", -1},
      {"{VI_ATTR_INTF_NUM 0}", -1},
      {"{VI_ATTR_INTF_NUM==0 VI_ATTR_INTF_NUM==0}", -1},
      {"{VI_ATTR_INTF_NUM==0 ||}", -1},
      {"{&& VI_ATTR_INTF_NUM==0}", -1},
      {"{VI_ATTR_INTF_NUM==0 && || S==1}", -1},
      {"{(VI_ATTR_INTF_NUM==0}", -1},
      {"{VI_ATTR_INTF_NUM==0)}", -1},
      {"{()}", -1},
      {"{!}", -1},
      {"{VI_ATTR_INTF_NUM!}", -1},
      {"{VI_ATTR_INTF_NUM==0}}", -1},
      {"{VI_ATTR_INTF_NUM==0{}", -1},
      {"{{VI_ATTR_INTF_NUM==0}", -1},
      {"{VI_ATTR_INTF_NUM==0}x{S==1}", -1},
      {"{VI_ATTR_INTF_NUM==\"0\"", -1},
  });
}

TEST_F(AttrExpr, MatchesNamesUpToTheLongestEntryName) {
  std::string longName(255, 'N');
  values_.push_back(Number(longName.c_str(), 7, kxvisa::attr::kAttrSigned));
  list_ = {int32_t(values_.size()), values_.data()};
  EXPECT_EQ(Eval("{" + longName + "==7}"), 1);
  EXPECT_EQ(Eval("{" + longName + "N!=7}"), 0);  // 256 bytes: no entry
}

TEST_F(AttrExpr, NestsWithoutLimitOtherThanMemory) {
  const size_t depth = 200000;
  EXPECT_EQ(Eval("{" + std::string(depth, '(') + "S==-5" + std::string(depth, ')') + "}"), 1);
  EXPECT_EQ(Eval("{" + std::string(depth, '!') + "S==-5}"), 1);
  EXPECT_EQ(Eval("{" + std::string(depth, '(') + "S==-5" + std::string(depth - 1, ')') + "}"), -1);
}

TEST(AttrExprList, TakesAnEmptyList) {
  AttrValueList empty{0, nullptr};
  EXPECT_EQ(EvalAttrExpr("{VI_ATTR_INTF_NUM==0}", empty), 0);
  EXPECT_EQ(EvalAttrExpr("{!VI_ATTR_INTF_NUM==0}", empty), 1);
  EXPECT_EQ(EvalAttrExpr("{VI_ATTR_INTF_NUM==}", empty), -1);
  EXPECT_EQ(EvalAttrExpr(nullptr, empty), -1);
}

// The skipped bytes go to standard output unless redirected.
TEST(AttrExprOutput, EchoesSkippedBytes) {
  AttrValueList empty{0, nullptr};
  testing::internal::CaptureStdout();
  EXPECT_EQ(EvalAttrExpr("{\xc3\xa9X==0}", empty), 0);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\xc3\xa9");

  std::FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  kxvisa::attr::SetSkippedByteStream(f);
  EXPECT_EQ(EvalAttrExpr("{X\x80==0 || \xff" "X==1}", empty), 0);
  // Scanning stops at a syntax error: the byte after it is never read.
  EXPECT_EQ(EvalAttrExpr("{X==\"\x81\"\x82}", empty), -1);
  kxvisa::attr::SetSkippedByteStream(nullptr);
  rewind(f);
  char buf[8] = {};
  EXPECT_EQ(fread(buf, 1, sizeof buf, f), 2u);
  EXPECT_EQ(std::string(buf), "\x80\xff");
  fclose(f);
}

}  // namespace
