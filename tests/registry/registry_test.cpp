// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kxvisa/registry.h"
#include "section/state.h"

// Checks the registry through its public calls: names looked up by operation code, the slot each
// registered name fills, the linked list of vector tables, session information and the unloading
// mode. The tables, the unload callback and the mode are state of the whole process, so the tests
// that change them use a fixture that resets all three before and after each run. Such tests
// mostly get a table from Table(), register operations in it and read the result back with
// FilledSlots() or a walk over the list. The function declared here is built as C and returns 0 or
// the number of the step that failed.
extern "C" int kxvisaTestRegisterFromC(void);

namespace {

// Every operation code and the name it looks up, as published for the
// services library; an independent list, so that a wrong row shows.
struct CodeCase {
  // The upper 16 bits of an operation id; the tests shift it into place, so 0x0401 becomes id
  // 0x04010000.
  ViUInt16 code;
  const char *name;
};
// The high byte of a code is its group and the low byte an index that starts at 1: 0x050A is entry
// 10 of group 5. A row added here also changes the count of 98 asserted below.
const CodeCase kCodes[] = {
      {0x0101, "viStatusDesc"}, {0x0102, "viGetAttribute"}, {0x0103, "viSetAttribute"},
      {0x0104, "viClose"}, {0x0201, "viTerminate"}, {0x0202, "viLock"},
      {0x0203, "viUnlock"}, {0x0204, "viEnableEvent"}, {0x0205, "viDisableEvent"},
      {0x0206, "viDiscardEvents"}, {0x0207, "viWaitOnEvent"}, {0x0208, "viInstallHandler"},
      {0x0209, "viUninstallHandler"}, {0x0301, "viOpenDefaultRM"}, {0x0302, "viFindRsrc"},
      {0x0303, "viFindNext"}, {0x0304, "viOpen"}, {0x0305, "viParseRsrc"},
      {0x0401, "viRead"}, {0x0402, "viReadAsync"}, {0x0403, "viWrite"},
      {0x0404, "viWriteAsync"}, {0x0405, "viAssertTrigger"}, {0x0406, "viReadSTB"},
      {0x0407, "viClear"}, {0x0408, "viReadToFile"}, {0x0409, "viWriteFromFile"},
      {0x0501, "viIn8"}, {0x0502, "viOut8"}, {0x0503, "viIn16"},
      {0x0504, "viOut16"}, {0x0505, "viIn32"}, {0x0506, "viOut32"},
      {0x0507, "viMoveIn8"}, {0x0508, "viMoveOut8"}, {0x0509, "viMoveIn16"},
      {0x050A, "viMoveOut16"}, {0x050B, "viMoveIn32"}, {0x050C, "viMoveOut32"},
      {0x050D, "viMove"}, {0x050E, "viMoveAsync"}, {0x050F, "viIn64"},
      {0x0510, "viOut64"}, {0x0511, "viMoveIn64"}, {0x0512, "viMoveOut64"},
      {0x0513, "viIn8Ex"}, {0x0514, "viOut8Ex"}, {0x0515, "viIn16Ex"},
      {0x0516, "viOut16Ex"}, {0x0517, "viIn32Ex"}, {0x0518, "viOut32Ex"},
      {0x0519, "viMoveIn8Ex"}, {0x051A, "viMoveOut8Ex"}, {0x051B, "viMoveIn16Ex"},
      {0x051C, "viMoveOut16Ex"}, {0x051D, "viMoveIn32Ex"}, {0x051E, "viMoveOut32Ex"},
      {0x051F, "viMoveEx"}, {0x0520, "viMoveAsyncEx"}, {0x0521, "viIn64Ex"},
      {0x0522, "viOut64Ex"}, {0x0523, "viMoveIn64Ex"}, {0x0524, "viMoveOut64Ex"},
      {0x0601, "viMapAddress"}, {0x0602, "viUnmapAddress"}, {0x0603, "viPeek8"},
      {0x0604, "viPoke8"}, {0x0605, "viPeek16"}, {0x0606, "viPoke16"},
      {0x0607, "viPeek32"}, {0x0608, "viPoke32"}, {0x0609, "viPeek64"},
      {0x060A, "viPoke64"}, {0x060B, "viMapAddressEx"}, {0x0701, "viMemAlloc"},
      {0x0702, "viMemFree"}, {0x0703, "viMemAllocEx"}, {0x0704, "viMemFreeEx"},
      {0x0901, "viGpibControlREN"}, {0x0902, "viGpibControlATN"}, {0x0903, "viGpibSendIFC"},
      {0x0904, "viGpibCommand"}, {0x0905, "viGpibPassControl"}, {0x0A01, "viVxiCommandQuery"},
      {0x0A02, "viAssertUtilSignal"}, {0x0A03, "viAssertIntrSignal"}, {0x0A04, "viMapTrigger"},
      {0x0A05, "viUnmapTrigger"}, {0x0A06, "viVxiServantResponse"}, {0x6301, "viSetBuf"},
      {0x6302, "viFlush"}, {0x6303, "viPrintf"}, {0x6304, "viScanf"},
      {0x6305, "viQueryf"}, {0x6306, "viSPrintf"}, {0x6307, "viSScanf"},
      {0x6308, "viBufWrite"}, {0x6309, "viBufRead"},
};

// Every registered operation name and the slot it fills.
struct SlotCase {
  const char *name;
  // Position in the table counted in pointer-sized entries from its start, not from the first
  // slot. With 4-byte pointers slot 81 lies at byte 324.
  int slot;
};
// The slots run from 66 to 154 without gap or repeat, 89 rows. The set differs from kCodes both
// ways: viYield has a slot but no code, viPrintf a code but no slot.
const SlotCase kSlots[] = {
      {"viStatusDesc", 73}, {"viGetAttribute", 72}, {"viSetAttribute", 71}, {"viClose", 70},
      {"viTerminate", 74}, {"viLock", 75}, {"viUnlock", 76}, {"viEnableEvent", 77},
      {"viDisableEvent", 78}, {"viDiscardEvents", 79}, {"viWaitOnEvent", 80}, {"viFindRsrc", 66},
      {"viOpen", 69}, {"viParseRsrc", 67}, {"viRead", 81}, {"viReadAsync", 82},
      {"viWrite", 83}, {"viWriteAsync", 84}, {"viAssertTrigger", 85}, {"viReadSTB", 86},
      {"viClear", 87}, {"viIn8", 91}, {"viOut8", 92}, {"viIn16", 93},
      {"viOut16", 94}, {"viIn32", 95}, {"viOut32", 96}, {"viMoveIn8", 97},
      {"viMoveOut8", 98}, {"viMoveIn16", 99}, {"viMoveOut16", 100}, {"viMoveIn32", 101},
      {"viMoveOut32", 102}, {"viMove", 103}, {"viMoveAsync", 104}, {"viIn64", 128},
      {"viOut64", 129}, {"viMoveIn64", 130}, {"viMoveOut64", 131}, {"viIn8Ex", 132},
      {"viOut8Ex", 133}, {"viIn16Ex", 134}, {"viOut16Ex", 135}, {"viIn32Ex", 136},
      {"viOut32Ex", 137}, {"viMoveIn8Ex", 140}, {"viMoveOut8Ex", 141}, {"viMoveIn16Ex", 142},
      {"viMoveOut16Ex", 143}, {"viMoveIn32Ex", 144}, {"viMoveOut32Ex", 145}, {"viMoveEx", 148},
      {"viMoveAsyncEx", 149}, {"viIn64Ex", 138}, {"viOut64Ex", 139}, {"viMoveIn64Ex", 146},
      {"viMoveOut64Ex", 147}, {"viMapAddress", 105}, {"viUnmapAddress", 106}, {"viPeek8", 107},
      {"viPoke8", 108}, {"viPeek16", 109}, {"viPoke16", 110}, {"viPeek32", 111},
      {"viPoke32", 112}, {"viPeek64", 151}, {"viPoke64", 152}, {"viMapAddressEx", 150},
      {"viMemAlloc", 113}, {"viMemFree", 114}, {"viMemAllocEx", 153}, {"viMemFreeEx", 154},
      {"viGpibControlREN", 115}, {"viGpibControlATN", 116}, {"viGpibSendIFC", 117}, {"viGpibCommand", 118},
      {"viGpibPassControl", 119}, {"viVxiCommandQuery", 120}, {"viAssertUtilSignal", 121}, {"viAssertIntrSignal", 122},
      {"viMapTrigger", 123}, {"viUnmapTrigger", 124}, {"viVxiServantResponse", 125}, {"viSetBuf", 89},
      {"viFlush", 90}, {"viParseRsrcEx", 68}, {"viYield", 88}, {"viUsbControlOut", 126},
      {"viUsbControlIn", 127},
};

// Stand-ins for passport operations: distinct addresses.
void OperA() {}
// The tests only compare these addresses and never call through them. A second one is needed to
// tell a kept slot from an overwritten one.
void OperB() {}

// Each test starts and ends with no table, no callback and normal mode.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  // The results are ignored on purpose, since freeing an empty registry returns a warning. Setting
  // the callback, even to null, also puts the mode back to normal, so no separate call is needed
  // for that.
  static void Reset() {
    kxvisaFreeVectorTables();
    kxvisaSetUnloadCallback(nullptr);
  }
  // Gives the table already held under this name, or a new one at the front of the list. A failure
  // is recorded but does not stop the caller, which then gets a null pointer.
  static kxvisaVectorTable *Table(const char *name) {
    kxvisaVectorTable *t = nullptr;
    EXPECT_EQ(visaRegisterTable(name, 0x00300000, 0, &t), VI_SUCCESS) << name;
    return t;
  }
  // The slots that hold something.
  static std::vector<int> FilledSlots(const kxvisaVectorTable *t) {
    // Slots come out in ascending order, so comparing with a one-element vector proves both that
    // the slot is filled and that no other one is.
    std::vector<int> filled;
    // Both bounds are valid slots, hence the inclusive comparison.
    for (int k = KXVISA_FIRST_SLOT; k <= KXVISA_LAST_SLOT; ++k)
      if (KXVISA_VT_SLOT(t, k)) filled.push_back(k);
    return filled;
  }
};

// ---- Names by code ----------------------------------------------------------

TEST(OperName, EveryCodeWhateverItsLowHalf) {
  ASSERT_EQ(sizeof kCodes / sizeof kCodes[0], 98u);
  for (const CodeCase &c : kCodes) {
    // The low half must have no influence: 0x04010000 and 0x0401FFFF both have to give viRead.
    for (ViUInt32 low : {0x0000u, 0x0001u, 0x1234u, 0xFFFFu}) {
      // The name and its terminator are written, and not a byte more.
      char buf[32];
      // No expected name contains 0x7F, so any byte past the terminator that no longer holds it
      // was written by the lookup.
      std::memset(buf, 0x7F, sizeof buf);
      ViUInt32 id = (ViUInt32(c.code) << 16) | low;
      ASSERT_EQ(kxvisaLookupOperName(id, buf), VI_SUCCESS) << std::hex << id;
      EXPECT_STREQ(buf, c.name) << std::hex << id;
      size_t used = std::strlen(c.name) + 1;
      // 21 is the buffer size a caller has to provide: the longest name, viVxiServantResponse, has
      // 20 characters plus the terminator.
      EXPECT_LE(used, 21u) << c.name;
      for (size_t i = used; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0x7F) << c.name << " byte " << i;
    }
  }
}

// The last id is 0x84010000, the code of viRead with its top bit set, which a lookup that masks
// the group too narrowly would accept.
TEST(OperName, UnknownCodes) {
  // Empty groups, index 0, one past the end of a group, registered names
  // without a code, and the low half holding a valid code.
  const ViUInt32 ids[] = {0x00000000, 0x04000000, 0x0000FFFF, 0x00000401, 0x01050000, 0x020A0000,
                          0x03060000, 0x040A0000, 0x05250000, 0x060C0000, 0x07050000, 0x08010000,
                          0x09060000, 0x0A070000, 0x0B010000, 0x63000000, 0x630A0000, 0x64010000,
                          0xFFFF0000, 0x04010000 ^ 0x80000000};
  for (ViUInt32 id : ids) {
    char buf[32];
    std::memset(buf, 0x7F, sizeof buf);
    // An unknown code is a warning, not an error, and the buffer still receives a printable text.
    EXPECT_EQ(kxvisaLookupOperName(id, buf), VI_WARN_UNKNOWN_STATUS) << std::hex << id;
    EXPECT_STREQ(buf, "<unknown operation>");
    // The fallback text has 19 characters, so with its terminator it fills bytes 0 to 19 and byte
    // 20 is the first that must be untouched.
    for (size_t i = 20; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0x7F);
  }
}

// A null buffer is refused for a known and an unknown code alike, so that error wins over the
// unknown-code warning.
TEST(OperName, NullBuffer) {
  EXPECT_EQ(kxvisaLookupOperName(0x04010000, nullptr), VI_ERROR_USER_BUF);
  EXPECT_EQ(kxvisaLookupOperName(0, nullptr), VI_ERROR_USER_BUF);
}

// ---- Tables by name -----------------------------------------------------------

TEST_F(Registry, TableArguments) {
  // A marker that is only compared, never dereferenced. It shows whether a refused call wrote to
  // the output pointer.
  kxvisaVectorTable *const untouched = reinterpret_cast<kxvisaVectorTable *>(0x1234);
  // These straddle the name limit: 255 characters without the terminator are accepted, 256 are
  // not.
  std::string longest(255, 'n'), tooLong(256, 'n');
  struct Case {
    const char *name;
    ViUInt32 version;
    bool nullOut;
    ViStatus status;
  } cases[] = {
      {nullptr, 0x00300000, false, VI_ERROR_USER_BUF},
      {"GPIB", 0x00300000, true, VI_ERROR_USER_BUF},
      {"GPIB", 0x00200000, false, VI_ERROR_INV_PARAMETER},
      {"GPIB", 0x00000000, false, VI_ERROR_INV_PARAMETER},
      {"GPIB", 0x001FFFFF, false, VI_ERROR_INV_PARAMETER},
      {tooLong.c_str(), 0x00300000, false, VI_ERROR_INV_PARAMETER},
      {"GPIB", 0x00200001, false, VI_SUCCESS},
      {"ASRL", 0xFFFFFFFF, false, VI_SUCCESS},
      {longest.c_str(), 0x00300000, false, VI_SUCCESS},
      {"", 0x00300000, false, VI_SUCCESS},
  };
  // The version must be above 0x00200000, which is itself refused while 0x00200001 passes. It is
  // compared as unsigned, since 0xFFFFFFFF passes too. An empty name is an ordinary name, unlike a
  // null one.
  for (const Case &c : cases) {
    kxvisaVectorTable *t = untouched;
    ViStatus st = visaRegisterTable(c.name, c.version, 0xDEADBEEF, c.nullOut ? nullptr : &t);
    EXPECT_EQ(st, c.status) << (c.name ? c.name : "(null)") << " version " << std::hex << c.version;
    if (st != VI_SUCCESS) {
      EXPECT_EQ(t, untouched);
      continue;
    }
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->name, c.name);
    EXPECT_TRUE(FilledSlots(t).empty());
  }
}

TEST_F(Registry, SameNameSameTableNewNameNewTableInFront) {
  kxvisaVectorTable *gpib = Table("GPIB");
  // Written straight into the slot, as a mark that shows whether the second registration hands
  // back the same table with its contents intact.
  KXVISA_VT_SLOT(gpib, kxvisaSlotRead) = OperA;
  kxvisaVectorTable *again = nullptr;
  ASSERT_EQ(visaRegisterTable("GPIB", 0x00200001, 0, &again), VI_SUCCESS);
  EXPECT_EQ(again, gpib);  // whatever the version, with its slots
  EXPECT_EQ(KXVISA_VT_SLOT(again, kxvisaSlotRead), OperA);

  // Names are compared exactly: another case is another table.
  kxvisaVectorTable *lower = Table("gpib");
  kxvisaVectorTable *asrl = Table("ASRL");
  EXPECT_NE(lower, gpib);
  // New tables go in front, so the list now reads ASRL, gpib, GPIB. The checks follow the links in
  // both directions, with null at each end.
  EXPECT_EQ(asrl->next, lower);
  EXPECT_EQ(asrl->previous, nullptr);
  EXPECT_EQ(lower->next, gpib);
  EXPECT_EQ(lower->previous, asrl);
  EXPECT_EQ(gpib->next, nullptr);
  EXPECT_EQ(gpib->previous, lower);
  EXPECT_EQ(Table("gpib"), lower);  // found in the middle of the list
}

// ---- Operations by name -------------------------------------------------------

TEST_F(Registry, EveryNameFillsItsOwnSlot) {
  // Together with the one-slot check in the loop, this makes sure that no slot of the table is
  // left out of the list.
  ASSERT_EQ(sizeof kSlots / sizeof kSlots[0], size_t(KXVISA_SLOT_COUNT));
  for (const SlotCase &c : kSlots) {
    // The operation name doubles as the table name. Slots filled in earlier rounds would otherwise
    // show up in FilledSlots().
    kxvisaVectorTable *t = Table(c.name);  // a fresh table per name
    ASSERT_EQ(visaRegisterOper(t, c.name, OperA), VI_SUCCESS) << c.name;
    EXPECT_EQ(FilledSlots(t), std::vector<int>{c.slot}) << c.name;
#if KXVISA_ILP32
    uint32_t word;
    // Reads the raw word at the slot's byte offset, so the binary layout is checked independently
    // of the slot macro.
    std::memcpy(&word, reinterpret_cast<const char *>(t) + 4 * c.slot, 4);
    EXPECT_EQ(word, uint32_t(reinterpret_cast<uintptr_t>(&OperA))) << c.name;
#endif
  }
}

// The whole name must match, case included, with the vi prefix present exactly once. Near misses
// on either side, such as viRea and viReadX, are refused.
TEST_F(Registry, RefusedNames) {
  kxvisaVectorTable *t = Table("GPIB");
  struct Case {
    const char *name;
    ViStatus status;
  } cases[] = {
      {"Read", VI_ERROR_NSUP_OPER},          {"VIRead", VI_ERROR_NSUP_OPER},
      {"ViRead", VI_ERROR_NSUP_OPER},        {"vIRead", VI_ERROR_NSUP_OPER},
      {"viread", VI_ERROR_NSUP_OPER},        {"viREAD", VI_ERROR_NSUP_OPER},
      {"viRead ", VI_ERROR_NSUP_OPER},       {"viReadX", VI_ERROR_NSUP_OPER},
      {"viRea", VI_ERROR_NSUP_OPER},         {"vviRead", VI_ERROR_NSUP_OPER},
      {"vi", VI_ERROR_NSUP_OPER},            {"v", VI_ERROR_NSUP_OPER},
      {"", VI_ERROR_NSUP_OPER},              {"viviRead", VI_ERROR_NSUP_OPER},
      // Known operations without a slot.
      {"viReadToFile", VI_ERROR_NSUP_OPER},  {"viWriteFromFile", VI_ERROR_NSUP_OPER},
      {"viPrintf", VI_ERROR_NSUP_OPER},      {"viBufRead", VI_ERROR_NSUP_OPER},
      {"viInstallHandler", VI_ERROR_NSUP_OPER}, {"viUninstallHandler", VI_ERROR_NSUP_OPER},
      {"viOpenDefaultRM", VI_ERROR_NSUP_OPER}, {"viFindNext", VI_ERROR_NSUP_OPER},
  };
  for (const Case &c : cases) EXPECT_EQ(visaRegisterOper(t, c.name, OperA), c.status) << '"' << c.name << '"';
  // All refused names went to the same table, so one check at the end shows that none of them left
  // anything behind.
  EXPECT_TRUE(FilledSlots(t).empty());

  // Null arguments get a different status from unknown names, even when the other two arguments
  // are valid.
  EXPECT_EQ(visaRegisterOper(nullptr, "viRead", OperA), VI_ERROR_INV_PARAMETER);
  EXPECT_EQ(visaRegisterOper(t, nullptr, OperA), VI_ERROR_INV_PARAMETER);
  EXPECT_EQ(visaRegisterOper(t, "viRead", nullptr), VI_ERROR_INV_PARAMETER);
  EXPECT_TRUE(FilledSlots(t).empty());
}

// The first registration wins. Repeating it with the same function succeeds and changes nothing,
// while a different function gets VI_ERROR_ALLOC and the old one stays.
TEST_F(Registry, SlotIsNeverReplaced) {
  kxvisaVectorTable *t = Table("GPIB");
  EXPECT_EQ(visaRegisterOper(t, "viRead", OperA), VI_SUCCESS);
  EXPECT_EQ(visaRegisterOper(t, "viRead", OperA), VI_SUCCESS);
  EXPECT_EQ(visaRegisterOper(t, "viRead", OperB), VI_ERROR_ALLOC);
  EXPECT_EQ(KXVISA_VT_SLOT(t, 81), OperA);
  EXPECT_EQ(FilledSlots(t), std::vector<int>{81});
  // Another table keeps slots of its own.
  kxvisaVectorTable *u = Table("ASRL");
  EXPECT_EQ(visaRegisterOper(u, "viRead", OperB), VI_SUCCESS);
  EXPECT_EQ(KXVISA_VT_SLOT(t, 81), OperA);
}

TEST_F(Registry, DrivenFromC) {
  ASSERT_EQ(kxvisaTestRegisterFromC(), 0);
}

// ---- Enumeration and freeing ----------------------------------------------------

struct Walk {
  std::vector<std::string> seen;
  std::vector<ViStatus> answers;  // by call; VI_SUCCESS past the end
};

// The call number is taken before the name is added, so the first visit uses answers[0]. Names are
// copied into strings and stay valid after the tables are freed.
ViStatus Visit(kxvisaVectorTable *t, ViAddr user) {
  auto *w = static_cast<Walk *>(user);
  size_t call = w->seen.size();
  w->seen.push_back(t->name);
  return call < w->answers.size() ? w->answers[call] : VI_SUCCESS;
}

TEST_F(Registry, EnumerationOrderAndStops) {
  Walk none;
  EXPECT_EQ(kxvisaEnumVectorTables(Visit, &none), VI_WARN_NULL_OBJECT);
  // The missing visitor is reported even though the list is empty, so this check comes before the
  // VI_WARN_NULL_OBJECT answer.
  EXPECT_EQ(kxvisaEnumVectorTables(nullptr, &none), VI_ERROR_INV_HNDLR_REF);
  EXPECT_TRUE(none.seen.empty());

  Table("first");
  Table("second");
  Table("third");
  EXPECT_EQ(kxvisaEnumVectorTables(nullptr, &none), VI_ERROR_INV_HNDLR_REF);

  const ViStatus kError = VI_ERROR_SYSTEM_ERROR;
  struct Case {
    std::vector<ViStatus> answers;
    ViStatus result;
    std::vector<std::string> seen;
  } cases[] = {
      {{}, VI_SUCCESS, {"third", "second", "first"}},
      {{VI_SUCCESS_NCHAIN}, VI_SUCCESS_NCHAIN, {"third"}},
      {{VI_SUCCESS, kError}, kError, {"third", "second"}},
      {{VI_SUCCESS, VI_SUCCESS, VI_ERROR_INV_OBJECT}, VI_ERROR_INV_OBJECT, {"third", "second", "first"}},
      // Other completion codes do not stop the walk; the last one is returned.
      {{VI_WARN_NULL_OBJECT, VI_SUCCESS_SYNC, VI_WARN_UNKNOWN_STATUS}, VI_WARN_UNKNOWN_STATUS,
       {"third", "second", "first"}},
  };
  // The walk goes from the newest table to the oldest and ends early on an error or
  // VI_SUCCESS_NCHAIN. With answers {VI_SUCCESS, kError} it visits third and second, returns
  // kError and never reaches first.
  for (const Case &c : cases) {
    Walk w;
    w.answers = c.answers;
    EXPECT_EQ(kxvisaEnumVectorTables(Visit, &w), c.result);
    EXPECT_EQ(w.seen, c.seen);
  }
}

// Freeing invalidates every table pointer handed out before, so t must not be used after the first
// free.
TEST_F(Registry, FreeTwiceThenOldNameIsNewAndEmpty) {
  kxvisaVectorTable *t = Table("GPIB");
  ASSERT_EQ(visaRegisterOper(t, "viWrite", OperA), VI_SUCCESS);
  Table("ASRL");
  EXPECT_EQ(kxvisaFreeVectorTables(), VI_SUCCESS);
  EXPECT_EQ(kxvisaFreeVectorTables(), VI_WARN_NULL_OBJECT);
  Walk w;
  EXPECT_EQ(kxvisaEnumVectorTables(Visit, &w), VI_WARN_NULL_OBJECT);

  kxvisaVectorTable *fresh = Table("GPIB");
  EXPECT_TRUE(FilledSlots(fresh).empty());
  EXPECT_EQ(fresh->next, nullptr);
  // OperB is accepted only because the slot is empty; had OperA survived the free, this would
  // return VI_ERROR_ALLOC.
  EXPECT_EQ(visaRegisterOper(fresh, "viWrite", OperB), VI_SUCCESS);
}

// ---- Session information ----------------------------------------------------------

TEST_F(Registry, SessionInfo) {
  kxvisaVectorTable *t = Table("GPIB");
  kxvisaSessionIO before;
  // A non-zero fill makes a stray write visible, including one that stores zero, when the whole
  // structure is compared byte by byte.
  std::memset(&before, 0xA5, sizeof before);
  kxvisaSessionIO s = before;

  EXPECT_EQ(visaSetSessionInfo(nullptr, t, 0, 1, 2), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(visaSetSessionInfo(nullptr, nullptr, 0, 1, 2), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(visaSetSessionInfo(&s, nullptr, 0, 1, 2), VI_ERROR_INV_OBJECT);
  // A refused call must leave the session as it was, without a partial update of the two ids.
  EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);

  EXPECT_EQ(visaSetSessionInfo(&s, t, 0xFFFFFFFF, 0x11223344, 0x55667788), VI_SUCCESS);
  EXPECT_EQ(s.vectorTable, t);
  EXPECT_EQ(s.rsrcIdC, 0x11223344u);
  EXPECT_EQ(s.rsrcIdD, 0x55667788u);
  // Nothing else is written.
  kxvisaSessionIO expect = before;
  expect.vectorTable = t;
  expect.rsrcIdC = 0x11223344u;
  expect.rsrcIdD = 0x55667788u;
  EXPECT_EQ(std::memcmp(&s, &expect, sizeof s), 0);
}

// ---- Unloading mode ---------------------------------------------------------------

ViUInt32 g_answer;
std::vector<ViAddr> g_arguments;
// Records each argument it is given, so a test can check both how often the callback ran and what
// it received.
ViUInt32 Answer(ViAddr argument) {
  g_arguments.push_back(argument);
  return g_answer;
}

// The mode shows in two places that must agree: the flag itself and the semaphore timeout, which
// is infinite normally and 0 while unloading, so that waits do not block.
void ExpectMode(bool unloading, const char *when) {
  EXPECT_EQ(kxvisa::lib::Unloading(), unloading) << when;
  EXPECT_EQ(kxvisa::lib::SemTimeout(), unloading ? 0u : VI_TMO_INFINITE) << when;
}

// With no callback the query is not a plain read: it switches the library to unloading mode and
// returns 1. The mode then lasts until the callback is set again, even to null.
TEST_F(Registry, UnloadingWithoutCallback) {
  ExpectMode(false, "at start");
  EXPECT_EQ(visaLibIsUnloading(nullptr), 1u);
  ExpectMode(true, "after the query");
  EXPECT_EQ(visaLibIsUnloading(nullptr), 1u);
  ExpectMode(true, "after a second query");
  kxvisaSetUnloadCallback(nullptr);
  ExpectMode(false, "after clearing the callback");
}

// The callback's answer is passed on unless it is 0. An answer of 5 returns 5 and leaves the mode
// alone, whereas 0 returns 1 and turns unloading on.
TEST_F(Registry, UnloadingWithCallback) {
  int token;
  struct Case {
    bool unloadingBefore;
    ViUInt32 answer;
    ViUInt32 result;
    bool unloadingAfter;
  } cases[] = {
      {false, 5, 5, false},          {true, 5, 5, true},  // a non-zero answer changes nothing
      {false, 0xFFFFFFFF, 0xFFFFFFFF, false},
      {false, 0, 1, true},           {true, 0, 1, true},  // 0 lets the library unload
  };
  for (const Case &c : cases) {
    kxvisaSetUnloadCallback(Answer);  // also normal mode
    ExpectMode(false, "after setting the callback");
    // Has to follow the setting of the callback, which would put the mode back to normal.
    if (c.unloadingBefore) kxvisa::lib::SetUnloading(true);
    g_answer = c.answer;
    g_arguments.clear();
    EXPECT_EQ(visaLibIsUnloading(&token), c.result) << c.answer;
    // Equality with a one-element vector means exactly one call per query, with the caller's
    // pointer handed through unchanged.
    EXPECT_EQ(g_arguments, std::vector<ViAddr>{&token});
    ExpectMode(c.unloadingAfter, "after the query");
  }
  // Without the callback the query decides alone.
  kxvisaSetUnloadCallback(nullptr);
  g_arguments.clear();
  EXPECT_EQ(visaLibIsUnloading(&token), 1u);
  EXPECT_TRUE(g_arguments.empty());
}

}  // namespace
