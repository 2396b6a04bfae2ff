// SPDX-License-Identifier: MIT
/*
 * kxvisa/types.h - basic types, status codes and the export macro shared by
 * every public header of the KX-VISA services library.
 *
 * The services library is loaded by the VISA core library and by interface
 * plug-ins ("passports") in every process that uses VISA. All exports are
 * plain C functions. Statuses are signed 32-bit: 0 is success, negative
 * values are errors, positive values are successes with a completion code.
 *
 * Handles of VISA objects are the objects' addresses; they are meaningful
 * only in the process that created them. They are pointer-sized: 32 bits in
 * an ILP32 build (where the shared record layouts have their 32-bit offsets)
 * and 64 bits in an LP64 build.
 */
#ifndef KXVISA_TYPES_H
#define KXVISA_TYPES_H

#include <limits.h>
#include <stddef.h>
#include <stdint.h>

#if defined(KXVISA_BUILDING)
#define KXVISA_EXPORT __attribute__((visibility("default")))
#else
#define KXVISA_EXPORT
#endif

#ifdef __cplusplus
#define KXVISA_BEGIN_DECLS extern "C" {
#define KXVISA_END_DECLS }
#else
#define KXVISA_BEGIN_DECLS
#define KXVISA_END_DECLS
#endif

/* A compile-time check of the layouts below. C++11 and C11 have it built
 * in. Before those, a false condition declares an array of negative size;
 * every true one redeclares the same one-element array, which C allows as
 * often as it likes, so the fallback needs no unique names and leaves
 * nothing in the object file. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define KXVISA_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define KXVISA_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#define KXVISA_STATIC_ASSERT(cond, msg) extern char kxvisaStaticAssert[(cond) ? 1 : -1]
#endif

/* The data models whose record offsets the headers assert: ILP32 (i386,
 * armhf) and LP64 (x86_64, arm64). */
#if UINTPTR_MAX == 0xFFFFFFFFu
#define KXVISA_ILP32 1
#else
#define KXVISA_ILP32 0
#endif
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu && ULONG_MAX == 0xFFFFFFFFFFFFFFFFu
#define KXVISA_LP64 1
#else
#define KXVISA_LP64 0
#endif

/*
 * Coexistence with the standard VISA header (<visatype.h>, <visa.h>).
 *
 * The types both define alike are defined once, by whichever header comes
 * first (the block under KXVISA_VI_BASIC_TYPES is the same in both). The
 * handle types differ: here a handle is an object's address (pointer-sized),
 * there a 32-bit value. The services headers therefore spell their handle
 * types with kxvisa names (kxvisaSession, kxvisaObject, kxvisaEvent,
 * kxvisaFindHandle, kxvisaHndlr, kxvisaBusAddress, kxvisaBusSize), which
 * never change. Without the standard header, the Vi names of these types are
 * macros standing for the kxvisa names, so that services code keeps writing
 * ViSession; <visatype.h>, in either order, removes those macros and defines
 * the standard types instead. The services ABI is the same either way.
 */
#include "kxvisa/basic_types.h"

typedef uintptr_t kxvisaObject;      /* an object's handle: its address */
typedef kxvisaObject kxvisaSession;  /* handle of an I/O session or resource manager */
typedef kxvisaObject kxvisaEvent;    /* event context: the address of an event node */
typedef kxvisaObject kxvisaFindHandle; /* handle of a find list */
typedef ViUInt16 ViEventMech;
typedef void *kxvisaSemHandle; /* a semaphore handle from visaSemAlloc */
typedef void *kxvisaLibHandle; /* a dynamic library from visaLibLoad */

#if !defined(KXVISA_VISATYPE_H)
#define KXVISA_VI_HANDLE_MACROS 1
#define ViObject kxvisaObject
#define ViSession kxvisaSession
#define ViEvent kxvisaEvent
#define ViFindList kxvisaFindHandle
#define ViHndlr kxvisaHndlr
#define ViBusAddress kxvisaBusAddress
#define ViBusSize kxvisaBusSize
#endif

#define VI_TRUE ((ViBoolean)1)
#define VI_FALSE ((ViBoolean)0)
#define VI_NULL 0
#define VI_TMO_IMMEDIATE 0u
#define VI_TMO_INFINITE 0xFFFFFFFFu

/* Status codes returned by the library. */
#define VI_SUCCESS ((ViStatus)0)
#define VI_WARN_NULL_OBJECT ((ViStatus)0x3FFF0082)
#define VI_WARN_UNKNOWN_STATUS ((ViStatus)0x3FFF0085)
#define VI_SUCCESS_NCHAIN ((ViStatus)0x3FFF0098)
#define VI_SUCCESS_NESTED_SHARED ((ViStatus)0x3FFF0099)
#define VI_SUCCESS_NESTED_EXCLUSIVE ((ViStatus)0x3FFF009A)
#define VI_SUCCESS_SYNC ((ViStatus)0x3FFF009B)
#define VI_ERROR_SYSTEM_ERROR ((ViStatus)0xBFFF0000)
#define VI_ERROR_INV_OBJECT ((ViStatus)0xBFFF000E)
#define VI_ERROR_RSRC_LOCKED ((ViStatus)0xBFFF000F)
#define VI_ERROR_INV_EXPR ((ViStatus)0xBFFF0010)
#define VI_ERROR_RSRC_NFOUND ((ViStatus)0xBFFF0011)
#define VI_ERROR_INV_RSRC_NAME ((ViStatus)0xBFFF0012)
#define VI_ERROR_TMO ((ViStatus)0xBFFF0015)
#define VI_ERROR_CLOSING_FAILED ((ViStatus)0xBFFF0016)
#define VI_ERROR_INV_LOCK_TYPE ((ViStatus)0xBFFF0020)
#define VI_ERROR_INV_ACCESS_KEY ((ViStatus)0xBFFF0021)
#define VI_ERROR_INV_EVENT ((ViStatus)0xBFFF0026)
#define VI_ERROR_INV_HNDLR_REF ((ViStatus)0xBFFF0029)
#define VI_ERROR_INV_CONTEXT ((ViStatus)0xBFFF002A)
#define VI_ERROR_NENABLED ((ViStatus)0xBFFF002F)
#define VI_ERROR_ABORT ((ViStatus)0xBFFF0030)
#define VI_ERROR_IN_PROGRESS ((ViStatus)0xBFFF0039)
#define VI_ERROR_INV_SETUP ((ViStatus)0xBFFF003A)
#define VI_ERROR_QUEUE_ERROR ((ViStatus)0xBFFF003B)
#define VI_ERROR_ALLOC ((ViStatus)0xBFFF003C)
#define VI_ERROR_NSUP_OPER ((ViStatus)0xBFFF0067)
#define VI_ERROR_USER_BUF ((ViStatus)0xBFFF0071)
#define VI_ERROR_INV_PARAMETER ((ViStatus)0xBFFF0078)
#define VI_ERROR_SESN_NLOCKED ((ViStatus)0xBFFF009C)
#define VI_ERROR_LIBRARY_NFOUND ((ViStatus)0xBFFF009E)
#define VI_ERROR_FILE_ACCESS ((ViStatus)0xBFFF00A1)
#define VI_ERROR_NPERMISSION ((ViStatus)0xBFFF00A8)

#endif /* KXVISA_TYPES_H */
