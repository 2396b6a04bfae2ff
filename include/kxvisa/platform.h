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

/* Milliseconds since system start, 32 bits, wrapping; measure intervals by
 * unsigned subtraction (now - start). */
KXVISA_EXPORT ViUInt32 visaGetTickCount(void);
/* Suspends the calling thread for at least ms milliseconds; 0 yields. */
KXVISA_EXPORT void visaSleep(ViUInt32 ms);
KXVISA_EXPORT ViUInt32 visaProcGetID(void);
KXVISA_EXPORT ViUInt32 visaThreadGetID(void);
KXVISA_EXPORT ViBoolean visaProcIsSame(ViUInt32 a, ViUInt32 b);
/* Whether the process exists and has not ended. A vanished (or zombie)
 * process reads as not alive with VI_SUCCESS; a refused query gives
 * VI_ERROR_NPERMISSION; anything else VI_ERROR_SYSTEM_ERROR (output not
 * written then). A null isAlive gives VI_ERROR_USER_BUF. */
KXVISA_EXPORT ViStatus visaProcIsAlive(ViUInt32 processId, ViBoolean *isAlive);

/* Loads a dynamic library. A name that does not fit 260 characters with its
 * terminator loads nothing. *lib is always written, null on failure; a null
 * lib gives VI_ERROR_USER_BUF. */
KXVISA_EXPORT ViStatus visaLibLoad(ViConstString name, kxvisaLibHandle *lib);
/* Looks an exported symbol up. *addr is always written, null on failure; a
 * null addr gives VI_ERROR_USER_BUF. */
KXVISA_EXPORT ViStatus visaLibSymbol(kxvisaLibHandle lib, ViConstString name, void **addr);
KXVISA_EXPORT ViStatus visaLibFree(kxvisaLibHandle lib);

/* The one heap of the VISA stack. visaRealloc(NULL, n) gives n zero bytes;
 * otherwise the grown tail is not zeroed, and on failure the result is null
 * with the old block still valid. The Dbg forms behave like the plain ones. */
KXVISA_EXPORT void *visaCalloc(ViUInt32 count, ViUInt32 size);
KXVISA_EXPORT void *visaCallocDbg(ViUInt32 count, ViUInt32 size, ...);
KXVISA_EXPORT void *visaRealloc(void *block, ViUInt32 size);
KXVISA_EXPORT void *visaReallocDbg(void *block, ViUInt32 size, ...);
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
