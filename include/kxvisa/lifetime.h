/*
 * kxvisa/lifetime.h - whether the library attached to this process.
 *
 * The library attaches when it is loaded (it cannot refuse to load: a
 * failed attach leaves it loaded but inert). Every export that needs the
 * attach then fails with an error status - VI_ERROR_ALLOC from semaphore
 * allocation, VI_ERROR_INV_OBJECT from operations on missing semaphores,
 * VI_ERROR_SYSTEM_ERROR from visaAllocShared, null from object creation and
 * validation - and this export tells why.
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

KXVISA_END_DECLS

#endif /* KXVISA_LIFETIME_H */
