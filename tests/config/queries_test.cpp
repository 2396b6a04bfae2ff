// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/cache.h"
#include "config_fixture.h"
#include "kxvisa/config.h"
#include "kxvisa/sem.h"
#include "section/state.h"

namespace {

using namespace kxvisa;
using kxvisa::test::SetWriteTime;
using kxvisa::test::TempDir;
using S = std::string;

// The status of a query: the release status of the service semaphore,
// which is that of a null handle while none can be allocated.
ViStatus ReleaseStatus() { return config::IniSemaphore() ? VI_SUCCESS : VI_ERROR_INV_OBJECT; }

S GetString(const S &file, const char *section, const char *key, const char *def = "<default>",
            ViStatus *status = nullptr) {
  char buf[4096];
  memset(buf, 0x55, sizeof buf);
  ViStatus st = visaGetIniString(file.c_str(), section, key, def, buf);
  if (status) *status = st;
  return buf;
}

kxvisaFileTime TimeOf(long long sec, long nsec) {
  uint64_t t = 116444736000000000ull + uint64_t(sec) * 10000000ull + uint64_t(nsec) / 100u;
  return kxvisaFileTime{uint32_t(t), uint32_t(t >> 32)};
}

bool operator==(const kxvisaFileTime &a, const kxvisaFileTime &b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

const S kValues =
    "[VISA-CONFIG]\n"
    "SharedMemSize = 1000\n"
    "Hex=0x10\n"
    "Mixed=12abc\n"
    "Big=70000\n"
    "Neg=-5\n"
    "Empty=\n"
    "Quoted=\"\"\n"
    "Padded = \"  x  \"\n"
    "Huge=99999999999\n"
    "Tiny=-99999999999\n"
    "NumItems2=22\n"
    "Alias65535=max\n"
    "Long=" + S(1000, '7') + "\n"
    "LongJunk=5" + S(1000, 'x') + "\n"
    "Desc Line1=ab\nDesc Line2=cd\n";

TEST(IniQueries, StringValuesAndDefaults) {
  TempDir dir;
  S file = dir.Write("v.ini", kValues);
  struct Case {
    const char *section, *key, *expected;
  } cases[] = {
      {" visa-config ", "sharedMEMsize", "1000"},
      {"VISA-CONFIG", "Empty", "<default>"},  // not stored
      {"VISA-CONFIG", "Quoted", ""},
      {"VISA-CONFIG", "Padded", "  x  "},
      {"VISA-CONFIG", "Desc", "abcd"},
      {"VISA-CONFIG", "Missing", "<default>"},
      {"Other", "Hex", "<default>"},
  };
  for (const Case &c : cases) {
    ViStatus st;
    EXPECT_EQ(GetString(file, c.section, c.key, "<default>", &st), c.expected) << c.key;
    EXPECT_EQ(st, ReleaseStatus()) << c.key;
  }
  ViStatus st;
  EXPECT_EQ(GetString(dir.File("missing.ini"), "VISA-CONFIG", "Hex", "d", &st), "d");
  EXPECT_EQ(st, ReleaseStatus());
  EXPECT_EQ(GetString(file, "VISA-CONFIG", "Long").size(), 1000u);  // whole values, no size limit
}

TEST(IniQueries, NumberConversion) {
  TempDir dir;
  S file = dir.Write("v.ini", kValues);
  const char *sec = "VISA-CONFIG";
  struct LongCase {
    const char *key;
    ViInt32 def, expected;
  } longs[] = {
      {"SharedMemSize", 7, 1000}, {"Hex", 7, 0},   {"Mixed", 7, 12},          {"Missing", -42, -42},
      {"Empty", 9, 9},            {"Quoted", 9, 0}, {"Neg", 0, -5},           {"Huge", 0, INT32_MAX},
      {"Tiny", 0, INT32_MIN},     {"Long", 0, INT32_MAX}, {"LongJunk", 0, 5}, {"Padded", 3, 0},
      // a missing key gives back the default, whatever its size or sign
      {"Missing", INT32_MIN, INT32_MIN}, {"Missing", INT32_MAX, INT32_MAX}, {"Missing", 0, 0},
      {"Missing", -1, -1},        {"Missing", 1000000007, 1000000007},
  };
  for (const LongCase &c : longs) {
    ViInt32 out = 12345;
    EXPECT_EQ(visaGetIniLong(file.c_str(), sec, c.key, c.def, &out), c.expected) << c.key;
    EXPECT_EQ(out, c.expected) << c.key;
  }
  EXPECT_EQ(visaGetIniLong(file.c_str(), sec, "Neg", 0, nullptr), -5);
  struct ShortCase {
    const char *key;
    ViUInt16 def, expected;
  } shorts[] = {
      {"Missing", 0xFFFF, 0xFFFF}, {"Big", 0, 4464}, {"Neg", 0, 0xFFFB}, {"SharedMemSize", 0, 1000},
      {"Missing", 0x8000, 0x8000}, {"Hex", 5, 0}, {"Missing", 0, 0}, {"Missing", 0x7FFF, 0x7FFF},
      {"Missing", 12345, 12345},
  };
  for (const ShortCase &c : shorts) {
    ViUInt16 out = 1;
    visaGetIniShort(file.c_str(), sec, c.key, c.def, &out);
    EXPECT_EQ(out, c.expected) << c.key;
  }
  ViInt32 out = 1;
  EXPECT_EQ(visaGetIniLong(nullptr, sec, "Hex", 77, &out), 77);  // refused: the default
  EXPECT_EQ(visaGetIniLong(file.c_str(), sec, nullptr, 78, &out), 78);
}

TEST(IniQueries, IndexKeys) {
  TempDir dir;
  S base122(122, 'b'), base123(123, 'c');
  S file = dir.Write("i.ini", kValues + base122 + "65535=1\n" + base123 + "5=2\n" + base123 + "65535=3\n");
  const char *sec = "VISA-CONFIG";
  ViInt32 out = 0;
  EXPECT_EQ(visaGetIniIndexLong(file.c_str(), sec, "NumItems", 2, -1, &out), 22);
  EXPECT_EQ(out, 22);
  EXPECT_EQ(visaGetIniIndexLong(file.c_str(), sec, "NumItems", 0, -1, &out), -1);
  EXPECT_EQ(visaGetIniIndexLong(file.c_str(), sec, base122.c_str(), 65535, -1, nullptr), 1);
  EXPECT_EQ(visaGetIniIndexLong(file.c_str(), sec, base123.c_str(), 5, -1, nullptr), 2);
  // 128 characters do not fit the key: refused with the default, although
  // the file holds such a key.
  EXPECT_EQ(visaGetIniIndexLong(file.c_str(), sec, base123.c_str(), 65535, -1, &out), -1);
  EXPECT_EQ(out, -1);
  ViUInt16 s = 0;
  visaGetIniIndexShort(file.c_str(), sec, base123.c_str(), 65535, 9, &s);
  EXPECT_EQ(s, 9);
  visaGetIniIndexShort(file.c_str(), sec, "NumItems", 2, 9, &s);
  EXPECT_EQ(s, 22);
  visaGetIniIndexShort(file.c_str(), sec, S(5000, 'z').c_str(), 1, 8, &s);
  EXPECT_EQ(s, 8);

  char buf[64] = "";
  EXPECT_EQ(visaGetIniIndexString(file.c_str(), sec, "Alias", 65535, "d", buf), ReleaseStatus());
  EXPECT_STREQ(buf, "max");
  EXPECT_EQ(visaGetIniIndexString(file.c_str(), sec, "Alias", 3, "d", buf), ReleaseStatus());
  EXPECT_STREQ(buf, "d");
  EXPECT_EQ(visaGetIniIndexString(file.c_str(), sec, base123.c_str(), 65535, "long", buf), VI_ERROR_INV_PARAMETER);
  EXPECT_STREQ(buf, "long");
  EXPECT_EQ(visaGetIniIndexString(file.c_str(), sec, nullptr, 1, "d", buf), VI_ERROR_USER_BUF);
}

TEST(IniQueries, RefusedArguments) {
  char buf[16] = "keep";
  EXPECT_EQ(visaGetIniString(nullptr, "s", "k", "d", buf), VI_ERROR_USER_BUF);
  EXPECT_EQ(visaGetIniString("f", nullptr, "k", "d", buf), VI_ERROR_USER_BUF);
  EXPECT_EQ(visaGetIniString("f", "s", nullptr, "d", buf), VI_ERROR_USER_BUF);
  EXPECT_EQ(visaGetIniString("f", "s", "k", nullptr, buf), VI_ERROR_USER_BUF);
  EXPECT_EQ(visaGetIniString("f", "s", "k", "d", nullptr), VI_ERROR_USER_BUF);
  EXPECT_STREQ(buf, "keep");
  kxvisaFileTime t;
  EXPECT_EQ(visaGetIniTimestamp(nullptr, &t), VI_ERROR_USER_BUF);
  EXPECT_EQ(visaGetIniTimestamp("f", nullptr), VI_ERROR_USER_BUF);
  EXPECT_EQ(kxvisaConfigFileUpdated(nullptr, VI_TRUE, VI_FALSE, &t), VI_TRUE);
  EXPECT_EQ(kxvisaConfigFileUpdated("f", VI_TRUE, VI_FALSE, nullptr), VI_TRUE);
  // A name beyond 259 characters cannot be a file: the default.
  S longName = "/tmp/" + S(300, 'n');
  EXPECT_EQ(GetString(longName, "s", "k", "d"), "d");
}

TEST(IniCache, ReloadsOnlyWhenTheWriteTimeChanges) {
  TempDir dir;
  S file = dir.Write("c.ini", "[S]\nk=1\n");
  SetWriteTime(file, 1700000000, 100);
  uint32_t loads = config::CacheLoadCount();
  EXPECT_EQ(GetString(file, "S", "k"), "1");
  EXPECT_EQ(GetString(file, "S", "k"), "1");
  EXPECT_EQ(config::CacheLoadCount(), loads + 1);

  // Same size, same second: only the nanoseconds differ.
  dir.Write("c.ini", "[S]\nk=2\n");
  SetWriteTime(file, 1700000000, 200);
  EXPECT_EQ(GetString(file, "S", "k"), "2");
  EXPECT_EQ(config::CacheLoadCount(), loads + 2);

  // A rewrite that keeps the time is not seen: the time is the only test.
  dir.Write("c.ini", "[S]\nk=3\n");
  SetWriteTime(file, 1700000000, 200);
  EXPECT_EQ(GetString(file, "S", "k"), "2");

  // A file that has gone: the default, and every query tries again.
  ASSERT_EQ(unlink(file.c_str()), 0);
  EXPECT_EQ(GetString(file, "S", "k"), "<default>");
  EXPECT_EQ(GetString(file, "S", "k"), "<default>");
  EXPECT_EQ(config::CacheLoadCount(), loads + 4);
  dir.Write("c.ini", "[S]\nk=4\n");
  EXPECT_EQ(GetString(file, "S", "k"), "4");
  EXPECT_EQ(GetString(file, "S", "k"), "4");
  EXPECT_EQ(config::CacheLoadCount(), loads + 5);

  // A refused encoding is not cached either.
  dir.Write("c.ini", S("\xFF\xFE[\0S\0]\0", 8));
  SetWriteTime(file, 1700000001, 0);
  EXPECT_EQ(GetString(file, "S", "k"), "<default>");
  EXPECT_EQ(GetString(file, "S", "k"), "<default>");
  EXPECT_EQ(config::CacheLoadCount(), loads + 7);
}

TEST(IniCache, SuspensionKeepsTheOldContents) {
  TempDir dir;
  S file = dir.Write("c.ini", "[S]\nk=old\n");
  SetWriteTime(file, 1700000000, 0);
  EXPECT_EQ(GetString(file, "S", "k"), "old");
  uint32_t loads = config::CacheLoadCount();
  EXPECT_EQ(kxvisaConfigFileCheckUpdates(VI_FALSE), ReleaseStatus());
  EXPECT_EQ(kxvisaConfigFileCheckUpdates(VI_FALSE), ReleaseStatus());
  EXPECT_EQ(kxvisaConfigFileCheckUpdates(VI_TRUE), ReleaseStatus());  // still suspended once
  dir.Write("c.ini", "[S]\nk=new\n");
  SetWriteTime(file, 1700000005, 0);
  EXPECT_EQ(GetString(file, "S", "k"), "old");
  EXPECT_EQ(config::CacheLoadCount(), loads);
  // While suspended the timestamp is the cached one, and the change test
  // that honours suspension looks at nothing.
  kxvisaFileTime t{1, 1};
  EXPECT_EQ(visaGetIniTimestamp(file.c_str(), &t), VI_SUCCESS);
  EXPECT_TRUE(t == TimeOf(1700000000, 0));
  kxvisaFileTime zero{0, 0};
  EXPECT_EQ(kxvisaConfigFileUpdated(dir.File("missing").c_str(), VI_TRUE, VI_TRUE, &zero), VI_FALSE);
  // Another file is not served from the cache time.
  EXPECT_EQ(visaGetIniTimestamp(dir.File("missing").c_str(), &t), VI_ERROR_FILE_ACCESS);

  EXPECT_EQ(kxvisaConfigFileCheckUpdates(VI_TRUE), ReleaseStatus());
  EXPECT_EQ(GetString(file, "S", "k"), "new");
  EXPECT_EQ(config::CacheLoadCount(), loads + 1);
  EXPECT_EQ(visaGetIniTimestamp(file.c_str(), &t), VI_SUCCESS);
  EXPECT_TRUE(t == TimeOf(1700000005, 0));

  // An unmatched resumption leaves the count at -1, which suspends too.
  EXPECT_EQ(kxvisaConfigFileCheckUpdates(VI_TRUE), ReleaseStatus());
  EXPECT_EQ(kxvisaConfigFileUpdated(dir.File("missing").c_str(), VI_TRUE, VI_TRUE, &zero), VI_FALSE);
  // Any value other than VI_TRUE suspends.
  EXPECT_EQ(kxvisaConfigFileCheckUpdates(2), ReleaseStatus());
  EXPECT_EQ(kxvisaConfigFileCheckUpdates(VI_FALSE), ReleaseStatus());
  EXPECT_EQ(kxvisaConfigFileUpdated(dir.File("missing").c_str(), VI_TRUE, VI_TRUE, &zero), VI_FALSE);
  EXPECT_EQ(kxvisaConfigFileCheckUpdates(VI_TRUE), ReleaseStatus());
  EXPECT_EQ(kxvisaConfigFileUpdated(dir.File("missing").c_str(), VI_TRUE, VI_TRUE, &zero), VI_TRUE);
}

TEST(IniCache, OneFileAtATime) {
  TempDir dir;
  S a = dir.Write("a.ini", "[S]\nk=a\n"), b = dir.Write("b.ini", "[S]\nk=b\n");
  uint32_t loads = config::CacheLoadCount();
  EXPECT_EQ(GetString(a, "S", "k"), "a");
  EXPECT_EQ(GetString(b, "S", "k"), "b");
  EXPECT_EQ(GetString(a, "S", "k"), "a");
  EXPECT_EQ(config::CacheLoadCount(), loads + 3);
  // The cached name is compared exactly: another spelling is another file.
  EXPECT_EQ(GetString(dir.path() + "//a.ini", "S", "k"), "a");
  EXPECT_EQ(config::CacheLoadCount(), loads + 4);
}

TEST(IniCache, ReleaseFormEmptiesTheCache) {
  TempDir dir;
  S file = dir.Write("c.ini", "[S]\nk=1\n");
  EXPECT_EQ(GetString(file, "S", "k"), "1");
  uint32_t loads = config::CacheLoadCount();
  char buf[8] = "keep";
  EXPECT_EQ(visaGetIniString("", "", "", "dflt", buf), ReleaseStatus());
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(visaGetIniString("", "", "", nullptr, nullptr), ReleaseStatus());
  EXPECT_EQ(visaGetIniString("", "", "", "", const_cast<char *>("")), ReleaseStatus());  // as detach calls it
  EXPECT_EQ(GetString(file, "S", "k"), "1");
  EXPECT_EQ(config::CacheLoadCount(), loads + 1);
  // Not the release form: an empty file name with a section or key.
  EXPECT_EQ(GetString("", "S", "", "d"), "d");
}

TEST(IniChangeTest, FileUpdatedAndTimestamp) {
  TempDir dir;
  S file = dir.Write("t.ini", "[S]\n");
  SetWriteTime(file, 1700000000, 123456789);
  const kxvisaFileTime expected = TimeOf(1700000000, 123456789);

  kxvisaFileTime t{0, 0};
  EXPECT_EQ(kxvisaConfigFileUpdated(file.c_str(), VI_FALSE, VI_FALSE, &t), VI_TRUE);
  EXPECT_TRUE(t == (kxvisaFileTime{0, 0}));  // not stored
  EXPECT_EQ(kxvisaConfigFileUpdated(file.c_str(), VI_TRUE, VI_FALSE, &t), VI_TRUE);
  EXPECT_TRUE(t == expected);
  EXPECT_EQ(kxvisaConfigFileUpdated(file.c_str(), VI_TRUE, VI_FALSE, &t), VI_FALSE);
  EXPECT_EQ(kxvisaConfigFileUpdated(file.c_str(), VI_TRUE, VI_TRUE, &t), VI_FALSE);
  kxvisaFileTime ts{0, 0};
  EXPECT_EQ(visaGetIniTimestamp(file.c_str(), &ts), VI_SUCCESS);
  EXPECT_TRUE(ts == expected);
  // The file's own separators may be backslashes.
  S backslashed = file;
  for (char &c : backslashed)
    if (c == '/') c = '\\';
  EXPECT_EQ(visaGetIniTimestamp(backslashed.c_str(), &ts), VI_SUCCESS);
  EXPECT_TRUE(ts == expected);

  S missing = dir.File("gone.ini");
  for (int i = 0; i < 2; ++i) {
    kxvisaFileTime m{5, 6};
    EXPECT_EQ(kxvisaConfigFileUpdated(missing.c_str(), VI_TRUE, VI_FALSE, &m), VI_TRUE);
    EXPECT_TRUE(m == (kxvisaFileTime{0, 0}));
    EXPECT_EQ(kxvisaConfigFileUpdated(missing.c_str(), VI_TRUE, VI_FALSE, &m), VI_TRUE);
  }
  kxvisaFileTime m{5, 6};
  EXPECT_EQ(visaGetIniTimestamp(missing.c_str(), &m), VI_ERROR_FILE_ACCESS);
  EXPECT_TRUE(m == (kxvisaFileTime{0, 0}));
  EXPECT_EQ(visaGetIniTimestamp("", &m), VI_ERROR_FILE_ACCESS);
}

// A file rewritten in place while it is queried: every answer is one of the
// versions or the default (a half-written file), never a crash; once the
// writer stops, a new write time brings the last version.
TEST(IniCache, FileChangingWhileRead) {
  TempDir dir;
  S file = dir.Write("w.ini", "[S]\nk=1111\n");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    S big;
    for (int i = 0; i < 2000; ++i) big += "pad" + std::to_string(i) + "=" + S(50, 'p') + "\n";
    for (int round = 0; !stop.load(); ++round) {
      FILE *f = fopen(file.c_str(), "wb");
      if (!f) continue;
      S text = "[S]\n" + big + "k=" + (round % 2 ? "2222" : "1111") + "\n";
      for (size_t at = 0; at < text.size(); at += 997) fwrite(text.data() + at, 1, std::min<size_t>(997, text.size() - at), f);
      fclose(f);
    }
  });
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  int answers = 0;
  while (std::chrono::steady_clock::now() < until) {
    S v = GetString(file, "S", "k", "none");
    EXPECT_TRUE(v == "1111" || v == "2222" || v == "none") << v;
    ++answers;
  }
  stop = true;
  writer.join();
  EXPECT_GT(answers, 0);
  dir.Write("w.ini", "[S]\nk=3333\n");
  SetWriteTime(file, 1800000000, 0);
  EXPECT_EQ(GetString(file, "S", "k", "none"), "3333");
}

// ---- the semaphore seam ------------------------------------------------

// A recursive semaphore with a time-out, standing in for the process
// semaphores of the library.
struct FakeSem {
  std::recursive_mutex mutex;
  std::atomic<int> holds{0};
  std::atomic<int> allocs{0};
  std::string name;
  ViUInt16 system = 9, type = 9;
};
FakeSem g_fake;

ViStatus FakeAlloc(ViConstString name, ViUInt16 system, ViUInt16 type, kxvisaSemHandle *sem) {
  // Threads may allocate at the same moment, as with the library's own
  // allocation (which its process lock serialises).
  static std::mutex allocating;
  std::lock_guard<std::mutex> lock(allocating);
  ++g_fake.allocs;
  g_fake.name = name;
  g_fake.system = system;
  g_fake.type = type;
  *sem = &g_fake;
  return VI_SUCCESS;
}
ViStatus FakeAcquire(kxvisaSemHandle sem, ViUInt32 timeout, ViBoolean *acquired) {
  if (!sem) return VI_ERROR_INV_OBJECT;
  auto *f = static_cast<FakeSem *>(sem);
  // Finite waits poll try_lock (timed locks escape the thread sanitizer).
  bool ok = false;
  if (timeout == VI_TMO_INFINITE) {
    f->mutex.lock();
    ok = true;
  } else {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    while (!(ok = f->mutex.try_lock()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (ok) ++f->holds;
  if (acquired) *acquired = ok;
  return ok ? VI_SUCCESS : VI_ERROR_TMO;
}
ViStatus FakeRelease(kxvisaSemHandle sem, ViBoolean *acquired) {
  if (!sem) return VI_ERROR_INV_OBJECT;
  if (acquired && !*acquired) return VI_SUCCESS;
  auto *f = static_cast<FakeSem *>(sem);
  if (f->holds == 0) return VI_ERROR_SESN_NLOCKED;
  --f->holds;
  f->mutex.unlock();
  if (acquired) *acquired = 0;
  return VI_SUCCESS;
}
ViStatus FailingAlloc(ViConstString, ViUInt16, ViUInt16, kxvisaSemHandle *) { return VI_ERROR_ALLOC; }

class IniSemaphoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::SemOps ops{FakeAlloc, FakeAcquire, FakeRelease};
    config::SetSemOpsForTesting(&ops);
  }
  void TearDown() override {
    lib::SetUnloading(false);
    config::SetSemOpsForTesting(nullptr);
  }
};

TEST_F(IniSemaphoreTest, AllocatedOnceAndHeldAroundEveryUse) {
  TempDir dir;
  S file = dir.Write("s.ini", "[S]\nk=1\n");
  const int allocs = g_fake.allocs;
  ViStatus st;
  EXPECT_EQ(GetString(file, "S", "k", "d", &st), "1");
  EXPECT_EQ(st, VI_SUCCESS);
  EXPECT_EQ(g_fake.name, "KX-VISA INI service mutex");
  EXPECT_EQ(g_fake.system, 0);
  EXPECT_EQ(g_fake.type, 1);
  EXPECT_EQ(config::IniSemaphore(), &g_fake);
  EXPECT_EQ(kxvisaConfigFileCheckUpdates(VI_FALSE), VI_SUCCESS);
  EXPECT_EQ(kxvisaConfigFileCheckUpdates(VI_TRUE), VI_SUCCESS);
  kxvisaFileTime t{0, 0};
  EXPECT_EQ(visaGetIniTimestamp(file.c_str(), &t), VI_SUCCESS);
  EXPECT_EQ(kxvisaConfigFileUpdated(file.c_str(), VI_TRUE, VI_FALSE, &t), VI_FALSE);
  EXPECT_EQ(visaGetIniString("", "", "", "", nullptr), VI_SUCCESS);
  EXPECT_EQ(g_fake.allocs, allocs + 1);
  EXPECT_EQ(g_fake.holds, 0);  // every acquisition was released
}

// Queries from several threads on alternating files.
TEST_F(IniSemaphoreTest, ConcurrentQueries) {
  TempDir dir;
  S a = dir.Write("a.ini", "[S]\nk=a\nn=1\n"), b = dir.Write("b.ini", "[S]\nk=b\nn=2\n");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        bool useA = (i + t) % 2;
        if (GetString(useA ? a : b, "S", "k") != (useA ? "a" : "b")) ++wrong;
        if (visaGetIniLong((useA ? a : b).c_str(), "S", "n", 0, nullptr) != (useA ? 1 : 2)) ++wrong;
        if (i % 50 == 0) visaGetIniString("", "", "", nullptr, nullptr);
      }
    });
  for (auto &th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(g_fake.holds, 0);
}

// While unloading the time-out is 0: a query that cannot get the semaphore
// delivers the default, reports the time-out, leaves the cache alone and
// releases nothing of the holder's.
TEST_F(IniSemaphoreTest, FailedAcquisitionNeverTouchesTheCache) {
  TempDir dir;
  S file = dir.Write("s.ini", "[S]\nk=1\n");
  EXPECT_EQ(GetString(file, "S", "k"), "1");
  uint32_t loads = config::CacheLoadCount();
  lib::SetUnloading(true);
  std::atomic<bool> held{false}, done{false};
  std::thread holder([&] {
    ViBoolean acquired = 0;
    FakeAcquire(&g_fake, VI_TMO_INFINITE, &acquired);
    held = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    FakeRelease(&g_fake, &acquired);
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ViStatus st;
  EXPECT_EQ(GetString(file, "S", "k", "dflt", &st), "dflt");
  EXPECT_EQ(st, VI_ERROR_TMO);
  EXPECT_EQ(visaGetIniLong(file.c_str(), "S", "k", 9, nullptr), 9);
  EXPECT_EQ(kxvisaConfigFileCheckUpdates(VI_FALSE), VI_ERROR_TMO);
  EXPECT_EQ(visaGetIniString("", "", "", nullptr, nullptr), VI_ERROR_TMO);  // cache kept
  kxvisaFileTime t{0, 0};
  EXPECT_EQ(kxvisaConfigFileUpdated(file.c_str(), VI_TRUE, VI_FALSE, &t), VI_TRUE);  // needs no cache
  EXPECT_EQ(visaGetIniTimestamp(file.c_str(), &t), VI_SUCCESS);
  EXPECT_EQ(g_fake.holds, 1);  // the holder's acquisition is intact
  done = true;
  holder.join();
  // Nothing was suspended, dropped or loaded meanwhile.
  EXPECT_EQ(GetString(file, "S", "k"), "1");
  EXPECT_EQ(config::CacheLoadCount(), loads);
  kxvisaFileTime zero{0, 0};
  EXPECT_EQ(kxvisaConfigFileUpdated(dir.File("missing").c_str(), VI_TRUE, VI_TRUE, &zero), VI_TRUE);
}

// During attach no semaphore can be allocated: the queries still deliver
// the file's values, and report the release status of a null handle.
TEST_F(IniSemaphoreTest, WithoutSemaphoreQueriesStillWork) {
  config::SemOps ops{FailingAlloc, visaSemAcquire, visaSemRelease};
  config::SetSemOpsForTesting(&ops);
  TempDir dir;
  S file = dir.Write("s.ini", "[VISA-CONFIG]\nNumSystemSems=64\n");
  ViStatus st;
  EXPECT_EQ(GetString(file, "VISA-CONFIG", "NumSystemSems", "512", &st), "64");
  EXPECT_EQ(st, VI_ERROR_INV_OBJECT);
  EXPECT_EQ(visaGetIniLong(file.c_str(), "VISA-CONFIG", "NumSystemSems", 512, nullptr), 64);
  EXPECT_EQ(config::IniSemaphore(), nullptr);
  EXPECT_EQ(kxvisaConfigFileCheckUpdates(VI_FALSE), VI_ERROR_INV_OBJECT);
  kxvisaFileTime zero{0, 0};
  EXPECT_EQ(kxvisaConfigFileUpdated(dir.File("missing").c_str(), VI_TRUE, VI_TRUE, &zero), VI_FALSE);
  EXPECT_EQ(kxvisaConfigFileCheckUpdates(VI_TRUE), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(visaGetIniString("", "", "", "", nullptr), VI_ERROR_INV_OBJECT);
}

// With no semaphore to be had after attach (a full process semaphore
// table), threads querying at once still share the cache safely: two files
// queried in turn make every query discard and rebuild the cached store.
TEST_F(IniSemaphoreTest, WithoutSemaphoreConcurrentQueriesShareTheCacheSafely) {
  config::SemOps ops{FailingAlloc, visaSemAcquire, visaSemRelease};
  config::SetSemOpsForTesting(&ops);
  TempDir dir;
  S a = dir.Write("a.ini", "[S]\nk=1\n"), b = dir.Write("b.ini", "[S]\nk=2\n");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        if (visaGetIniLong(a.c_str(), "S", "k", 0, nullptr) != 1) ++wrong;
        if (visaGetIniLong(b.c_str(), "S", "k", 0, nullptr) != 2) ++wrong;
      }
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

extern "C" int config_c_api_check(const char *file);

namespace {

TEST(IniQueries, DrivenFromC) {
  TempDir dir;
  S file = dir.Write("c.ini", "[S]\nName Line1=ab\nName Line2=cd\nNum=42\nItem3=7\n");
  EXPECT_EQ(config_c_api_check(file.c_str()), 0);
}

}  // namespace
