// SPDX-License-Identifier: MIT
// Test main: every test process gets a private namespace for the library's
// named objects, so that parallel runs never meet (and leave nothing behind
// in /dev/shm at exit), and the build tree's registry file unless the
// caller chose another.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "library.h"

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!getenv("KXVISA_TEST_KEEP_NAMESPACE")) {
    char ns[64];
    snprintf(ns, sizeof ns, "kxt%ld.", long(getpid()));
    setenv("KXVISA_NAMESPACE", ns, 1);
    // Segments whose last user was a killed peer stay in /dev/shm until
    // somebody opens them again; nobody will open this namespace again.
    atexit(kxvisa::test::SweepNamespace);
  }
  setenv("KXVISA_REGISTRY", KXVISA_TEST_REGISTRY, 0);
  return RUN_ALL_TESTS();
}
