// SPDX-License-Identifier: MIT
// The default entries of the system call table: the system's functions, or
// thin adapters where the system's signature is variadic or differs.
#include "platform/syscalls.h"

#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

namespace kxvisa::os {
namespace {

int ShmOpen(const char *name, int flags, mode_t mode) { return shm_open(name, flags, mode); }
int FcntlLock(int fd, int cmd, struct flock *lock) { return fcntl(fd, cmd, lock); }
int Open(const char *path, int flags, mode_t mode) { return open(path, flags, mode); }
ssize_t GetRandom(void *buffer, size_t length, unsigned flags) { return getrandom(buffer, length, flags); }

constexpr Syscalls kDefaults = {
    ShmOpen, shm_unlink, ftruncate, mmap, munmap, FcntlLock, fstat, fchmod, fchown, close,
    Open,    fopen,      pthread_mutex_init, pthread_cond_init, pthread_create, dlopen, calloc, malloc, realloc,
    GetRandom,
};

}  // namespace

Syscalls g_syscalls = kDefaults;

const Syscalls &DefaultSyscalls() { return kDefaults; }

void ResetSyscalls() { g_syscalls = kDefaults; }

}  // namespace kxvisa::os
