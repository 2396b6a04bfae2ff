// SPDX-License-Identifier: MIT
// Opening, gathering and closing a candidate through the core library's
// callbacks, below the list lock: a fake core whose callbacks count their
// calls and serve attribute values from a table.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "match/attr_match.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KXVISA_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KXVISA_TEST_SANITIZED 1
#endif

namespace {

#ifdef KXVISA_TEST_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct LookupEntry {
  ViStatus status;
  ViBoolean known;
  ViUInt16 type;
  ViAttr id;
};

// The fake core's state. Callbacks are plain C functions, so it is global.
struct FakeCore {
  int opens = 0, gets = 0, closes = 0, lookups = 0;
  ViStatus openStatus = VI_SUCCESS;
  ViSession openHandle = 0x5150;  // what open stores
  bool storeOnFailure = false;    // a failing open stores it too
  ViSession openSession = 0;      // what open was given
  std::string openName;
  ViUInt32 openMode = 99, openTimeout = 99;
  std::vector<ViSession> handlesSeen;  // by getAttribute, close and lookup
  std::vector<std::string> lookedUp;
  ViAddr lookupContext = nullptr;
  std::map<ViAttr, std::vector<unsigned char>> values;  // missing: getAttribute fails
  std::map<std::string, LookupEntry> lookupTable;
};
FakeCore g_core;

ViStatus Open(ViSession session, ViConstString name, ViUInt32 mode, ViUInt32 timeout, ViSession *handle) {
  ++g_core.opens;
  g_core.openSession = session;
  g_core.openName = name;
  g_core.openMode = mode;
  g_core.openTimeout = timeout;
  if (g_core.openStatus >= 0 || g_core.storeOnFailure) *handle = g_core.openHandle;
  return g_core.openStatus;
}

ViStatus GetAttribute(ViSession vi, ViAttr attr, void *value) {
  ++g_core.gets;
  g_core.handlesSeen.push_back(vi);
  auto it = g_core.values.find(attr);
  if (it == g_core.values.end()) return VI_ERROR_NSUP_OPER;
  std::memcpy(value, it->second.data(), it->second.size());
  return VI_SUCCESS;
}

ViStatus Close(ViSession vi) {
  ++g_core.closes;
  g_core.handlesSeen.push_back(vi);
  return VI_ERROR_CLOSING_FAILED;  // ignored
}

ViStatus Lookup(ViSession vi, ViConstString name, ViBoolean *known, ViUInt16 *type, ViAttr *id, ViAddr context) {
  ++g_core.lookups;
  g_core.handlesSeen.push_back(vi);
  g_core.lookedUp.push_back(name);
  g_core.lookupContext = context;
  auto it = g_core.lookupTable.find(name);
  if (it == g_core.lookupTable.end()) {
    *known = VI_FALSE;
    return VI_SUCCESS;
  }
  *known = it->second.known;
  *type = it->second.type;
  *id = it->second.id;
  return it->second.status;
}

template <typename T>
std::vector<unsigned char> Bytes(T v) {
  std::vector<unsigned char> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}
std::vector<unsigned char> Text(const std::string &s) { return std::vector<unsigned char>(s.c_str(), s.c_str() + s.size() + 1); }

constexpr ViAttr kIntfNum = 0x3FFF0176u;
constexpr ViAttr kManfName = 0xBFFF0174u;
constexpr ViAttr kRsrcName = 0xBFFF0002u;

class AttrCandidate : public ::testing::Test {
 protected:
  void SetUp() override {
    g_core = FakeCore{};
    g_core.values[kIntfNum] = Bytes(ViUInt16(0));
    g_core.values[kManfName] = Text("Maker1");
    g_core.values[kRsrcName] = Text("GPIB0::1::INSTR");
    // Names the fake core's lookup knows, one per type code.
    struct {
      const char *name;
      ViUInt16 type;
      ViAttr id;
      std::vector<unsigned char> value;
    } custom[] = {
        {"VI_ATTR_S8", 1, 0x100, Bytes(ViInt8(-1))},        {"VI_ATTR_U8", 2, 0x101, Bytes(ViUInt8(0xFF))},
        {"VI_ATTR_S16", 3, 0x102, Bytes(ViInt16(-32768))},  {"VI_ATTR_U16", 4, 0x103, Bytes(ViUInt16(0xFFFF))},
        {"VI_ATTR_S32", 5, 0x104, Bytes(ViInt32(-5))},      {"VI_ATTR_U32", 6, 0x105, Bytes(ViUInt32(0xFFFFFFFF))},
        {"VI_ATTR_STR", 11, 0x106, Text("x y")},            {"VI_ATTR_ODD_TYPE", 7, 0x107, Bytes(ViUInt32(1))},
        {"VI_ATTR_UNREADABLE", 6, 0x108, {}},
    };
    for (auto &c : custom) {
      g_core.lookupTable[c.name] = {VI_SUCCESS, VI_TRUE, c.type, c.id};
      if (!c.value.empty()) g_core.values[c.id] = c.value;
    }
    g_core.lookupTable["VI_ATTR_REFUSED"] = {VI_ERROR_NSUP_OPER, VI_TRUE, 6, 0x105};
    g_core.lookupTable["VI_ATTR_NOT_KNOWN"] = {VI_SUCCESS, VI_FALSE, 6, 0x105};
  }

  ViStatus Match(const std::string &expr, kxvisaAttrLookup lookup = Lookup) {
    return kxvisa::attr::MatchCandidate(callbacks_, 0x1234, expr.c_str(), "GPIB0::1::INSTR", lookup,
                                        reinterpret_cast<ViAddr>(0x77));
  }

  kxvisa::attr::LibraryCallbacks callbacks_{Open, GetAttribute, nullptr, Close};
};

TEST_F(AttrCandidate, OpensReadsAndClosesOnce) {
  EXPECT_EQ(Match("?*INSTR{VI_ATTR_INTF_NUM==0}"), VI_SUCCESS);
  EXPECT_EQ(g_core.opens, 1);
  EXPECT_EQ(g_core.gets, 1);
  EXPECT_EQ(g_core.closes, 1);
  EXPECT_EQ(g_core.lookups, 0);
  EXPECT_EQ(g_core.openSession, ViSession(0x1234));
  EXPECT_EQ(g_core.openName, "GPIB0::1::INSTR");
  EXPECT_EQ(g_core.openMode, 0u);
  EXPECT_EQ(g_core.openTimeout, 0u);
  EXPECT_EQ(g_core.handlesSeen, (std::vector<ViSession>{0x5150, 0x5150}));

  g_core.values[kIntfNum] = Bytes(ViUInt16(1));
  EXPECT_EQ(Match("?*INSTR{VI_ATTR_INTF_NUM==0}"), VI_ERROR_RSRC_NFOUND);
  EXPECT_EQ(g_core.opens, 2);
  EXPECT_EQ(g_core.closes, 2);
}

TEST_F(AttrCandidate, GathersTheNamesItCanResolveAndRead) {
  struct Case {
    const char *expr;
    ViStatus status;
    int gets, lookups;
  };
  const Case cases[] = {
      // The search for names keeps case; the built-in table does not.
      {"{vi_attr_intf_num==0}", VI_ERROR_RSRC_NFOUND, 0, 0},
      {"{VI_ATTR_intf_NUM==0}", VI_SUCCESS, 1, 0},
      {"{}", VI_ERROR_RSRC_NFOUND, 0, 0},
      {"{VI_ATTR_INTF_NUM==0 || VI_ATTR_X==1}", VI_SUCCESS, 1, 1},
      {"{VI_ATTR_X==1}", VI_ERROR_RSRC_NFOUND, 0, 1},
      {"{VI_ATTR_INTF_NUM==\"0\"}", VI_ERROR_INV_EXPR, 1, 0},
      {"{VI_ATTR_INTF_NUM==}", VI_ERROR_INV_EXPR, 1, 0},
      {"{VI_ATTR_RSRC_MANF_NAME==\"Maker1\" && VI_ATTR_RSRC_NAME!=\"x\"}", VI_SUCCESS, 2, 0},
      {"{VI_ATTR_RSRC_MANF_NAME==\"maker1\"}", VI_ERROR_RSRC_NFOUND, 1, 0},
      {"{VI_ATTR_RSRC_MANF_NAME==\"Maker?\"}", VI_ERROR_RSRC_NFOUND, 1, 0},
      // Every type code, widened by its signedness.
      {"{VI_ATTR_S8==-1 && VI_ATTR_S8<0}", VI_SUCCESS, 2, 2},
      {"{VI_ATTR_U8==255 && VI_ATTR_U8>0}", VI_SUCCESS, 2, 2},
      {"{VI_ATTR_S16==-32768 && VI_ATTR_S16<0}", VI_SUCCESS, 2, 2},
      {"{VI_ATTR_U16==65535}", VI_SUCCESS, 1, 1},
      {"{VI_ATTR_S32<0 && VI_ATTR_S32==-5}", VI_SUCCESS, 2, 2},
      {"{VI_ATTR_U32>0 && VI_ATTR_U32==-1}", VI_SUCCESS, 2, 2},
      {"{VI_ATTR_STR==\"x y\"}", VI_SUCCESS, 1, 1},
      {"{VI_ATTR_STR==1}", VI_ERROR_INV_EXPR, 1, 1},
      // Left out: an unknown type (getAttribute is not asked), a failed
      // read, a refused or unknown name. Comparisons on them are false.
      {"{VI_ATTR_ODD_TYPE==1 || VI_ATTR_INTF_NUM==0}", VI_SUCCESS, 1, 1},
      {"{VI_ATTR_ODD_TYPE==1}", VI_ERROR_RSRC_NFOUND, 0, 1},
      {"{VI_ATTR_UNREADABLE!=1 || VI_ATTR_INTF_NUM==0}", VI_SUCCESS, 2, 1},
      {"{VI_ATTR_UNREADABLE!=1 || VI_ATTR_INTF_NUM==1}", VI_ERROR_RSRC_NFOUND, 2, 1},
      {"{VI_ATTR_REFUSED==-1 || VI_ATTR_NOT_KNOWN==-1 || VI_ATTR_INTF_NUM==0}", VI_SUCCESS, 1, 2},
      {"{VI_ATTR_REFUSED==-1 || VI_ATTR_NOT_KNOWN==-1}", VI_ERROR_RSRC_NFOUND, 0, 2},
      // Every occurrence is read, also repeats and names inside strings;
      // the name part before the brace is not looked at.
      {"{VI_ATTR_INTF_NUM==0 && VI_ATTR_INTF_NUM!=1}", VI_SUCCESS, 2, 0},
      {"{VI_ATTR_RSRC_NAME==\"VI_ATTR_INTF_NUM\"}", VI_ERROR_RSRC_NFOUND, 2, 0},
      {"VI_ATTR_X{VI_ATTR_INTF_NUM==0}", VI_SUCCESS, 1, 0},
      // A name found inside a longer word is read but named differently.
      {"{XVI_ATTR_INTF_NUM==0}", VI_ERROR_RSRC_NFOUND, 1, 0},
  };
  for (const Case &c : cases) {
    SetUp();
    EXPECT_EQ(Match(c.expr), c.status) << c.expr;
    EXPECT_EQ(g_core.gets, c.gets) << c.expr;
    EXPECT_EQ(g_core.lookups, c.lookups) << c.expr;
    EXPECT_EQ(g_core.opens, 1) << c.expr;
    EXPECT_EQ(g_core.closes, 1) << c.expr;
  }
}

// An attribute part that repeats a name by the hundred thousand, among as
// many names that are not gathered, is evaluated in linear time: every
// occurrence is read, and every comparison finds the first entry of its
// name (looking names up in a list of every occurrence took hours).
TEST_F(AttrCandidate, RepeatedNamesStayLinear) {
  // The sanitizers' strstr measures the rest of the text on every call.
  const int repeats = kSanitized ? 10000 : 300000;
  std::string expr = "{";
  for (int i = 0; i < repeats; ++i) expr += "VI_ATTR_INTF_NUM==1||";
  for (int i = 0; i < repeats; ++i) expr += "Other==0||";
  EXPECT_EQ(Match(expr + "vi_attr_intf_num==0}"), VI_SUCCESS);
  EXPECT_EQ(g_core.gets, repeats);
  SetUp();
  EXPECT_EQ(Match(expr + "VI_ATTR_INTF_NUM!=0}"), VI_ERROR_RSRC_NFOUND);
  EXPECT_EQ(g_core.gets, repeats + 1);
}

TEST_F(AttrCandidate, PassesTheHandleAndContextToLookup) {
  EXPECT_EQ(Match("{VI_ATTR_U8==255}"), VI_SUCCESS);
  EXPECT_EQ(g_core.lookedUp, std::vector<std::string>{"VI_ATTR_U8"});
  EXPECT_EQ(g_core.lookupContext, reinterpret_cast<ViAddr>(0x77));
  EXPECT_EQ(g_core.handlesSeen, (std::vector<ViSession>{0x5150, 0x5150, 0x5150}));
}

TEST_F(AttrCandidate, WithoutLookupKnowsOnlyTheBuiltinNames) {
  EXPECT_EQ(Match("{VI_ATTR_U8==255 || VI_ATTR_INTF_NUM==0}", nullptr), VI_SUCCESS);
  EXPECT_EQ(Match("{VI_ATTR_U8==255}", nullptr), VI_ERROR_RSRC_NFOUND);
  EXPECT_EQ(g_core.lookups, 0);
}

TEST_F(AttrCandidate, CutsNamesAt255Bytes) {
  std::string name = "VI_ATTR_" + std::string(292, 'Q');  // 300 bytes
  Match("{" + name + "==1}");
  ASSERT_EQ(g_core.lookedUp.size(), 1u);
  EXPECT_EQ(g_core.lookedUp[0], name.substr(0, 255));

  // The search goes on right after the cut, inside the long name.
  SetUp();
  name = "VI_ATTR_" + std::string(247, 'Q') + "VI_ATTR_INTF_NUM";
  EXPECT_EQ(Match("{" + name + "!=1 || VI_ATTR_INTF_NUM==0}"), VI_SUCCESS);
  EXPECT_EQ(g_core.lookups, 1);
  EXPECT_EQ(g_core.gets, 2);
}

TEST_F(AttrCandidate, TerminatesAStringThatFillsTheWholeBuffer) {
  std::vector<unsigned char> full(256, 'A');
  g_core.values[kManfName] = full;
  EXPECT_EQ(Match("{VI_ATTR_RSRC_MANF_NAME==\"" + std::string(255, 'A') + "\"}"), VI_SUCCESS);
}

TEST_F(AttrCandidate, ClosesOnlyAHandleThatWasStored) {
  g_core.openStatus = VI_ERROR_RSRC_NFOUND;
  EXPECT_EQ(Match("{VI_ATTR_INTF_NUM==0}"), VI_ERROR_RSRC_NFOUND);
  EXPECT_EQ(g_core.gets, 0);
  EXPECT_EQ(g_core.closes, 0);

  // A failed open that still stored a handle gets it closed.
  SetUp();
  g_core.openStatus = VI_ERROR_TMO;
  g_core.openHandle = 0x99;
  g_core.storeOnFailure = true;
  EXPECT_EQ(Match("{VI_ATTR_INTF_NUM==0}"), VI_ERROR_RSRC_NFOUND);
  EXPECT_EQ(g_core.closes, 1);
  EXPECT_EQ(g_core.handlesSeen, std::vector<ViSession>{0x99});

  // A successful open with a handle of 0: the values are read through it,
  // nothing is closed.
  SetUp();
  g_core.openHandle = 0;
  EXPECT_EQ(Match("{VI_ATTR_INTF_NUM==0}"), VI_SUCCESS);
  EXPECT_EQ(g_core.gets, 1);
  EXPECT_EQ(g_core.closes, 0);

  // A warning from open is a success.
  SetUp();
  g_core.openStatus = VI_WARN_NULL_OBJECT;
  EXPECT_EQ(Match("{VI_ATTR_INTF_NUM==0}"), VI_SUCCESS);
  EXPECT_EQ(g_core.closes, 1);
}

}  // namespace
