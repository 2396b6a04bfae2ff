// SPDX-License-Identifier: MIT
/*
 * kxvisa/platform.h - time, sleep, process and thread identity, process
 * liveness, dynamic libraries, the shared heap and case-insensitive string
 * equality.
 *
 * Every module of a VISA stack uses these so that it shares one heap, one
 * clock and one notion of process and thread identity with the services
 * library. Blocks passed between modules are allocated with visaCalloc or
 * visaRealloc and released with visaFree, whichever side allocated them.
 * All functions may be called from any thread.
 */
#ifndef KXVISA_PLATFORM_H
#define KXVISA_PLATFORM_H

#include "kxvisa/types.h"

KXVISA_BEGIN_DECLS

/* Milliseconds since system start (the monotonic clock), 32 bits,
 * wrapping after about 49.7 days; measure intervals by unsigned
 * subtraction (now - start). */
KXVISA_EXPORT ViUInt32 visaGetTickCount(void);

/* Suspends the calling thread for at least ms milliseconds; 0 yields the
 * processor. */
KXVISA_EXPORT void visaSleep(ViUInt32 ms);

/* The calling process's identifier (its process id), the value the shared
 * records hold as owner process. */
KXVISA_EXPORT ViUInt32 visaProcGetID(void);

/* The calling thread's identifier (its kernel thread id), unique among the
 * living threads of the system; the value semaphore entries hold as owner
 * thread. */
KXVISA_EXPORT ViUInt32 visaThreadGetID(void);

/* VI_TRUE when the two process identifiers name the same process, else
 * VI_FALSE. */
KXVISA_EXPORT ViBoolean visaProcIsSame(ViUInt32 a, ViUInt32 b);

/* Whether the process exists and has not ended. A vanished (or zombie)
 * process reads as not alive with VI_SUCCESS; a refused query gives
 * VI_ERROR_NPERMISSION; anything else VI_ERROR_SYSTEM_ERROR (output not
 * written then). A null isAlive gives VI_ERROR_USER_BUF. */
KXVISA_EXPORT ViStatus visaProcIsAlive(ViUInt32 processId, ViBoolean *isAlive);

/* Loads a dynamic library (a path, or a name the dynamic loader searches;
 * backslashes read as '/'), binding all its symbols at once. VI_SUCCESS;
 * VI_ERROR_LIBRARY_NFOUND when it cannot be loaded, for a null name, and
 * for a name that does not fit 260 characters with its terminator.
 * *lib is always written, null on failure; a null lib gives
 * VI_ERROR_USER_BUF. */
KXVISA_EXPORT ViStatus visaLibLoad(ViConstString name, kxvisaLibHandle *lib);

/* Looks an exported symbol of lib up. VI_SUCCESS; VI_ERROR_LIBRARY_NFOUND
 * for an unknown symbol, a null lib or a null name. *addr is always
 * written, null on failure; a null addr gives VI_ERROR_USER_BUF. */
KXVISA_EXPORT ViStatus visaLibSymbol(kxvisaLibHandle lib, ViConstString name, void **addr);

/* Releases a library that visaLibLoad loaded (it is unloaded when nobody
 * else holds it). VI_SUCCESS; VI_ERROR_CLOSING_FAILED for a null lib or
 * when the loader refuses. */
KXVISA_EXPORT ViStatus visaLibFree(kxvisaLibHandle lib);

/* count * size zero bytes from the one heap of the VISA stack, or null. */
KXVISA_EXPORT void *visaCalloc(ViUInt32 count, ViUInt32 size);

/* visaCalloc; the further arguments (a caller's source position) are
 * ignored. */
KXVISA_EXPORT void *visaCallocDbg(ViUInt32 count, ViUInt32 size, ...);

/* Resizes block to size bytes. visaRealloc(NULL, n) gives n zero bytes;
 * otherwise the grown tail is not zeroed, and on failure the result is null
 * with the old block still valid. A size of 0 keeps a block of one byte
 * (never frees block). */
KXVISA_EXPORT void *visaRealloc(void *block, ViUInt32 size);

/* visaRealloc; the further arguments are ignored. */
KXVISA_EXPORT void *visaReallocDbg(void *block, ViUInt32 size, ...);

/* Releases a block of visaCalloc or visaRealloc, whichever module
 * allocated it; null does nothing. */
KXVISA_EXPORT void visaFree(void *block);

/* 1 when equal ignoring the case of a-z, else 0. Equality, not order. */
KXVISA_EXPORT ViBoolean visaStricmp(ViConstString a, ViConstString b);

/* 1 when the first n characters are equal ignoring case; n = 0 compares the
 * whole strings. */
KXVISA_EXPORT ViBoolean visaStrnicmp(ViConstString a, ViConstString b, ViUInt32 n);

/* Accepted and ignored. */
KXVISA_EXPORT void kxvisaSetSpyModePtr(void *ptr);

KXVISA_END_DECLS

#endif /* KXVISA_PLATFORM_H */
