// SPDX-License-Identifier: MIT
// The operating-system seam. Only src/platform includes system headers; the
// rest of the library reaches the operating system through these calls.
// Each call documents the result the library relies on, not the system call
// behind it.
//
// Divisions of this layer:
//   os.h / os.cpp        time, sleep, identity, liveness, environment,
//                        files (paths, last-write times) and the registry
//   exports.cpp          the exported primitives (heap, strings, libraries)
//   ident.cpp            cached process and thread identifiers, fork hooks
//   event.h / event.cpp  unnamed auto-reset events
//   shm.h / shm.cpp      named shared segments, the object namespace and
//                        access rights
//   mutex.h / mutex.cpp  named recursive mutexes with abandonment
// Kernel objects (named mappings, named mutexes, events, threads) live in
// their own files beside these.
#ifndef KXVISA_SRC_PLATFORM_OS_H
#define KXVISA_SRC_PLATFORM_OS_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace kxvisa::os {

// Milliseconds of a monotonic clock, truncated to 32 bits (wraps).
uint32_t TickCount();
// Microseconds of the same clock.
uint64_t MonotonicMicros();
// Sleeps at least ms milliseconds; 0 yields the processor to ready threads.
void Sleep(uint32_t ms);
uint32_t ProcessId();
uint32_t ThreadId();
// The same identifiers without a system call: remembered per process and
// per thread, and taken afresh in the child after fork. Use these on paths
// that must stay cheap (semaphore acquisition and release).
inline uint32_t CurrentProcessId();
inline uint32_t CurrentThreadId();
// Work done around fork() by a process that uses the library: prepare in
// the forking thread just before the fork, then parent in the parent, or
// child in the child (its only thread, whose cached identifiers are already
// its own). Each may be null. One set for the process; setting it again
// replaces it, null removes it. Children started by posix_spawn, system or
// vfork run none of them.
struct ForkHooks {
  void (*prepare)();
  void (*parent)();
  void (*child)();
};
void SetForkHooks(const ForkHooks *hooks);

// Whether any thread besides the caller runs in this process (false when it
// cannot be told). Teardown uses it to decide whether memory that other
// threads might still touch can be released.
bool OtherThreadsRunning();

// Whether this process may run on more than one processor, so that waiting
// by spinning for another thread to finish a short hold can pay off. Asked
// of the system once; a process limited to one processor never spins.
bool SpinningCanHelp();
// A pause for one round of a spin loop (the processor's hint that the
// thread is spinning).
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
  __asm__ __volatile__("yield" ::: "memory");
#else
  __asm__ __volatile__("" ::: "memory");
#endif
}

enum class Liveness { kAlive, kGone, kDenied, kError };
// kGone for an identifier that names no process or a process that has ended
// (zombies included); kDenied when the system refuses to tell.
Liveness ProcessLiveness(uint32_t pid);

// Value of an environment setting, or null when unset or empty. In a
// process running with privileges its caller does not have (set-user or
// set-group identifier, capabilities) every setting reads as unset, so that
// the caller cannot choose its namespace, group or files.
const char *GetEnv(const char *name);

// How long the library waits, in milliseconds, for a hold of another
// process that should last an instant: the global mutex, the guard lock of
// a named object, the guard of the mutex table. A longer hold means a
// wedged process, and the waiter gives up with a clear failure instead of
// hanging. KXVISA_ATTACH_TIMEOUT (a number of milliseconds), else 10000.
uint32_t HoldTimeoutMs();

// The library's file names keep their own text, backslashes included; the
// file services read every '\' as '/'.
std::string NativePath(const char *path);

// Largest file the library reads (the registry file, visaconf.ini and any
// other INI file): far above any real configuration, small enough that a
// hostile file costs a process little time and memory.
constexpr uint64_t kMaxReadFileBytes = 8u << 20;

// Why a file could not be opened for reading.
struct FileProblem {
  enum Kind { kNone, kMissing, kNotRegular, kTooLarge, kUnreadable, kError } kind = kNone;
  int error = 0;       // errno of the failed call (kMissing, kUnreadable, kError)
  uint64_t size = 0;   // the file's size (kTooLarge)
  const char *type = "";  // what the file is instead (kNotRegular): "a directory", "a FIFO", ...
};
// One sentence naming the file and what is wrong with it.
std::string DescribeFileProblem(const std::string &path, const FileProblem &problem);

// Opens a file for binary reading (path as the library writes it), or null
// with *problem (when given) telling why. Only regular files of at most
// kMaxReadFileBytes are read: the open never blocks (a FIFO without a
// writer, a device), the type is checked on the opened file, and the stream
// reports a read error rather than deliver more than the limit (a file that
// grows, a file of /proc that tells no size).
FILE *OpenForRead(const char *path, FileProblem *problem = nullptr);
// The last-write time as 100-ns intervals since 1601-01-01 UTC, little-endian
// low word first, in out[8]. Returns false (and all zero) when the file
// cannot be found.
bool LastWriteTime(const char *path, unsigned char out[8]);

// ---- Registry ----------------------------------------------------------
// Linux has no registry. Keys are read from a registry file: one INI-style
// section per key path ("[HKEY_LOCAL_MACHINE\SOFTWARE\...]"), with
// "Name=Value" lines below it. The file is named by the environment setting
// KXVISA_REGISTRY, else by the built-in default under the install prefix.
// No file, or no such section, means the key does not exist. Key paths and
// value names compare without regard to case.
struct RegistryKey;
// Opens HKEY_LOCAL_MACHINE\path; null when the key does not exist. When the
// registry file exists but cannot be read (see OpenForRead), *problem (when
// given) receives the sentence that says why; otherwise it is left empty.
RegistryKey *RegistryOpen(const char *path, std::string *problem = nullptr);
// The value's text; false when there is no such value (or key is null).
bool RegistryQuery(const RegistryKey *key, const char *value, std::string *out);
void RegistryClose(RegistryKey *key);
// The registry file in use and whether it came from the environment.
std::string RegistryFile(bool *fromEnvironment);

// ---- inline parts ------------------------------------------------------------
namespace detail {
// 0 until first asked for (and again in a forked child). The default TLS
// model: the library is loaded with dlopen, where initial-exec TLS would
// have to fit the static TLS reserve together with every other variable.
extern __thread uint32_t t_threadId;
extern uint32_t g_processId;  // written once per process image; see ident.cpp
uint32_t TakeThreadId();
uint32_t TakeProcessId();
}  // namespace detail

inline uint32_t CurrentThreadId() {
  uint32_t tid = detail::t_threadId;
  return tid ? tid : detail::TakeThreadId();
}

inline uint32_t CurrentProcessId() {
  uint32_t pid = __atomic_load_n(&detail::g_processId, __ATOMIC_RELAXED);
  return pid ? pid : detail::TakeProcessId();
}

}  // namespace kxvisa::os

#endif  // KXVISA_SRC_PLATFORM_OS_H
