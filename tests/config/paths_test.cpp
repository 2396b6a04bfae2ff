// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "config_fixture.h"
#include "kxvisa/config.h"
#include "section/state.h"
#include "platform/os.h"

namespace {

using namespace kxvisa;
using kxvisa::test::TempDir;
using S = std::string;

constexpr char kKeyPath[] = "SOFTWARE\\Velantix\\KX-VISA for Windows CE";

// Installs the registry key of a registry file with the given lines below
// the key's header, as attach would have opened it.
void InstallRegistry(const TempDir &dir, const S &lines, const char *fileName = "registry.ini") {
  S reg = dir.Write(fileName, "[HKEY_LOCAL_MACHINE\\" + S(kKeyPath) + "]\n" + lines);
  setenv("KXVISA_REGISTRY", reg.c_str(), 1);
  os::RegistryClose(lib::RegistryKey());
  lib::SetRegistryKey(os::RegistryOpen(kKeyPath));
}

// Computes both paths from the registry lines below the key's header
// ("<no key>": no registry key open) and checks them. Each case is its own
// test, so each runs in a fresh process that computes its paths afresh.
void CheckPaths(const S &registryLines, const S &framework) {
  TempDir dir;
  if (registryLines == "<no key>")
    lib::SetRegistryKey(nullptr);
  else
    InstallRegistry(dir, registryLines);
  char fw[256], ini[260];
  memset(fw, 0x55, sizeof fw);
  memset(ini, 0x55, sizeof ini);
  EXPECT_EQ(visaConfigIniPath(ini), VI_SUCCESS);  // first: fills both
  EXPECT_EQ(S(ini), framework + "\\KXvisa\\visaconf.ini");
  EXPECT_LT(strlen(ini), 260u);
  EXPECT_EQ(visaFrameworkPath(fw), VI_SUCCESS);
  EXPECT_EQ(S(fw), framework);
  EXPECT_LT(strlen(fw), 256u);
}

#define PATH_CASE(name, lines, framework) \
  TEST(FrameworkPath, name) { CheckPaths(lines, framework); }

PATH_CASE(NoKey, "<no key>", "\\VXIpnp\\WinCE")
PATH_CASE(InstDirMissing, "Other=1\n", "\\VXIpnp\\WinCE")
PATH_CASE(InstDirEmpty, "InstDir=\n", "\\WinCE")
PATH_CASE(TrailingBackslash, "InstDir=\\Apps\\VXI\\\n", "\\Apps\\VXI\\WinCE")
PATH_CASE(TrailingSlash, "InstDir=/opt/kx/\n", "/opt/kx\\WinCE")
PATH_CASE(TwoSeparatorsKeepOne, "InstDir=/opt/kx//\n", "/opt/kx/\\WinCE")
PATH_CASE(OnlySeparator, "InstDir=\\\n", "\\WinCE")
PATH_CASE(Plain, "InstDir=\\Apps\\VXI\n", "\\Apps\\VXI\\WinCE")
PATH_CASE(Exactly127, "InstDir=" + S(127, 'x') + "\n", S(127, 'x') + "\\WinCE")
// Longer values are cut to 127 characters; a separator there is dropped.
PATH_CASE(TooLongIsCut, "InstDir=" + S(200, 'L') + "\n", S(127, 'L') + "\\WinCE")
PATH_CASE(TooLongCutAtSeparator, "InstDir=" + S(126, 'x') + "/tail\n", S(126, 'x') + "\\WinCE")

TEST(ConfigPaths, RememberedAfterFirstCall) {
  TempDir dir;
  InstallRegistry(dir, "InstDir=/first\n");
  char fw[256], ini[260];
  EXPECT_EQ(visaFrameworkPath(fw), VI_SUCCESS);
  EXPECT_STREQ(fw, "/first\\WinCE");
  // A changed registry value, even a new key, is not read again.
  InstallRegistry(dir, "InstDir=/second\n", "registry2.ini");
  EXPECT_EQ(visaFrameworkPath(fw), VI_SUCCESS);
  EXPECT_STREQ(fw, "/first\\WinCE");
  EXPECT_EQ(visaConfigIniPath(ini), VI_SUCCESS);
  EXPECT_STREQ(ini, "/first\\WinCE\\KXvisa\\visaconf.ini");
  InstallRegistry(dir, "InstDir=/third\n", "registry3.ini");
  EXPECT_EQ(visaConfigIniPath(ini), VI_SUCCESS);
  EXPECT_STREQ(ini, "/first\\WinCE\\KXvisa\\visaconf.ini");
  EXPECT_EQ(visaFrameworkPath(nullptr), VI_ERROR_USER_BUF);
  EXPECT_EQ(visaConfigIniPath(nullptr), VI_ERROR_USER_BUF);
}

// The build tree's registry names the build tree's configuration; the path
// with its backslashes reaches the file.
TEST(ConfigPaths, LocatedFileIsReadable) {
  setenv("KXVISA_REGISTRY", KXVISA_TEST_REGISTRY, 1);
  lib::SetRegistryKey(os::RegistryOpen(kKeyPath));
  char ini[260];
  ASSERT_EQ(visaConfigIniPath(ini), VI_SUCCESS);
  EXPECT_EQ(S(ini), S(KXVISA_TEST_INSTDIR) + "\\WinCE\\KXvisa\\visaconf.ini");
  EXPECT_EQ(visaGetIniLong(ini, "VISA-CONFIG", "SharedMemSize", 1, nullptr), 196608);
  EXPECT_EQ(visaGetIniLong(ini, "VISA-CONFIG", "NumProcessSems", 1, nullptr), 256);
  kxvisaFileTime t;
  EXPECT_EQ(visaGetIniTimestamp(ini, &t), VI_SUCCESS);
}

}  // namespace
