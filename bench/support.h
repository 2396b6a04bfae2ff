// SPDX-License-Identifier: MIT
// Start-up shared by the benchmark programs, which link the shipped
// libkxvisasvc.so as any caller does. The library attaches in its load-time
// constructor, before main runs, so the environment must name the run's
// private namespace ("kxb<pid>.", after the process id) and the build's
// registry file before the library is initialised. The program's
// pre-initialisation array runs before any shared library's constructor,
// but the C library resets the environment pointer after it, so setenv()
// there would be lost: the function below executes the program again with
// the additions in its environment (the process id stays the same).
// Variables already in the environment are kept.
//
// A program that needs a set-up of its own before the attach (an
// installation with larger tables) defines KXVISA_BENCH_PRE_ATTACH as the
// name of a function `bool f(char *registry, size_t size)` before including
// this header; it may write the registry path to use. It runs once, before
// the execution again, with only C library calls available (no static
// object of the program is constructed yet).
#ifndef KXVISA_BENCH_SUPPORT_H
#define KXVISA_BENCH_SUPPORT_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "kxvisa/lifetime.h"

namespace bench {

#ifdef KXVISA_BENCH_PRE_ATTACH
bool KXVISA_BENCH_PRE_ATTACH(char *registry, size_t size);
#endif

inline bool Defined(char **envp, const char *name) {
  size_t n = strlen(name);
  for (char **e = envp; *e; ++e)
    if (strncmp(*e, name, n) == 0 && (*e)[n] == '=') return true;
  return false;
}

inline void PrepareEnvironment(int, char **argv, char **envp) {
  static char marker[64], ns[64], registry[512];
  snprintf(marker, sizeof marker, "KXVISA_BENCH_PID=%ld", long(getpid()));
  for (char **e = envp; *e; ++e)
    if (strcmp(*e, marker) == 0) return;  // executed again: ready
  static char *env[4096];
  size_t n = 0;
  for (char **e = envp; *e && n < 4090; ++e) env[n++] = *e;
  env[n++] = marker;
  if (!Defined(envp, "KXVISA_NAMESPACE")) {
    snprintf(ns, sizeof ns, "KXVISA_NAMESPACE=kxb%ld.", long(getpid()));
    env[n++] = ns;
  }
  char path[sizeof registry - 32] = KXVISA_BENCH_REGISTRY;
  bool own = false;
#ifdef KXVISA_BENCH_PRE_ATTACH
  own = KXVISA_BENCH_PRE_ATTACH(path, sizeof path);
#endif
  if (own || !Defined(envp, "KXVISA_REGISTRY")) {
    snprintf(registry, sizeof registry, "KXVISA_REGISTRY=%s", path);
    env[n++] = registry;
  }
  env[n] = nullptr;
  execve("/proc/self/exe", argv, env);
  perror("bench: execve /proc/self/exe");
  _exit(127);
}

__attribute__((section(".preinit_array"), used)) static void (*const kPrepareEnvironment)(int, char **, char **) =
    PrepareEnvironment;

// True when the library attached at load; otherwise prints why.
inline bool Attached() {
  ViChar reason[KXVISA_ATTACH_REASON_SIZE] = {0};
  if (kxvisaGetAttachStatus(reason) == VI_SUCCESS) return true;
  fprintf(stderr, "the library did not attach: %s\n", reason);
  return false;
}

}  // namespace bench

#endif  // KXVISA_BENCH_SUPPORT_H
