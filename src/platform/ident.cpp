// Cached process and thread identifiers.
//
// getpid and gettid are system calls in current glibc. Semaphore
// acquisition records its owner on every call, so the identifiers are kept
// in a process-wide and a thread-local variable. A forked child gets the
// parent's copies of both; the fork handler makes it take its own.
#include <dirent.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/os.h"

namespace kxvisa::os {
namespace {

std::atomic<uint32_t> g_pid{0};
// Bumped in every forked child so that thread-local copies taken before the
// fork are recognised as stale.
std::atomic<uint32_t> g_forkGeneration{0};
thread_local uint32_t t_tid = 0;
thread_local uint32_t t_generation = 0;

void AfterForkInChild() {
  g_pid.store(0, std::memory_order_relaxed);
  g_forkGeneration.fetch_add(1, std::memory_order_relaxed);
}

pthread_once_t g_once = PTHREAD_ONCE_INIT;
void RegisterForkHandler() { pthread_atfork(nullptr, nullptr, AfterForkInChild); }

}  // namespace

uint32_t CurrentProcessId() {
  uint32_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pthread_once(&g_once, RegisterForkHandler);
    pid = uint32_t(getpid());
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

uint32_t CurrentThreadId() {
  uint32_t generation = g_forkGeneration.load(std::memory_order_relaxed);
  if (t_tid == 0 || t_generation != generation) {
    pthread_once(&g_once, RegisterForkHandler);
    t_tid = uint32_t(syscall(SYS_gettid));
    t_generation = generation;
  }
  return t_tid;
}

bool OtherThreadsRunning() {
  DIR *d = opendir("/proc/self/task");
  if (!d) return true;  // cannot tell: assume the worst
  int n = 0;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n != 1;
}

}  // namespace kxvisa::os
