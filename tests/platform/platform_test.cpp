// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "kxvisa/platform.h"
#include "platform/os.h"

namespace {

// The result is a truth value, 1 for equal, not an order as from strcmp. Folding covers the ASCII
// letters only: the bytes 0xE4 and 0xC4 differ by 0x20, just as 'a' and 'A' do, and still count as
// different. A string never equals its own prefix, whichever side is the shorter.
TEST(Strings, CaseInsensitiveEquality) {
  struct Case {
    const char *a, *b;
    ViBoolean equal;
  } cases[] = {
      {"abc", "ABC", 1}, {"abc", "abd", 0}, {"abc", "ab", 0}, {"ab", "abc", 0},
      {"", "", 1},       {"A[", "a[", 1},   {"\xe4", "\xc4", 0}, {"x y", "X Y", 1},
  };
  for (const Case &c : cases) EXPECT_EQ(visaStricmp(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

// A bound of 0 means no bound: "abc" and "ABCD" differ with n = 0, so both strings are compared to
// their ends. With 7, "visa:/x" fails on its seventh character, 'x' against '/'. A bound past the
// end stops at the terminator, so "ab" equals "AB" with n = 5 but not "ABC".
TEST(Strings, BoundedEquality) {
  struct Case {
    const char *a, *b;
    ViUInt32 n;
    ViBoolean equal;
  } cases[] = {
      {"VISA://host/x", "visa://", 7, 1}, {"visa:/x", "visa://", 7, 0},
      {"abc", "aXX", 1, 1},               {"abc", "bbc", 1, 0},
      {"abc", "ABC", 0, 1},               {"abc", "ABCD", 0, 0},
      {"ab", "AB", 5, 1},                 {"ab", "ABC", 5, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(visaStrnicmp(c.a, c.b, c.n), c.equal) << c.a << " / " << c.b << " n=" << c.n;
}

TEST(Heap, ReallocOfNullIsZeroFilledAndFreeOfNullIsIgnored) {
  auto *p = static_cast<unsigned char *>(visaRealloc(nullptr, 16));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], 0);
  p[0] = 7;
  // Growing may move the block, so the old pointer is replaced; the byte written before must come
  // along.
  p = static_cast<unsigned char *>(visaRealloc(p, 4096));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 7);
  visaFree(p);
  visaFree(nullptr);
  auto *q = static_cast<unsigned char *>(visaCallocDbg(4, 8, "file", 1));
  ASSERT_NE(q, nullptr);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(q[i], 0);
  // The standard realloc may free the block and return null for size 0; this one returns a block
  // that the caller still has to free.
  q = static_cast<unsigned char *>(visaReallocDbg(q, 0, "file", 2));
  EXPECT_NE(q, nullptr);  // shrinking to 0 keeps a valid block
  visaFree(q);
}

TEST(Process, IdentityAndLiveness) {
  EXPECT_EQ(visaProcGetID(), ViUInt32(getpid()));
  EXPECT_EQ(visaProcIsSame(5, 5), VI_TRUE);
  EXPECT_EQ(visaProcIsSame(5, 6), VI_FALSE);

  // 7 is neither VI_TRUE nor VI_FALSE, so the check below passes only if the call wrote its
  // output.
  ViBoolean alive = 7;
  ASSERT_EQ(visaProcIsAlive(visaProcGetID(), &alive), VI_SUCCESS);
  EXPECT_EQ(alive, VI_TRUE);

  // No process: 0, an identifier beyond pid_t, and one that is surely free.
  for (ViUInt32 pid : {0u, 0x80000001u, 0xFFFFFFFFu, 0x3FFFFFF0u}) {
    // Set again for each identifier, or the VI_FALSE of the previous round could hide a call that
    // writes nothing.
    alive = 7;
    EXPECT_EQ(visaProcIsAlive(pid, &alive), VI_SUCCESS) << pid;
    EXPECT_EQ(alive, VI_FALSE) << pid;
  }

  // A child that has exited but is not reaped yet (a zombie) is not alive;
  // once reaped it is gone.
  pid_t child = fork();
  // _exit keeps the child from running the exit handlers and flushing the stdio buffers it
  // inherited from the test process.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // The child may still be running at first, so it is polled for about a second at most, 200 times
  // 5 ms.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(visaProcIsAlive(ViUInt32(child), &alive), VI_SUCCESS);
    if (!alive) break;
    usleep(5000);
  }
  EXPECT_EQ(alive, VI_FALSE);
  waitpid(child, nullptr, 0);
  ASSERT_EQ(visaProcIsAlive(ViUInt32(child), &alive), VI_SUCCESS);
  EXPECT_EQ(alive, VI_FALSE);
}

TEST(Process, ThreadIdsDiffer) {
  ViUInt32 mine = visaThreadGetID(), other = 0;
  // The join comes before the checks, so other is written by then without a race.
  std::thread([&] { other = visaThreadGetID(); }).join();
  EXPECT_NE(mine, other);
  EXPECT_NE(other, 0u);
}

TEST(Time, TicksAdvanceAndSleepWaits) {
  ViUInt32 start = visaGetTickCount();
  visaSleep(20);
  ViUInt32 elapsed = visaGetTickCount() - start;
  EXPECT_GE(elapsed, 19u);
  EXPECT_LT(elapsed, 5000u);
  visaSleep(0);  // yields, returns
  // Intervals by unsigned subtraction survive the wrap.
  ViUInt32 before = 0xFFFFFFF0u, after = 0x10u;
  // The first tick lies 0x10 before the wrap and the second 0x10 after it, which makes 0x20 modulo
  // 2^32.
  EXPECT_EQ(after - before, 0x20u);
}

TEST(Library, LoadSymbolFree) {
  kxvisaLibHandle lib = reinterpret_cast<kxvisaLibHandle>(1);
  ASSERT_EQ(visaLibLoad(KXVISA_TEST_LIBRARY, &lib), VI_SUCCESS);
  ASSERT_NE(lib, nullptr);
  void *sym = reinterpret_cast<void *>(1);
  EXPECT_EQ(visaLibSymbol(lib, "visaStricmp", &sym), VI_SUCCESS);
  EXPECT_NE(sym, nullptr);
  // sym still holds the address found above, so the null check after this shows that a failed
  // lookup clears it.
  EXPECT_EQ(visaLibSymbol(lib, "noSuchSymbolAnywhere", &sym), VI_ERROR_LIBRARY_NFOUND);
  EXPECT_EQ(sym, nullptr);
  EXPECT_EQ(visaLibFree(lib), VI_SUCCESS);
  // Unlike visaFree, freeing a null library handle is reported as an error.
  EXPECT_EQ(visaLibFree(nullptr), VI_ERROR_CLOSING_FAILED);
}

TEST(NullOutputs, AreRefusedNotWrittenThrough) {
  EXPECT_EQ(visaProcIsAlive(visaProcGetID(), nullptr), VI_ERROR_USER_BUF);
  EXPECT_EQ(visaLibLoad(KXVISA_TEST_LIBRARY, nullptr), VI_ERROR_USER_BUF);
  // A real handle and an existing symbol leave the null output as the only reason for the refusal
  // below.
  kxvisaLibHandle lib = nullptr;
  ASSERT_EQ(visaLibLoad(KXVISA_TEST_LIBRARY, &lib), VI_SUCCESS);
  EXPECT_EQ(visaLibSymbol(lib, "visaStricmp", nullptr), VI_ERROR_USER_BUF);
  visaLibFree(lib);
}

TEST(Library, FailedLoadsLeaveNullHandle) {
  kxvisaLibHandle lib = reinterpret_cast<kxvisaLibHandle>(1);
  EXPECT_EQ(visaLibLoad("/no/such/library.so", &lib), VI_ERROR_LIBRARY_NFOUND);
  EXPECT_EQ(lib, nullptr);
  // A name of 260 characters does not fit with its terminator, even when a
  // file of that name exists.
  std::string dir = "/tmp/kxvisa-libname-" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  // The fill brings the path to 259 characters: a directory name of 25 gets 1 slash and 233 'x'.
  std::string name = dir + "/" + std::string(259 - dir.size() - 1, 'x');
  ASSERT_EQ(name.size(), 259u);
  std::string longer = name + "y";
  // Both links lead to a loadable library, so only the length of the name can make the longer one
  // fail.
  symlink(KXVISA_TEST_LIBRARY, name.c_str());
  symlink(KXVISA_TEST_LIBRARY, longer.c_str());
  lib = reinterpret_cast<kxvisaLibHandle>(1);
  EXPECT_EQ(visaLibLoad(longer.c_str(), &lib), VI_ERROR_LIBRARY_NFOUND);
  EXPECT_EQ(lib, nullptr);
  EXPECT_EQ(visaLibLoad(name.c_str(), &lib), VI_SUCCESS);
  if (lib) visaLibFree(lib);
  unlink(name.c_str());
  unlink(longer.c_str());
  rmdir(dir.c_str());
}

TEST(Files, BackslashesNameRealFilesAndTimesSeeSubsecondChanges) {
  std::string path = "/tmp/kxvisa-ft-" + std::to_string(getpid()) + ".ini";
  std::string windowsStyle = path;
  for (char &c : windowsStyle)
    if (c == '/') c = '\\';
  unsigned char t1[8], t2[8], zero[8] = {};
  // The file does not exist yet; a failed query must also zero all eight bytes, which t1 does not
  // hold beforehand.
  EXPECT_FALSE(kxvisa::os::LastWriteTime(windowsStyle.c_str(), t1));
  EXPECT_EQ(memcmp(t1, zero, 8), 0);
  { std::ofstream(path) << "a"; }
  ASSERT_TRUE(kxvisa::os::LastWriteTime(windowsStyle.c_str(), t1));
  // The first entry is the access time, left alone by UTIME_OMIT; the second is the modification
  // time under test.
  timespec times[2] = {{0, UTIME_OMIT}, {}};
  clock_gettime(CLOCK_REALTIME, &times[1]);
  // The remainder keeps the nanoseconds in range without touching the seconds: 700000000 becomes
  // 200000000.
  times[1].tv_nsec = (times[1].tv_nsec + 500000000) % 1000000000;  // same second or not, a new time
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  ASSERT_TRUE(kxvisa::os::LastWriteTime(path.c_str(), t2));
  EXPECT_NE(memcmp(t1, t2, 8), 0);
  // 1601-based: any time after 1970 has a high word above 0x019DB1DE.
  uint32_t high = t2[4] | t2[5] << 8 | t2[6] << 16 | uint32_t(t2[7]) << 24;
  EXPECT_GT(high, 0x019DB1DEu);
  FILE *f = kxvisa::os::OpenForRead(windowsStyle.c_str());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fgetc(f), 'a');
  fclose(f);
  unlink(path.c_str());
}

TEST(Registry, KeysAndValuesFromTheRegistryFile) {
  std::string path = "/tmp/kxvisa-reg-" + std::to_string(getpid()) + ".ini";
  {
    // The inner scope closes the stream, so the text is in the file before the registry is read.
    std::ofstream out(path);
    // The InstDir of the first section must not be found through the second key. The second
    // section differs from the key asked for in case and has blanks inside its brackets, and its
    // value has blanks and quotes to strip.
    out << "; comment\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\nInstDir=/wrong\n"
           "[ hkey_local_machine\\software\\velantix\\kx-visa for windows ce ]\n"
           "  instdir = \"/opt/kx visa\"  \nEmpty=\n";
  }
  // Copied into a string, with an unset variable taken as empty, because setenv below replaces the
  // value.
  std::string old = kxvisa::os::GetEnv("KXVISA_REGISTRY") ? kxvisa::os::GetEnv("KXVISA_REGISTRY") : "";
  setenv("KXVISA_REGISTRY", path.c_str(), 1);
  kxvisa::os::RegistryKey *key = kxvisa::os::RegistryOpen("SOFTWARE\\Velantix\\KX-VISA for Windows CE");
  ASSERT_NE(key, nullptr);
  std::string v;
  EXPECT_TRUE(kxvisa::os::RegistryQuery(key, "InstDir", &v));
  EXPECT_EQ(v, "/opt/kx visa");
  // An entry without text is found and overwrites v with an empty string, whereas a missing one
  // returns false.
  EXPECT_TRUE(kxvisa::os::RegistryQuery(key, "EMPTY", &v));
  EXPECT_EQ(v, "");
  EXPECT_FALSE(kxvisa::os::RegistryQuery(key, "Missing", &v));
  kxvisa::os::RegistryClose(key);
  EXPECT_EQ(kxvisa::os::RegistryOpen("SOFTWARE\\Nothing"), nullptr);
  // A registry file that cannot be opened looks like a missing key. The path is followed anew
  // here, although a key was already opened from the other file.
  setenv("KXVISA_REGISTRY", "/no/such/registry.ini", 1);
  EXPECT_EQ(kxvisa::os::RegistryOpen("SOFTWARE\\Velantix\\KX-VISA for Windows CE"), nullptr);
  setenv("KXVISA_REGISTRY", old.c_str(), 1);
  unlink(path.c_str());
}

}  // namespace
