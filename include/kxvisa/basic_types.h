// SPDX-License-Identifier: MIT
/*
 * kxvisa/basic_types.h - the VISA types whose width is the same in the
 * services headers (kxvisa/types.h) and in the standard header
 * (visatype.h): one definition, included by both, in either order.
 */
#ifndef KXVISA_VI_BASIC_TYPES
#define KXVISA_VI_BASIC_TYPES

#include <stdint.h>

typedef int32_t ViStatus;
typedef uint16_t ViBoolean;
typedef int8_t ViInt8;
typedef uint8_t ViUInt8;
typedef int16_t ViInt16;
typedef uint16_t ViUInt16;
typedef int32_t ViInt32;
typedef uint32_t ViUInt32;
typedef int64_t ViInt64;
typedef uint64_t ViUInt64;
typedef char ViChar;
typedef unsigned char ViByte;
typedef char *ViString;
typedef const char *ViConstString;
typedef void *ViAddr;
typedef ViUInt32 ViAttr;
typedef uintptr_t ViAttrState; /* 64 bits in LP64, 32 in ILP32, in both headers */
typedef ViUInt32 ViEventType;
typedef ViUInt32 ViJobId;
typedef ViUInt64 ViBusAddress64;

#endif /* KXVISA_VI_BASIC_TYPES */
