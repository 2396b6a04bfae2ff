// SPDX-License-Identifier: MIT
// Test main of the core tests. Loading libkxvisa.so attaches the services
// library at once, before main runs, in the namespace of the environment
// (a launch namespace that CTest sets). So the program re-runs itself as a
// child with a namespace and an installation of its own: a temporary
// directory with a registry file and a visaconf.ini that the tests may
// edit. The parent removes the directory when the child has ended.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "support/emulation.h"

namespace {

void WriteFile(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "we");
  if (!f) {
    perror(path.c_str());
    exit(2);
  }
  fputs(text.c_str(), f);
  fclose(f);
}

int RunChild(char **argv) {
  char dir[] = KXVISA_CORE_TEST_INSTDIR_TEMPLATE;
  if (!mkdtemp(dir)) {
    perror("mkdtemp");
    return 2;
  }
  std::string base = dir;
  mkdir((base + "/WinCE").c_str(), 0700);
  mkdir((base + "/WinCE/KXvisa").c_str(), 0700);
  WriteFile(base + "/registry.ini", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velantix\\KX-VISA for Windows CE]\nInstDir=" + base + "\n");
  WriteFile(base + "/WinCE/KXvisa/visaconf.ini", "[VISA-CONFIG]\n");
  setenv("KXVISA_REGISTRY", (base + "/registry.ini").c_str(), 1);
  char ns[64];
  snprintf(ns, sizeof ns, "kxc%ld.", long(getpid()));
  setenv("KXVISA_NAMESPACE", ns, 1);
  setenv("KXVISA_CORE_TEST_DIR", base.c_str(), 1);
  std::vector<std::string> args{"/proc/self/exe"};
  for (char **a = argv + 1; *a; ++a) args.emplace_back(*a);
  std::vector<std::string> command = kxvisa::test::EmulatedCommand(args);
  std::vector<char *> childArgv;
  for (std::string &a : command) childArgv.push_back(a.data());
  childArgv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execv(childArgv[0], childArgv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  std::string rm = "rm -rf '" + base + "'";
  if (system(rm.c_str()) != 0) fprintf(stderr, "could not remove %s\n", base.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char **argv) {
  if (!getenv("KXVISA_CORE_TEST_DIR")) return RunChild(argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
