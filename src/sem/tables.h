// SPDX-License-Identifier: MIT
// The semaphore tables and the process lock, for attach and detach.
//
// Lock order: the process lock guards the process semaphore table and its
// handle table, the global mutex the system semaphore table. Both are held
// only briefly; neither is held while waiting for a semaphore.
#ifndef KXVISA_SRC_SEM_TABLES_H
#define KXVISA_SRC_SEM_TABLES_H

#include <cstdint>

#include "kxvisa/sem.h"

namespace kxvisa::sem {

// The process lock: an unnamed auto-reset event and a counter (-1 free).
bool CreateProcessLock();
void DestroyProcessLock();
void LockProcess();
void UnlockProcess();

// Set-up at attach, system table first; each takes its entry count from the
// settings that attach has read ("NumSystemSems" 512, "NumProcessSems"
// 256).
bool SetUpSystemTable();
bool SetUpProcessTable();
// Take-down at detach, process table first (also after a failed set-up).
// With release false, memory that other threads might still touch (handles,
// events, entries) is kept; only this process's bookkeeping is cleared.
void TakeDownProcessTable(bool release = true);
void TakeDownSystemTable(bool release = true);

// From now on every system semaphore handle of this process is refused
// (VI_ERROR_INV_OBJECT): for a forked child that shares no table with the
// other processes any more.
void RefuseSystemSemaphores();

// Keeps block (heap memory that other threads may still use) reachable
// until the process exits, instead of freeing it.
void Retain(void *block);

// visaSemAcquire of a non-null handle, telling also whether a system
// semaphore was taken over from a holder that ended without releasing it
// (*abandoned; false after a recursive, a failed or a process semaphore
// acquisition). A resource mutex taken over this way guards a record that
// its dead holder may have left half changed.
ViStatus Acquire(kxvisaSemHandle semaphore, uint32_t timeout, ViBoolean *acquired, bool *abandoned);

// visaSemAcquire of a process semaphore used as a signal: its holder
// releases it when there is something to do, after an unknown time, not
// at the end of a short hold. Such a wait sleeps at once: spinning would
// only keep the processor from the thread this one has just woken (the
// system tends to run it where its waker runs).
ViStatus AwaitSignal(kxvisaSemHandle semaphore, uint32_t timeout, ViBoolean *acquired);

// Whether a system semaphore is free at this moment: no thread of any
// process holds it and no holder gave it up as abandoned. A sequentially
// consistent read that takes nothing (false for a process semaphore and
// in a forked child whose system semaphores are refused).
bool SystemSemaphoreFree(kxvisaSemHandle semaphore);

// Entry counts of the tables in use (0 when not set up).
uint32_t SystemTableCount();
uint32_t ProcessTableCount();

}  // namespace kxvisa::sem

#endif  // KXVISA_SRC_SEM_TABLES_H
