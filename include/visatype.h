// SPDX-License-Identifier: MIT
/*
 * visatype.h - the data types of the VISA C API.
 *
 * Widths on Linux: the handle types (ViObject, ViSession, ViFindList,
 * ViEvent) are 32 bits in every build; ViAttrState, ViBusAddress and
 * ViBusSize are 64 bits in an LP64 build and 32 bits in an ILP32 build.
 *
 * This header may be included together with the services headers
 * (kxvisa/...), in either order: see kxvisa/types.h. The basic types both
 * define alike come from one block, defined by whichever header is first;
 * the services' own Vi spellings of the handle types give way here.
 */
#ifndef KXVISA_VISATYPE_H
#define KXVISA_VISATYPE_H

#include <stddef.h>
#include <stdint.h>

#if defined(KXVISA_VI_HANDLE_MACROS)
#undef ViObject
#undef ViSession
#undef ViEvent
#undef ViFindList
#undef ViHndlr
#undef ViBusAddress
#undef ViBusSize
#undef KXVISA_VI_HANDLE_MACROS
#endif

#define _VI_FUNC
#define _VI_FUNCC
#define _VI_FUNCH
#define _VI_PTR *
#define _VI_ERROR (-2147483647L - 1)
#define _VI_SIGNED signed

#include "kxvisa/basic_types.h"

#define _VI_INT64_UINT64_DEFINED

typedef ViUInt64 *ViPUInt64;
typedef ViUInt64 *ViAUInt64;
typedef ViInt64 *ViPInt64;
typedef ViInt64 *ViAInt64;
typedef ViUInt32 *ViPUInt32;
typedef ViUInt32 *ViAUInt32;
typedef ViInt32 *ViPInt32;
typedef ViInt32 *ViAInt32;
typedef ViUInt16 *ViPUInt16;
typedef ViUInt16 *ViAUInt16;
typedef ViInt16 *ViPInt16;
typedef ViInt16 *ViAInt16;
typedef ViUInt8 *ViPUInt8;
typedef ViUInt8 *ViAUInt8;
typedef ViInt8 *ViPInt8;
typedef ViInt8 *ViAInt8;
typedef ViChar *ViPChar;
typedef ViChar *ViAChar;
typedef ViByte *ViPByte;
typedef ViByte *ViAByte;
typedef ViAddr *ViPAddr;
typedef ViAddr *ViAAddr;
typedef float ViReal32;
typedef float *ViPReal32;
typedef float *ViAReal32;
typedef double ViReal64;
typedef double *ViPReal64;
typedef double *ViAReal64;
typedef ViByte *ViBuf;
typedef const ViByte *ViConstBuf;
typedef ViByte *ViPBuf;
typedef ViByte *ViABuf;
typedef ViString *ViAString;
typedef ViString ViPString;
typedef ViBoolean *ViPBoolean;
typedef ViBoolean *ViABoolean;
typedef ViString ViRsrc;
typedef ViString ViPRsrc;
typedef ViString *ViARsrc;
typedef ViConstString ViConstRsrc;
typedef ViStatus *ViPStatus;
typedef ViStatus *ViAStatus;
typedef ViUInt32 ViVersion;
typedef ViVersion *ViPVersion;
typedef ViVersion *ViAVersion;

typedef ViUInt32 ViObject;
typedef ViObject *ViPObject;
typedef ViObject *ViAObject;
typedef ViObject ViSession;
typedef ViSession *ViPSession;
typedef ViSession *ViASession;
typedef ViObject ViFindList;
typedef ViFindList *ViPFindList;
typedef ViObject ViEvent;
typedef ViEvent *ViPEvent;

typedef ViAttr *ViPAttr;
typedef ViAttr *ViAAttr;
typedef ViAttrState *ViPAttrState;
typedef ViString ViKeyId;
typedef ViString ViPKeyId;
typedef ViConstString ViConstKeyId;
typedef ViUInt32 ViAccessMode;
typedef ViAccessMode *ViPAccessMode;
typedef ViEventType *ViPEventType;
typedef ViEventType *ViAEventType;
typedef ViUInt32 ViEventFilter;
typedef ViJobId *ViPJobId;
typedef ViBusAddress64 *ViPBusAddress64;
#if UINTPTR_MAX > 0xFFFFFFFFu
typedef ViUInt64 ViBusAddress;
typedef ViUInt64 ViBusSize;
#else
typedef ViUInt32 ViBusAddress;
typedef ViUInt32 ViBusSize;
#endif
typedef ViBusAddress *ViPBusAddress;
typedef ViBusSize *ViPBusSize;

typedef ViStatus (_VI_FUNCH _VI_PTR ViHndlr)(ViSession vi, ViEventType eventType, ViEvent event, ViAddr userHandle);

#define VI_NULL 0
#define VI_TRUE ((ViBoolean)1)
#define VI_FALSE ((ViBoolean)0)

#endif /* KXVISA_VISATYPE_H */
