// Test main: every test process gets a private namespace for the library's
// named objects, so that parallel runs never meet, and the build tree's
// registry file unless the caller chose another.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!getenv("KXVISA_TEST_KEEP_NAMESPACE")) {
    char ns[64];
    snprintf(ns, sizeof ns, "kxt%ld.", long(getpid()));
    setenv("KXVISA_NAMESPACE", ns, 1);
  }
  setenv("KXVISA_REGISTRY", KXVISA_TEST_REGISTRY, 0);
  return RUN_ALL_TESTS();
}
