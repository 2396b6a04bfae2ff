// SPDX-License-Identifier: MIT
// The system calls and heap allocations of the platform layer, through one
// replaceable table.
//
// Every call that src/platform makes to the operating system and whose
// failure the library must survive goes through g_syscalls: shared memory,
// file locks, pthread object set-up, dynamic libraries and the heap. In
// normal use the entries are the system's own functions and a call costs
// one indirect call. Tests replace entries (see tests/reliability) to make a
// chosen call fail and show that the library reports it cleanly and leaves
// nothing half made.
//
// Contract for replacements: an entry must behave like the function it
// stands for (same results, errno on failure). Replace entries only while
// no other thread of the process is inside the library; ResetSyscalls puts
// every entry back. A heap entry must hand out blocks that free() releases
// (fail, or pass the call on to the default entry).
#ifndef KXVISA_SRC_PLATFORM_SYSCALLS_H
#define KXVISA_SRC_PLATFORM_SYSCALLS_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>

struct flock;

namespace kxvisa::os {

struct Syscalls {
  // Files of the shared-memory file system and their byte locks.
  int (*shmOpen)(const char *name, int flags, mode_t mode);
  int (*shmUnlink)(const char *name);
  int (*ftruncate)(int fd, off_t length);
  void *(*mmap)(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
  int (*munmap)(void *addr, size_t length);
  int (*fcntlLock)(int fd, int cmd, struct flock *lock);  // fcntl with a struct flock
  int (*fstat)(int fd, struct stat *st);
  int (*fchmod)(int fd, mode_t mode);
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*close)(int fd);
  // Ordinary files (the registry file, /proc).
  int (*open)(const char *path, int flags, mode_t mode);
  FILE *(*fopen)(const char *path, const char *mode);
  // pthread objects.
  int (*mutexInit)(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr);
  int (*condInit)(pthread_cond_t *cond, const pthread_condattr_t *attr);
  int (*threadCreate)(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *argument);
  // Dynamic libraries.
  void *(*dlopen)(const char *file, int mode);
  // The heap: visaCalloc, visaRealloc and the platform layer's own objects.
  void *(*calloc)(size_t count, size_t size);
  void *(*malloc)(size_t size);
  void *(*realloc)(void *block, size_t size);
  // Random bytes.
  ssize_t (*getrandom)(void *buffer, size_t length, unsigned flags);
};

extern Syscalls g_syscalls;

// The system's own functions (what g_syscalls holds at start-up).
const Syscalls &DefaultSyscalls();
// Puts every entry of g_syscalls back to the system's function.
void ResetSyscalls();

// Objects of the platform layer come from the table's heap, so that a
// failing allocation can be injected there too. Null when there is no
// memory (the constructor must not throw).
template <typename T, typename... Args>
T *NewObject(Args &&...args) {
  void *p = g_syscalls.malloc(sizeof(T));
  return p ? new (p) T(std::forward<Args>(args)...) : nullptr;
}

template <typename T>
void DeleteObject(T *object) {
  if (!object) return;
  object->~T();
  free(object);
}

}  // namespace kxvisa::os

#endif  // KXVISA_SRC_PLATFORM_SYSCALLS_H
