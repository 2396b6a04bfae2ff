// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>

#include "config/ini_store.h"
#include "config_fixture.h"

namespace {

using namespace kxvisa::config;
using kxvisa::test::TempDir;

// The store as text: "[section]name=value|name=value" per section.
std::string Dump(const IniFile *store) {
  std::string out;
  for (int32_t i = 1; i <= ListCount(store->sections); ++i) {
    const IniSection *s = *static_cast<IniSection **>(ListElemAddress(store->sections, i));
    out += "[" + std::string(s->name) + "]";
    for (int32_t k = 1; k <= ListCount(s->keys); ++k) {
      const IniEntry *e = *static_cast<IniEntry **>(ListElemAddress(s->keys, k));
      if (k > 1) out += "|";
      out += std::string(e->name) + "=" + e->value;
    }
  }
  return out;
}

class IniStoreTest : public ::testing::Test {
 protected:
  // Loads the bytes with the options the configuration cache uses.
  IniFile *Load(const std::string &bytes, int *rc, int32_t quotes = kIniDoubleQuotes | kIniSingleQuotes,
                int32_t acceptEmpty = 0) {
    IniFile *store = IniCreate();
    EXPECT_NE(store, nullptr);
    IniSetOptions(store, acceptEmpty, quotes);
    *rc = IniLoad(store, dir_.Write("t.ini", bytes).c_str());
    return store;
  }
  std::string LoadDump(const std::string &bytes, int32_t quotes = kIniDoubleQuotes | kIniSingleQuotes,
                       int32_t acceptEmpty = 0) {
    int rc;
    IniFile *store = Load(bytes, &rc, quotes, acceptEmpty);
    EXPECT_EQ(rc, 0);
    std::string d = Dump(store);
    IniDestroy(store);
    return d;
  }
  TempDir dir_;
};

using S = std::string;

TEST_F(IniStoreTest, LineSyntax) {
  struct Case {
    S file, store;
  } cases[] = {
      {"", ""},
      {"; only a comment\n   ;indented\n", ""},
      {"[S]\nk=v", "[S]k=v"},
      {"k=v\n[S]\nx=1", "[S]x=1"},                           // keys before the first header dropped
      {"[ S  ] trailing text\nk=v", "[S]k=v"},               // name trimmed, text after ] ignored
      {"[S]\n[bad\nk=v", "[S]k=v"},                          // header without ]: keys go to S
      {"[S]\n[]\n[ \t]\nk=v", "[S]k=v"},                     // empty names are malformed
      {"[a]b]\nk=v", "[a]k=v"},                              // first ] ends the name
      {"[S]\nk==v=w", "[S]k==v=w"},                          // the first = separates
      {"[S]\n=v\n  = v\nnoequals\nk=v", "[S]k=v"},           // empty name, no =
      {"[S]\nk=\nj=  \t\nm=1", "[S]m=1"},                    // empty values are malformed
      {"[S]\n\tk \f=\v v w \t", "[S]k=v w"},                 // C-locale white space
      {"[S]\na b = c", "[S]a b=c"},                          // inner white space stays
      {"[S]\nk=a;b # c\n#x=1", "[S]k=a;b # c|#x=1"},         // ; and # mean nothing there
      {"[S]\nk=1\nk=2\n[S]\nj=3", "[S]k=1|k=2[S]j=3"},       // duplicates kept in order
      {"[S]\n\xC4\xE9=\xFF\x01", "[S]\xC4\xE9=\xFF\x01"},    // bytes kept as they are
  };
  for (const Case &c : cases) EXPECT_EQ(LoadDump(c.file), c.store) << c.file;
  EXPECT_EQ(LoadDump("[S]\nk=\nj= ", 3, 1), "[S]k=|j=");  // accepted when the store takes them
}

TEST_F(IniStoreTest, Quotes) {
  struct Case {
    S value, both, doubleOnly;
  } cases[] = {
      {"\"abc\"", "abc", "abc"},
      {"'abc'", "abc", "'abc'"},
      {"\"\"", "", ""},                       // stored empty although empty values are refused
      {"\"", "\"", "\""},                     // a lone quote stays
      {"'", "'", "'"},
      {"\" a  b \"", " a  b ", " a  b "},     // white space between quotes stays
      {"\"'a'\"", "'a'", "'a'"},              // one pair at most
      {"'\"a\"'", "\"a\"", "'\"a\"'"},
      {"\"a'", "\"a'", "\"a'"},               // unpaired
      {"a\"b\"", "a\"b\"", "a\"b\""},         // quotes inside mean nothing
      {"\"a\\\"", "a\\", "a\\"},              // no escapes
  };
  for (const Case &c : cases) {
    EXPECT_EQ(LoadDump("[S]\nk=" + c.value), "[S]k=" + c.both) << c.value;
    EXPECT_EQ(LoadDump("[S]\nk=" + c.value, kIniDoubleQuotes), "[S]k=" + c.doubleOnly) << c.value;
  }
  EXPECT_EQ(LoadDump("[S]\nk=\"a\"", 0), "[S]k=\"a\"");
}

TEST_F(IniStoreTest, LineEndsGiveTheSameStore) {
  const S expected = "[S]a=1|b=2[T]c=3";
  for (const char *e : {"\n", "\r\n", "\r", "\n\r"}) {
    S end = e;
    EXPECT_EQ(LoadDump("[S]" + end + "a=1" + end + end + "b=2" + end + "[T]" + end + "c=3" + end), expected)
        << "end " << int(end[0]);
  }
  S nul("\0", 1);
  EXPECT_EQ(LoadDump("[S]" + nul + "a=1" + nul + nul + "b=2\r" + nul + "[T]\n" + nul + "\n" + "c=3"), expected);
  // Mixed and repeated ends, blank lines of white space, no final end.
  EXPECT_EQ(LoadDump("\r\n \t\r\n[S]\r\r\n\n\ra=1\n\n\r\rb=2\r\n\r\n[T]\n\r\n\rc=3"), expected);
}

TEST_F(IniStoreTest, LineEndsAcrossChunks) {
  // Lines of varying length so that terminators and pairs fall on every
  // offset of the 2084-byte chunks.
  S file = "[S]\r\n";
  const char *ends[] = {"\r\n", "\n", "\r", "\n\r", "\r\n\r\n"};
  for (int i = 0; i < 3000; ++i)
    file += "k" + std::to_string(i) + "=" + S(size_t(i % 37), 'x') + std::to_string(i) + ends[i % 5];
  int rc;
  IniFile *store = Load(file, &rc);
  ASSERT_EQ(rc, 0);
  for (int i = 0; i < 3000; ++i) {
    const char *v;
    ASSERT_EQ(IniGetString(store, "S", ("k" + std::to_string(i)).c_str(), &v), 1) << i;
    EXPECT_EQ(S(v), S(size_t(i % 37), 'x') + std::to_string(i));
  }
  IniDestroy(store);
}

TEST_F(IniStoreTest, ByteOrderMarks) {
  struct Case {
    S prefix;
    int rc;
  } cases[] = {
      {"\xEF\xBB\xBF", 0},     {S("\xFF\xFE", 2), -3},           {S("\xFE\xFF", 2), -3},
      {S("\xFF\xFE\0\0", 4), -3}, {S("\0\0\xFE\xFF", 4), -3},    {"\xEF\xBB", 0},
  };
  for (const Case &c : cases) {
    int rc;
    IniFile *store = Load(c.prefix + "[S]\nk=v", &rc);
    EXPECT_EQ(rc, c.rc) << c.prefix.size();
    if (c.rc == 0 && c.prefix.size() == 3) {
      EXPECT_EQ(Dump(store), "[S]k=v");
    }
    IniDestroy(store);
  }
  // Files as short as the marks themselves.
  struct Short {
    S file;
    int rc;
  } shorts[] = {{"\xEF\xBB\xBF", 0}, {S("\xFF\xFE", 2), -3}, {"\xEF\xBB", 0}, {S("\0\0\xFE", 3), 0}, {"x", 0}};
  for (const Short &c : shorts) {
    int rc;
    IniFile *store = Load(c.file, &rc);
    EXPECT_EQ(rc, c.rc) << c.file.size();
    EXPECT_EQ(Dump(store), "");
    IniDestroy(store);
  }
  // A mark after the start is part of the text.
  EXPECT_EQ(LoadDump("[S]\n\xEF\xBB\xBFk=v"), "[S]\xEF\xBB\xBFk=v");
}

TEST_F(IniStoreTest, ContinuationKeys) {
  struct Case {
    S keys, store;
  } cases[] = {
      {"X Line1=ab\nX Line2=cd\nY Line7=ef\nPort=5", "X=abcdef|Port=5"},
      {"X Line2=cd", "X Line2=cd"},                                  // no run open
      {"X Line01=a\nX Line002=b", "X=ab"},                           // leading zeros
      {"X line1=a\nX Line1a=b\nX Line=c\nX Line 1=d\nXLine1=e", "X line1=a|X Line1a=b|X Line=c|X Line 1=d|XLine1=e"},
      {"X Line1=a\nOther=b\nX Line2=c", "X=a|Other=b|X Line2=c"},    // an ordinary key ends the run
      {"X Line1=a", "X=a"},                                          // a run of one
      {"X Line1=a\nX Line2=b\nX Line1=c\nX Line3=d", "X=ab|X=cd"},   // line number 1 starts a new run
      {"X Line1=\"a \"\nX Line2=' b'", "X=a  b"},                    // quotes removed first
      {"X Line1=a\nX Line2147483646=b", "X=ab"},
      {"X Line1=a\nX Line2147483647=b\nX Line99999999999999999999=c", "X=a|X Line2147483647=b|X Line99999999999999999999=c"},
      // Numbers that would wrap round 32 bits to 1 and to a small number.
      {"X Line1=a\nX Line4294967297=b\nX Line9999999990=c", "X=a|X Line4294967297=b|X Line9999999990=c"},
      {"A Line B Line1=a\nA Line B Line2=b", "A Line B Line1=a|A Line B Line2=b"},  // first " Line" counts
      {"Long Name Line1=a\nLong Name Line2=b", "Long Name=ab"},
      {"a  Line1=x", "a =x"},                                        // base keeps its white space
  };
  for (const Case &c : cases) EXPECT_EQ(LoadDump("[S]\n" + c.keys), "[S]" + c.store) << c.keys;
  // Runs never cross sections; section names are never joined.
  EXPECT_EQ(LoadDump("[X Line1]\nX Line1=a\n[B]\nX Line2=b"), "[X Line1]X=a[B]X Line2=b");
}

TEST_F(IniStoreTest, ManyRunsStayLinear) {
  S file = "[S]\n";
  for (int i = 0; i < 100000; ++i) file += "K" + std::to_string(i % 1000) + " Line" + std::to_string(1 + i % 2) + "=v\n";
  int rc;
  IniFile *store = Load(file, &rc);
  ASSERT_EQ(rc, 0);
  const IniSection *s = *static_cast<IniSection **>(ListElemAddress(store->sections, 1));
  EXPECT_EQ(ListCount(s->keys), 50000);
  const char *v;
  ASSERT_EQ(IniGetString(store, "S", "K998", &v), 1);
  EXPECT_STREQ(v, "vv");
  IniDestroy(store);
}

TEST(IniNames, Comparison) {
  struct Case {
    const char *a, *b;
    bool equal;
  } cases[] = {
      {"SharedMemSize", "sharedMEMsize", true}, {"SharedMemSize", "  sharedmemsize \t", true},
      {"a b", "A B", true},   {"ab", "a b", false},  {"abc", "ab", false}, {"ab", "abc", false},
      {"ab", "ab\t ", true},  {"", "  ", true},      {"", "x", false},     {"x y", "x  y", false},
      {"VISA-CONFIG", " visa-config ", true},        {"[x]", "[X]", true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(IniNamesEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(IniNamesEqual(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST_F(IniStoreTest, LookupFindsFirstAndSizesResultBlock) {
  S file = "[VISA-CONFIG]\nSharedMemSize=1\nSharedMemSize=2\nshort=ab\n";
  for (size_t n : {300u, 2000u, 1100u}) file += "v" + std::to_string(n) + "=" + S(n, 'x') + "\n";
  file += "[visa-config]\nOnlyHere=1\n";
  int rc;
  IniFile *store = Load(file, &rc);
  ASSERT_EQ(rc, 0);
  const char *v = "x";
  EXPECT_EQ(IniGetString(store, " visa-config ", "sharedmemsize", &v), 1);
  EXPECT_STREQ(v, "1");
  EXPECT_EQ(IniGetString(store, "VISA-CONFIG", "OnlyHere", &v), 0);  // second section of the name
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(IniGetString(store, "Nope", "short", &v), 0);
  struct Step {
    const char *key;
    uint32_t blockSize;
  } steps[] = {
      {"short", 256}, {"v300", 301}, {"short", 301},  // 256 <= 301 <= 256 + 1024: kept
      {"v2000", 2001}, {"short", 256},                // beyond need + 1024: shrinks
      {"v1100", 1101}, {"v300", 1101},                // 1101 <= 301 + 1024: kept
  };
  for (const Step &s : steps) {
    ASSERT_EQ(IniGetString(store, "VISA-CONFIG", s.key, &v), 1) << s.key;
    EXPECT_EQ(MemBlockSize(store->result), s.blockSize) << s.key;
    EXPECT_EQ(strlen(v), s.key[0] == 'v' ? size_t(atoi(s.key + 1)) : 2u);
  }
  IniDestroy(store);
}

// Lookups in a large store against a scan written here: the first section
// of a name (compared as IniNamesEqual does), then its first key of the
// name. The file repeats sections and keys, and the queries vary case and
// surrounding white space, ask for missing names and for names that differ
// only inside. With a character classification other than the one the
// store was indexed under, the lookups must give the same answers.
TEST_F(IniStoreTest, LookupsInALargeStoreMatchAScan) {
  std::mt19937 rng(21);
  auto pick = [&](unsigned n) { return unsigned(rng() % n); };
  std::string file;
  for (int s = 0; s < 300; ++s) {
    file += "[Sec" + std::to_string(pick(120)) + (pick(3) ? "" : " x") + "]\n";
    for (int k = 0, n = 1 + int(pick(40)); k < n; ++k)
      file += "Key" + std::to_string(pick(60)) + (pick(4) ? "" : "b") + " = v" + std::to_string(s) + "." +
              std::to_string(k) + "\n";
  }
  int rc;
  IniFile *store = Load(file, &rc);
  ASSERT_EQ(rc, 0);
  auto scan = [&](const std::string &section, const std::string &key) -> std::string {
    for (int32_t i = 1; i <= ListCount(store->sections); ++i) {
      const IniSection *s = *static_cast<IniSection **>(ListElemAddress(store->sections, i));
      if (!IniNamesEqual(section.c_str(), s->name)) continue;
      for (int32_t k = 1; k <= ListCount(s->keys); ++k) {
        const IniEntry *e = *static_cast<IniEntry **>(ListElemAddress(s->keys, k));
        if (IniNamesEqual(key.c_str(), e->name)) return e->value;
      }
      return "(none)";
    }
    return "(none)";
  };
  auto vary = [&](std::string name) {
    for (char &c : name)
      if (pick(2)) c = char(isupper((unsigned char)c) ? tolower(c) : toupper(c));
    const char *pads[] = {"", " ", "\t", " \t "};
    return pads[pick(4)] + name + pads[pick(4)];
  };
  auto check = [&](int queries) {
    for (int q = 0; q < queries; ++q) {
      std::string section = vary("Sec" + std::to_string(pick(130)) + (pick(3) ? "" : " x"));
      std::string key = vary("Key" + std::to_string(pick(70)) + (pick(4) ? "" : "b"));
      const char *value = nullptr;
      int found = IniGetString(store, section.c_str(), key.c_str(), &value);
      ASSERT_EQ(found == 1 ? std::string(value) : std::string("(none)"), scan(section, key))
          << "[" << section << "] " << key;
    }
  };
  check(3000);
  const char *before = setlocale(LC_CTYPE, nullptr);
  std::string saved = before ? before : "C";
  if (setlocale(LC_CTYPE, "C.UTF-8")) {
    check(300);
    setlocale(LC_CTYPE, saved.c_str());
  }
  IniDestroy(store);
}

TEST_F(IniStoreTest, LongLinesAreReadWhole) {
  for (size_t length : {254u, 255u, 256u, 257u, 511u, 512u, 513u, 1023u, 5000u, 3u << 20}) {
    S line = "k=" + S(length - 2, 'v');
    for (const char *tail : {"\nnext=1\n", "\r\nnext=1", ""}) {
      int rc;
      IniFile *store = Load("[S]\n" + line + tail, &rc);
      ASSERT_EQ(rc, 0) << length;
      const char *v;
      ASSERT_EQ(IniGetString(store, "S", "k", &v), 1) << length;
      EXPECT_EQ(strlen(v), length - 2) << length << " tail " << strlen(tail);
      EXPECT_EQ(IniGetString(store, "S", "next", &v), *tail ? 1 : 0) << length;
      IniDestroy(store);
    }
    // A long header and a long line of white space.
    EXPECT_EQ(LoadDump("[" + S(length, 'h') + "]\nk=v\n" + S(length, ' ') + "\nj=w"),
              "[" + S(length, 'h') + "]k=v|j=w")
        << length;
  }
}

TEST_F(IniStoreTest, FailedLoads) {
  IniFile *store = IniCreate();
  EXPECT_EQ(IniLoad(store, dir_.File("missing.ini").c_str()), kIniCannotOpen);
  IniDestroy(store);
  store = IniCreate();
  EXPECT_EQ(IniLoad(store, dir_.path().c_str()), kIniNotRegular);  // a directory is never read
  IniDestroy(store);
  IniDestroy(nullptr);

  // A stream that cannot seek back past the mark passes the seek's result on.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "[S]\nk=v\n", 8), 8);
  close(fds[1]);
  FILE *pipeStream = fdopen(fds[0], "rb");
  store = IniCreate();
  EXPECT_EQ(IniLoadStream(store, pipeStream), -1);
  fclose(pipeStream);
  IniDestroy(store);
}

// A stream that delivers its bytes a few at a time and then fails.
struct FailingSource {
  std::string bytes;
  size_t at = 0, failAt;
};

ssize_t FailingRead(void *cookie, char *buf, size_t size) {
  auto *src = static_cast<FailingSource *>(cookie);
  if (src->at >= src->failAt) {
    errno = EIO;
    return -1;
  }
  size_t n = std::min({size, size_t(7), src->failAt - src->at});
  memcpy(buf, src->bytes.data() + src->at, n);
  src->at += n;
  return ssize_t(n);
}

int FailingSeek(void *cookie, off64_t *offset, int whence) {
  auto *src = static_cast<FailingSource *>(cookie);
  if (whence != SEEK_SET) return -1;
  src->at = size_t(*offset);
  return 0;
}

TEST_F(IniStoreTest, ReadErrorKeepsWhatWasParsed) {
  S file = "[S]\n";
  for (int i = 0; i < 1000; ++i) file += "k" + std::to_string(i) + "=v\n";
  FailingSource src{file, 0, 5000};
  cookie_io_functions_t io{FailingRead, nullptr, FailingSeek, nullptr};
  FILE *stream = fopencookie(&src, "rb", io);
  ASSERT_NE(stream, nullptr);
  IniFile *store = IniCreate();
  EXPECT_EQ(IniLoadStream(store, stream), kIniReadError);
  fclose(stream);
  const char *v;
  EXPECT_EQ(IniGetString(store, "S", "k1", &v), 1);
  IniDestroy(store);
}

// Arbitrary bytes: no crash, no overrun (see the sanitizer build), and the
// store keeps its invariants: names never empty nor padded.
TEST_F(IniStoreTest, JunkInput) {
  std::mt19937 rng(12345);
  const char alphabet[] = "[]=;\"' \t\r\n\0abLine1\xEF\xBB\xBF\xFF\xFE";
  for (int round = 0; round < 300; ++round) {
    S file;
    size_t length = rng() % 3000;
    bool structured = round % 2;
    for (size_t i = 0; i < length; ++i)
      file += structured ? alphabet[rng() % (sizeof alphabet - 1)] : char(rng());
    int rc;
    IniFile *store = Load(file, &rc);
    EXPECT_TRUE(rc == 0 || rc == kIniBadEncoding) << round;
    for (int32_t i = 1; i <= ListCount(store->sections); ++i) {
      const IniSection *s = *static_cast<IniSection **>(ListElemAddress(store->sections, i));
      ASSERT_TRUE(s->name[0] && !isspace((unsigned char)s->name[0]));
      for (int32_t k = 1; k <= ListCount(s->keys); ++k) {
        const IniEntry *e = *static_cast<IniEntry **>(ListElemAddress(s->keys, k));
        ASSERT_TRUE(e->name[0] && !isspace((unsigned char)e->name[0]));
        const char *v;
        // Found, or shadowed by an earlier section or key of an equal name.
        EXPECT_GE(IniGetString(store, s->name, e->name, &v), 0);
      }
    }
    IniDestroy(store);
  }
  EXPECT_EQ(LoadDump(S(100000, '\0')), "");
  EXPECT_EQ(LoadDump(S(1 << 20, '[')), "");
  EXPECT_EQ(LoadDump("[S]\n" + S(1 << 20, '=')), "[S]");
  EXPECT_EQ(LoadDump("[S]\nk" + S(1 << 20, '"')), "[S]");
  EXPECT_EQ(LoadDump("[S]\nk=" + S(1 << 20, '"')), "[S]k=" + S((1 << 20) - 2, '"'));
}

}  // namespace
