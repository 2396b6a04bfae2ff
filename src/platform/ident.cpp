// SPDX-License-Identifier: MIT
// Cached process and thread identifiers.
//
// getpid and gettid are system calls in current glibc. Semaphore
// acquisition records its owner on every call, so the identifiers are kept
// in a process-wide and a thread-local variable (os.h reads them inline).
// A forked child starts with the parent's copies; the fork handler, which
// runs in the child's only thread, clears both before the child's hook
// runs.
#include <atomic>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/os.h"

namespace kxvisa::os {
namespace detail {

__thread uint32_t t_threadId = 0;
uint32_t g_processId = 0;

namespace {
std::atomic<const ForkHooks *> g_hooks{nullptr};

void BeforeFork() {
  if (const ForkHooks *h = g_hooks.load(); h && h->prepare) h->prepare();
}
void AfterForkInParent() {
  if (const ForkHooks *h = g_hooks.load(); h && h->parent) h->parent();
}
void AfterForkInChild() {
  t_threadId = 0;
  __atomic_store_n(&g_processId, 0, __ATOMIC_RELAXED);
  if (const ForkHooks *h = g_hooks.load(); h && h->child) h->child();
}
pthread_once_t g_once = PTHREAD_ONCE_INIT;
void RegisterForkHandler() { pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild); }
}  // namespace

uint32_t TakeThreadId() {
  pthread_once(&g_once, RegisterForkHandler);
  t_threadId = uint32_t(syscall(SYS_gettid));
  return t_threadId;
}

uint32_t TakeProcessId() {
  pthread_once(&g_once, RegisterForkHandler);
  uint32_t pid = uint32_t(getpid());
  __atomic_store_n(&g_processId, pid, __ATOMIC_RELAXED);
  return pid;
}

}  // namespace detail

void SetForkHooks(const ForkHooks *hooks) {
  pthread_once(&detail::g_once, detail::RegisterForkHandler);
  detail::g_hooks.store(hooks);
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

bool SpinningCanHelp() {
  static const bool helps = [] {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) > 1;
    return sysconf(_SC_NPROCESSORS_ONLN) > 1;
  }();
  return helps;
}

}  // namespace kxvisa::os
