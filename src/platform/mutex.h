// SPDX-License-Identifier: MIT
// Named recursive mutexes shared by all processes of a namespace, with
// abandonment: when the owner ends (thread or process) without unlocking,
// the next waiter gets the mutex and is told so.
//
// The mutexes live in one shared table of named slots (the segment
// "KX-VISA Named Mutexes" of the object namespace, see shm.h), each a
// process-shared, robust, recursive pthread mutex without priority
// inheritance. A slot keeps its name for the life of the table; the table
// is removed with the last process that has it open.
//
// The table's room is set by the process that creates it (see
// ReserveNamedMutexes); the others use it as it is.
//
// A NamedMutex is this process's handle of one slot. Opening a name twice
// in a process gives two handles of the same mutex. Not initially owned.
#ifndef KXVISA_SRC_PLATFORM_MUTEX_H
#define KXVISA_SRC_PLATFORM_MUTEX_H

#include <cstdint>
#include <pthread.h>

namespace kxvisa::os {

class NamedMutex {
 public:
  enum class Result { kAcquired, kAbandoned, kTimeout, kFailed };

  // Longest name, in bytes without the terminator.
  static constexpr int kMaxName = 127;

  // Creates the mutex or opens the existing one of that name; null when the
  // name is too long, the table is full or cannot be opened, or another
  // process holds the table's guard past HoldTimeoutMs (os.h; errno is
  // ETIMEDOUT when the table's file was the one held).
  static NamedMutex *Open(const char *name);
  // Closes this handle. When the calling thread owns the mutex it is
  // abandoned first (see Abandon). No other thread of this process may own
  // it when the process's last handle closes: the table is unmapped then,
  // and the system could no longer tell a waiter that such an owner ended
  // (RetireNamedMutexes is for a detach beside other threads).
  static void Close(NamedMutex *mutex);

  // Locks for the calling thread, waiting up to ms milliseconds (0: only
  // try; 0xFFFFFFFF: for ever). Recursive: the owner's lock succeeds at once
  // and needs its own Unlock. kAbandoned: the previous owner ended while
  // holding it; the caller now owns it once.
  Result Lock(uint32_t ms) {
    // The wait for ever is the common case: inline, one call into the C
    // library and one load of the abandonment mark.
    if (ms == 0xFFFFFFFFu) {
      int r = pthread_mutex_lock(mutex_);
      if (r == 0 && __atomic_load_n(abandoned_, __ATOMIC_RELAXED) == 0) [[likely]]
        return Result::kAcquired;
      return Settle(r);
    }
    return Settle(ms == 0 ? pthread_mutex_trylock(mutex_) : WaitLock(ms));
  }
  // Undoes one Lock of the calling thread; false (and nothing changed) when
  // the calling thread does not own the mutex.
  bool Unlock() {
#if defined(__SANITIZE_THREAD__)
    // The unlock refuses a non-owner by itself (EPERM, the mutex is
    // recursive), but ThreadSanitizer reports the attempt: refuse it first.
    if (!Owned()) return false;
#endif
    return pthread_mutex_unlock(mutex_) == 0;
  }
  // Whether no thread of any process holds the mutex at this moment and no
  // owner gave it up as abandoned, read without taking it: a sequentially
  // consistent load of the C library's lock word, which every lock
  // changes with an atomic read-modify-write.
  bool Free() const {
    return __atomic_load_n(&mutex_->__data.__lock, __ATOMIC_SEQ_CST) == 0 &&
           __atomic_load_n(abandoned_, __ATOMIC_ACQUIRE) == 0;
  }
  // Gives up every lock the calling thread holds on the mutex, as if the
  // thread had ended: the next owner, in any process, gets kAbandoned.
  // For a thread that can never unlock (the library unloading under it).
  // False, and nothing changed, when the calling thread does not own it.
  bool Abandon();

 private:
  NamedMutex() = default;
  // The result of a lock attempt that returned r.
  Result Settle(int r);
  int WaitLock(uint32_t ms);
  bool Owned() const;  // by the calling thread

  void *slot_ = nullptr;
  pthread_mutex_t *mutex_ = nullptr;  // the slot's
  uint32_t *abandoned_ = nullptr;     // the slot's mark (see mutex.cpp)
};

// The room for names of a table made without ReserveNamedMutexes.
constexpr uint32_t kDefaultNamedMutexRoom = 4096;

// Gives the table that this process creates from now on room for at least
// names distinct names (never less than kDefaultNamedMutexRoom). A table
// that exists already keeps the room its creator gave it. Call before the
// first Open that may create the table.
void ReserveNamedMutexes(uint32_t names);

// Stops this process's use of the table without unmapping it, for a
// detach while other threads may still be inside a mutex: the file is
// removed if this was the last user, the mapping stays until exit. Handles
// must not be opened or closed afterwards.
void RetireNamedMutexes();

// Fork: the table becomes the child's own as a segment does (shm.h).
// PrepareNamedMutexFork runs in the forking thread before the fork and
// holds this process's table lock until NamedMutexesForkedParent (in the
// parent) or NamedMutexesForkedChild (in the child) releases it; the
// latter is false when the child has the table mapped but could not make
// it its own.
void PrepareNamedMutexFork();
void NamedMutexesForkedParent();
bool NamedMutexesForkedChild();

// Whether the system reports the death of a robust mutex's owner. Under
// user-mode emulators it may not; abandonment then shows as a time-out.
bool RobustMutexesSupported();

}  // namespace kxvisa::os

#endif  // KXVISA_SRC_PLATFORM_MUTEX_H
