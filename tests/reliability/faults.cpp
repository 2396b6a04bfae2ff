// SPDX-License-Identifier: MIT
// Counting, failing entries for the system call table (see faults.h).
#include "faults.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <sys/mman.h>

#include "platform/syscalls.h"
#include "support/library.h"

namespace kxvisa::test {
namespace {

// One counter per kind, indexed by the enum value. They are atomic because the wrapped entries can
// be called from several threads at once.
std::atomic<long> g_calls[int(Fault::kCount)];
// kCount doubles as "nothing armed": no wrapper passes it to Fails, so calls are then counted but
// none fails.
Fault g_armed = Fault::kCount;
long g_nth = 0;
std::atomic<bool> g_fired{false};
bool g_kill = false;
bool g_persist = false;

// Counts a call of kind f; true when this one is to fail (errno is set).
bool Fails(Fault f) {
  // The increment comes before the test, so calls number from 1, and being atomic it gives each
  // concurrent call its own number. With g_nth = 3, a plain Arm fails call 3 alone, while
  // ArmPersistent fails 3, 4, 5 and so on.
  long n = ++g_calls[int(f)];
  if (f != g_armed || (g_persist ? n < g_nth : n != g_nth)) return false;
  g_fired = true;
  // The signal is raised before the wrapper reaches the real function, so the process dies with
  // call n not made.
  if (g_kill) raise(SIGKILL);
  errno = FaultErrno(f);
  return true;
}

// Wrappers forward through the default table, not os::g_syscalls, which holds the wrappers
// themselves while armed and would make them recurse.
const os::Syscalls &Real() { return os::DefaultSyscalls(); }

int ShmOpen(const char *name, int flags, mode_t mode) {
  return Fails(Fault::kShmOpen) ? -1 : Real().shmOpen(name, flags, mode);
}
int Ftruncate(int fd, off_t length) { return Fails(Fault::kFtruncate) ? -1 : Real().ftruncate(fd, length); }
void *Mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return Fails(Fault::kMmap) ? MAP_FAILED : Real().mmap(addr, length, prot, flags, fd, offset);
}
int FcntlLock(int fd, int cmd, struct flock *lock) {
  return Fails(Fault::kFcntl) ? -1 : Real().fcntlLock(fd, cmd, lock);
}
int Fstat(int fd, struct stat *st) { return Fails(Fault::kFstat) ? -1 : Real().fstat(fd, st); }
int MutexInit(pthread_mutex_t *m, const pthread_mutexattr_t *a) {
  // The pthread functions return their error number instead of setting errno, so the injected
  // failure is the code itself, not -1.
  return Fails(Fault::kMutexInit) ? FaultErrno(Fault::kMutexInit) : Real().mutexInit(m, a);
}
int CondInit(pthread_cond_t *c, const pthread_condattr_t *a) {
  return Fails(Fault::kCondInit) ? FaultErrno(Fault::kCondInit) : Real().condInit(c, a);
}
int ThreadCreate(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *argument) {
  return Fails(Fault::kThreadCreate) ? FaultErrno(Fault::kThreadCreate) : Real().threadCreate(thread, attr, start, argument);
}
void *Dlopen(const char *file, int mode) { return Fails(Fault::kDlopen) ? nullptr : Real().dlopen(file, mode); }
// calloc, malloc and realloc share the kHeap counter: a malloc followed by a realloc are calls 1
// and 2 of one sequence.
void *Calloc(size_t count, size_t size) { return Fails(Fault::kHeap) ? nullptr : Real().calloc(count, size); }
void *Malloc(size_t size) { return Fails(Fault::kHeap) ? nullptr : Real().malloc(size); }
void *Realloc(void *block, size_t size) { return Fails(Fault::kHeap) ? nullptr : Real().realloc(block, size); }

}  // namespace

const char *FaultName(Fault f) {
  // Indexed by the enum value, so the order must match Fault; kCount has no entry and must not be
  // passed.
  static const char *const kNames[] = {"shm_open",           "ftruncate",         "mmap",   "fcntl", "fstat",
                                       "pthread_mutex_init", "pthread_cond_init", "pthread_create",
                                       "dlopen",   "heap"};
  return kNames[int(f)];
}

int FaultErrno(Fault f) {
  switch (f) {
    case Fault::kShmOpen:
      return EMFILE;
    case Fault::kFtruncate:
      return ENOSPC;
    case Fault::kMmap:
    case Fault::kHeap:
    case Fault::kMutexInit:
    case Fault::kCondInit:
      return ENOMEM;
    case Fault::kFcntl:
      return ENOLCK;
    case Fault::kThreadCreate:
      return EAGAIN;
    case Fault::kFstat:
      return EIO;
    default:
      return EIO;
  }
}

void ArmPersistent(Fault f, long n) {
  // Arm clears both mode flags, so the flag has to be set after it.
  Arm(f, n);
  g_persist = true;
}

void ArmKill(Fault f, long n) {
  Arm(f, n);
  g_kill = true;
}

void Arm(Fault f, long n) {
  g_kill = false;
  g_persist = false;
  for (auto &c : g_calls) c = 0;
  // With n = 0 no kind is armed, which gives the counting run.
  g_armed = n > 0 ? f : Fault::kCount;
  g_nth = n;
  g_fired = false;
  os::Syscalls &t = os::g_syscalls;
  t.shmOpen = ShmOpen;
  t.ftruncate = Ftruncate;
  t.mmap = Mmap;
  t.fcntlLock = FcntlLock;
  t.fstat = Fstat;
  t.mutexInit = MutexInit;
  t.condInit = CondInit;
  t.threadCreate = ThreadCreate;
  t.dlopen = Dlopen;
  t.calloc = Calloc;
  t.malloc = Malloc;
  t.realloc = Realloc;
}

// Disarm leaves the counters and g_fired alone, so both can still be read until the next Arm.
long Calls(Fault f) { return g_calls[int(f)]; }

bool Fired() { return g_fired; }

void Disarm() {
  os::ResetSyscalls();
  g_armed = Fault::kCount;
}

std::string NamespaceListing() {
  std::string out;
  for (const std::string &name : NamespaceFiles()) out += "  " + name + "\n";
  return out;
}

}  // namespace kxvisa::test
