// SPDX-License-Identifier: MIT
// Threads over POSIX threads: a start gate for the suspended state, the
// exit code kept in the handle, the library's own priority values, and the
// self-unload through a thread-specific key.
//
// Handle lifetime: a Thread has two references, the creator's handle and
// the running thread; whichever lets go last frees it.
//
// Self-unload: a worker must drop its reference on the library only after
// it has left the library's code, or dlclose would unmap the code it
// returns into. The reference is therefore stored in a thread-specific key
// whose destructor is dlclose itself: glibc calls key destructors from its
// own thread-exit code, after pthread_exit has unwound every frame of this
// library.
#include "platform/thread.h"

#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <new>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/os.h"
#include "platform/syscalls.h"

namespace kxvisa::os {

struct Thread {
  ThreadProc proc = nullptr;
  void *argument = nullptr;
  std::atomic<int> refs{2};
  std::atomic<uint32_t> exitCode{kStillActive};
  std::atomic<int> priority{kPriorityNormal};
  std::atomic<uint32_t> tid{0};
  pthread_mutex_t gate = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  bool started = false;  // guarded by gate
  bool resumed = false;  // guarded by gate
};

namespace {

// The calling thread's Thread, and the priority value of a thread not
// created here (stored as value + 1, so that 0 reads as "normal"). Kept in
// thread-specific keys rather than thread_local variables, so that they
// take nothing from the TLS block of a library that may be loaded late.
pthread_once_t g_selfOnce = PTHREAD_ONCE_INIT;
pthread_key_t g_selfKey, g_priorityKey;
void CreateSelfKeys() {
  pthread_key_create(&g_selfKey, nullptr);
  pthread_key_create(&g_priorityKey, nullptr);
}
Thread *Self() {
  pthread_once(&g_selfOnce, CreateSelfKeys);
  return static_cast<Thread *>(pthread_getspecific(g_selfKey));
}
void SetSelf(Thread *t) {
  pthread_once(&g_selfOnce, CreateSelfKeys);
  pthread_setspecific(g_selfKey, t);
}
int ForeignPriority() {
  pthread_once(&g_selfOnce, CreateSelfKeys);
  auto v = reinterpret_cast<uintptr_t>(pthread_getspecific(g_priorityKey));
  return v ? int(v - 1) : kPriorityNormal;
}
void SetForeignPriority(int priority) {
  pthread_once(&g_selfOnce, CreateSelfKeys);
  pthread_setspecific(g_priorityKey, reinterpret_cast<void *>(uintptr_t(priority) + 1));
}

void Unref(Thread *t) {
  if (t->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  pthread_mutex_destroy(&t->gate);
  pthread_cond_destroy(&t->changed);
  delete t;
}

bool Valid(int priority) { return priority >= kPriorityTimeCritical && priority <= kPriorityIdle; }

// Real scheduling follows the value only when the process may raise a
// thread's priority again after lowering it.
bool MaySchedule() {
  static const bool may = geteuid() == 0;
  return may;
}

void Apply(uint32_t tid, int priority) {
  static const int kNice[] = {-20, -10, -5, 0, 5, 10, 15, 19};
  if (!tid || !MaySchedule()) return;
  setpriority(PRIO_PROCESS, id_t(tid), kNice[priority]);  // best effort
}

void *Start(void *raw) {
  Thread *t = static_cast<Thread *>(raw);
  SetSelf(t);
  pthread_mutex_lock(&t->gate);
  t->tid.store(CurrentThreadId(), std::memory_order_release);
  t->started = true;
  pthread_cond_broadcast(&t->changed);
  while (!t->resumed) pthread_cond_wait(&t->changed, &t->gate);
  pthread_mutex_unlock(&t->gate);
  Apply(t->tid.load(), t->priority.load());
  uint32_t code = t->proc(t->argument);
  t->exitCode.store(code, std::memory_order_release);
  SetSelf(nullptr);
  Unref(t);
  return nullptr;
}

pthread_once_t g_keyOnce = PTHREAD_ONCE_INIT;
pthread_key_t g_unloadKey;
bool g_haveKey = false;

void CreateUnloadKey() {
  // dlclose has the shape of a destructor but for its int result, which
  // the thread-exit code ignores.
  g_haveKey = pthread_key_create(&g_unloadKey, reinterpret_cast<void (*)(void *)>(reinterpret_cast<void (*)()>(&dlclose))) == 0;
}

}  // namespace

Thread *ThreadCreateSuspended(ThreadProc proc, void *argument, uint32_t *threadId) {
  if (!proc) return nullptr;
  pthread_once(&g_keyOnce, CreateUnloadKey);
  auto *t = new (std::nothrow) Thread;
  if (!t) return nullptr;
  t->proc = proc;
  t->argument = argument;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t handle;
  int rc = g_syscalls.threadCreate(&handle, &attr, Start, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    pthread_mutex_destroy(&t->gate);
    pthread_cond_destroy(&t->changed);
    delete t;
    return nullptr;
  }
  pthread_mutex_lock(&t->gate);
  while (!t->started) pthread_cond_wait(&t->changed, &t->gate);
  pthread_mutex_unlock(&t->gate);
  if (threadId) *threadId = t->tid.load(std::memory_order_acquire);
  return t;
}

bool ThreadResume(Thread *thread) {
  if (!thread) return false;
  pthread_mutex_lock(&thread->gate);
  bool was = thread->resumed;
  thread->resumed = true;
  pthread_cond_broadcast(&thread->changed);
  pthread_mutex_unlock(&thread->gate);
  return !was;
}

uint32_t ThreadExitCode(const Thread *thread) {
  return thread ? thread->exitCode.load(std::memory_order_acquire) : 0;
}

void ThreadClose(Thread *thread) {
  if (thread) Unref(thread);
}

int ThreadGetPriority(const Thread *thread) {
  return thread ? thread->priority.load(std::memory_order_relaxed) : kPriorityNormal;
}

bool ThreadSetPriority(Thread *thread, int priority) {
  if (!thread || !Valid(priority)) return false;
  thread->priority.store(priority, std::memory_order_relaxed);
  if (thread->exitCode.load() == kStillActive) Apply(thread->tid.load(), priority);
  return true;
}

int CurrentThreadPriority() {
  Thread *self = Self();
  return self ? self->priority.load(std::memory_order_relaxed) : ForeignPriority();
}

bool SetCurrentThreadPriority(int priority) {
  if (!Valid(priority)) return false;
  if (Thread *self = Self())
    self->priority.store(priority, std::memory_order_relaxed);
  else
    SetForeignPriority(priority);
  Apply(CurrentThreadId(), priority);
  return true;
}

void *TakeLibraryReference() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void *>(&TakeLibraryReference), &info) || !info.dli_fname || !*info.dli_fname)
    return nullptr;
  void *self = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (!self) return nullptr;
  // Linked into the program itself (the unit tests): there is nothing to
  // keep loaded, and dlclose of the program would only confuse the count.
  void *program = dlopen(nullptr, RTLD_NOW | RTLD_NOLOAD);
  if (program) dlclose(program);
  if (self == program) {
    dlclose(self);
    return nullptr;
  }
  return self;
}

void ThreadExitReleasing(void *libraryReference, uint32_t exitCode) {
  if (Thread *t = Self()) {
    t->exitCode.store(exitCode, std::memory_order_release);
    SetSelf(nullptr);
    Unref(t);
  }
  // Without the key the reference is kept for good: the library then stays
  // loaded, which is safe, where a dlclose from here would not be.
  if (libraryReference && g_haveKey) pthread_setspecific(g_unloadKey, libraryReference);
  pthread_exit(nullptr);
}

}  // namespace kxvisa::os
