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
// A NamedMutex is this process's handle of one slot. Opening a name twice
// in a process gives two handles of the same mutex. Not initially owned.
#ifndef KXVISA_SRC_PLATFORM_MUTEX_H
#define KXVISA_SRC_PLATFORM_MUTEX_H

#include <cstdint>

namespace kxvisa::os {

class NamedMutex {
 public:
  enum class Result { kAcquired, kAbandoned, kTimeout, kFailed };

  // Longest name, in bytes without the terminator.
  static constexpr int kMaxName = 127;

  // Creates the mutex or opens the existing one of that name; null when the
  // name is too long, the table is full or cannot be opened.
  static NamedMutex *Open(const char *name);
  // Closes this handle. The handle must not be locked by this process.
  static void Close(NamedMutex *mutex);

  // Locks for the calling thread, waiting up to ms milliseconds (0: only
  // try; 0xFFFFFFFF: for ever). Recursive: the owner's lock succeeds at once
  // and needs its own Unlock. kAbandoned: the previous owner ended while
  // holding it; the caller now owns it once.
  Result Lock(uint32_t ms);
  // Undoes one Lock of the calling thread; false (and nothing changed) when
  // the calling thread does not own the mutex.
  bool Unlock();

 private:
  NamedMutex() = default;
  void *slot_ = nullptr;
};

// Stops this process's use of the table without unmapping it, for a
// detach while other threads may still be inside a mutex: the file is
// removed if this was the last user, the mapping stays until exit. Handles
// must not be opened or closed afterwards.
void RetireNamedMutexes();

// Whether the system reports the death of a robust mutex's owner. Under
// user-mode emulators it may not; abandonment then shows as a time-out.
bool RobustMutexesSupported();

}  // namespace kxvisa::os

#endif  // KXVISA_SRC_PLATFORM_MUTEX_H
