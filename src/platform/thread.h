// SPDX-License-Identifier: MIT
// Threads: creation in a suspended state, resumption, "still active" as an
// exit code, a per-thread priority value, and the self-reference by which a
// thread keeps this library loaded until it has ended.
//
// Priorities are small numbers, 0 the most urgent (time critical), 1 the
// highest below it, kPriorityNormal for every thread that nobody gave a
// value. Linux lets an unprivileged process lower a thread's scheduling
// priority but never raise it back, so the value is the library's own: it
// is kept here per thread, read back exactly as set, and applied to real
// scheduling (as a nice value) only when the process runs with the
// privilege to undo it again.
//
// Handles: ThreadCreateSuspended returns a handle that stays valid until
// ThreadClose, whether or not the thread has ended; closing it does not stop
// the thread (there is no way to stop a thread from outside).
#ifndef KXVISA_SRC_PLATFORM_THREAD_H
#define KXVISA_SRC_PLATFORM_THREAD_H

#include <cstdint>

namespace kxvisa::os {

constexpr int kPriorityTimeCritical = 0;
constexpr int kPriorityHighest = 1;
constexpr int kPriorityNormal = 3;
constexpr int kPriorityIdle = 7;

// The exit code of a thread that has not ended yet.
constexpr uint32_t kStillActive = 259;

struct Thread;
using ThreadProc = uint32_t (*)(void *argument);

// Starts a thread that waits, before it calls proc(argument), until
// ThreadResume. *threadId (if given) gets its identity as ThreadId() will
// report it inside the thread. Its priority starts at kPriorityNormal.
// Null when the system has no room for another thread.
Thread *ThreadCreateSuspended(ThreadProc proc, void *argument, uint32_t *threadId);
// Lets a suspended thread run. False when it was not suspended.
bool ThreadResume(Thread *thread);
// kStillActive while the thread runs, else the value its procedure returned
// or passed to ThreadExitReleasing.
uint32_t ThreadExitCode(const Thread *thread);
// Drops the handle. A thread that still runs goes on and cleans up after
// itself when it ends.
void ThreadClose(Thread *thread);

// Priority of a thread created here, or of the calling thread.
int ThreadGetPriority(const Thread *thread);
bool ThreadSetPriority(Thread *thread, int priority);
int CurrentThreadPriority();
// Sets the calling thread's value (any thread, also one not created here).
bool SetCurrentThreadPriority(int priority);

// A reference that keeps the module containing this code loaded: taken in
// the thread that starts a worker, dropped by the worker as its very last
// act (ThreadExitReleasing). Null when the code is not in a dynamic library
// that can be referenced (the unit-test programs link it statically).
void *TakeLibraryReference();
// Ends the calling thread, which must be one created by
// ThreadCreateSuspended, with exitCode; the library reference (may be null)
// is dropped after the thread has left all of this library's code, so that
// the library may unload under it.
[[noreturn]] void ThreadExitReleasing(void *libraryReference, uint32_t exitCode);

// ---- Thread stamps (stamp.cpp) ------------------------------------------
// A stamp names the calling thread while it runs and never names another
// thread afterwards, where the system hands an ended thread's identifier
// to a new one. A thread's stamp stops running when the thread ends (also
// by pthread_exit) and, in a forked child, for every thread but the one
// that forked. The first stamp of a thread takes a lock; after that taking
// and testing stamps are a thread-local read and a load. Stamps are slots
// in a table that grows with the number of threads holding one at a time;
// an ended thread's slot is reused under a new generation.
struct ThreadStamp {
  uint32_t slot = 0;  // 0 names no thread
  uint32_t generation = 0;
  friend bool operator==(ThreadStamp a, ThreadStamp b) { return a.slot == b.slot && a.generation == b.generation; }
};
// The calling thread's stamp; one that names no thread when no slot can be
// had (out of memory, or the library is being unloaded).
ThreadStamp CurrentThreadStamp();
// Whether the thread that stamp names is still running; false for a stamp
// that names no thread.
bool ThreadStampRunning(ThreadStamp stamp);

}  // namespace kxvisa::os

#endif  // KXVISA_SRC_PLATFORM_THREAD_H
