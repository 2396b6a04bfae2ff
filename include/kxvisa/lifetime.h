// SPDX-License-Identifier: MIT
/*
 * kxvisa/lifetime.h - whether the library attached to this process.
 *
 * The library attaches when it is loaded (it cannot refuse to load: a
 * failed attach leaves it loaded but inert). Every export that needs the
 * attach then fails with an error status - VI_ERROR_ALLOC from semaphore
 * allocation, VI_ERROR_INV_OBJECT from operations on missing semaphores,
 * VI_ERROR_SYSTEM_ERROR from visaAllocShared, null from object creation and
 * validation - and this export tells why.
 *
 * fork() without exec: the child of an attached process is attached in its
 * own right. It shares the section, the semaphores and the resource
 * records with every other process, keeps them alive after its parent has
 * detached, and is counted on its own (the attach count takes it in at the
 * next attach or detach of any process; if it dies, it drops out there).
 * What it inherited from its parent stays its parent's: sessions, locks
 * and semaphores that the parent held, and blocks of memory the parent
 * allocated, are not the child's to close, unlock or release; the child
 * opens its own. A child that cannot be given an attachment of its own at
 * the fork (no file descriptor or memory to spare) refuses every export
 * that touches shared state - VI_ERROR_SYSTEM_ERROR from visaAllocShared,
 * VI_ERROR_ALLOC from system semaphore allocation, VI_ERROR_INV_OBJECT from
 * operations on system semaphores, null from resource record creation - and
 * this export returns VI_ERROR_SYSTEM_ERROR with the reason. Children
 * started by posix_spawn, system or vfork followed by exec are not
 * concerned.
 */
#ifndef KXVISA_LIFETIME_H
#define KXVISA_LIFETIME_H

#include "kxvisa/types.h"

KXVISA_BEGIN_DECLS

#define KXVISA_ATTACH_REASON_SIZE 256

/* VI_SUCCESS when the library is attached. Otherwise the status of the
 * failed attach step (VI_ERROR_INV_SETUP: registry key or configuration,
 * VI_ERROR_SYSTEM_ERROR: a kernel object or the shared section,
 * VI_ERROR_ALLOC: memory or room in the section; VI_ERROR_INV_SETUP also
 * before the attach ran and after the detach). reason, when not null,
 * receives a NUL-terminated explanation (empty on success) of at most
 * KXVISA_ATTACH_REASON_SIZE bytes. */
KXVISA_EXPORT ViStatus kxvisaGetAttachStatus(ViChar reason[KXVISA_ATTACH_REASON_SIZE]);

#define KXVISA_ATTACH_REASON_MAX 1024

/* The same status, with the whole reason: what is wrong (the file, its
 * owner, the system's error where they matter) and, after "; to fix it, ",
 * what to do about it. reason receives at most size bytes with the NUL; a
 * buffer of KXVISA_ATTACH_REASON_MAX bytes always holds the whole reason.
 * Nothing is stored when reason is null or size is 0. */
KXVISA_EXPORT ViStatus kxvisaGetAttachReason(ViChar *reason, ViUInt32 size);

#define KXVISA_OBJECT_FILE_SIZE 512

/* The path of the file behind the named object name (the section
 * "KX-VISA Shared Data", the mutex table "KX-VISA Named Mutexes") as this
 * process names it: /dev/shm/, the namespace (KXVISA_NAMESPACE), the name,
 * and ".u<uid>" for the user's own objects or ".g<gid>" for a group's
 * (KXVISA_GROUP, or the registry file's AccessGroup as the last attach
 * read it). VI_ERROR_USER_BUF when name or path is null,
 * VI_ERROR_INV_PARAMETER when the path does not fit. */
KXVISA_EXPORT ViStatus kxvisaGetObjectFile(ViConstString name, ViChar path[KXVISA_OBJECT_FILE_SIZE]);

KXVISA_END_DECLS

#endif /* KXVISA_LIFETIME_H */
