// SPDX-License-Identifier: MIT
// Internal interface of the configuration cache behind the exported
// queries: the bounded text query the number queries use, and hooks for
// tests (load counter, semaphore seam). Not exported.
#ifndef KXVISA_SRC_CONFIG_CACHE_H
#define KXVISA_SRC_CONFIG_CACHE_H

#include <cstddef>
#include <cstdint>

#include "kxvisa/config.h"

namespace kxvisa::config {

// visaGetIniString with a value buffer of outSize bytes: a longer value or
// default is cut to outSize - 1 characters. Same statuses.
ViStatus GetIniText(const char *file, const char *section, const char *key, const char *defaultText, char *out,
                    size_t outSize);

// Loads of a configuration file that the cache has started in this process.
uint32_t CacheLoadCount();

// The INI service semaphore, null until it could be allocated.
kxvisaSemHandle IniSemaphore();

// Forgets the INI service semaphore's handle, so that the next query
// allocates it again. For detach, after the process semaphore table (which
// closes every handle of the process) has been taken down.
void ForgetSemaphore();

// The semaphore operations the cache uses (visaSemAlloc, visaSemAcquire and
// visaSemRelease by default). Tests may substitute others before the first
// query of their process; null restores the defaults. Forgets the
// semaphore allocated so far.
struct SemOps {
  ViStatus (*alloc)(ViConstString name, ViUInt16 system, ViUInt16 type, kxvisaSemHandle *semaphore);
  ViStatus (*acquire)(kxvisaSemHandle semaphore, ViUInt32 timeout, ViBoolean *acquired);
  ViStatus (*release)(kxvisaSemHandle semaphore, ViBoolean *acquired);
};
void SetSemOpsForTesting(const SemOps *ops);

}  // namespace kxvisa::config

#endif  // KXVISA_SRC_CONFIG_CACHE_H
