// SPDX-License-Identifier: MIT
/*
 * kxvisa/shared.h - the shared data section: named blocks that every module
 * of every process on the system can claim, and the layouts of the
 * section's block headers and of the services shared block.
 *
 * The section "KX-VISA Shared Data" is a chain of blocks. Each block is an
 * 84-byte header followed by its data; the last header is the free header,
 * which counts the bytes left behind it. Blocks are never freed or resized;
 * the section disappears with the last process that uses the library.
 * All integers are little-endian; every process uses this layout byte for
 * byte, whatever its word size.
 */
#ifndef KXVISA_SHARED_H
#define KXVISA_SHARED_H

#include "kxvisa/types.h"

KXVISA_BEGIN_DECLS

#define KXVISA_SHARED_SECTION_NAME "KX-VISA Shared Data"
#define KXVISA_SERVICES_BLOCK_NAME "KX-VISA Services Shared Data"
#define KXVISA_SYSTEM_SEM_BLOCK_NAME "KX-VISA Win32 Mutex Shared Memory Section"
#define KXVISA_MAX_BLOCK_NAME 79 /* characters, without the terminator */

/* Header of a block in the section. */
typedef struct kxvisaBlockHeader {
  char name[80]; /* 0: NUL-terminated; all zero in the free header */
  ViInt32 size;  /* 80: negative: allocated, -size data bytes (a multiple of
                    8) follow; zero or positive: the free header, with size
                    free bytes behind it */
} kxvisaBlockHeader;
KXVISA_STATIC_ASSERT(sizeof(kxvisaBlockHeader) == 84, "block header is 84 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaBlockHeader, name) == 0, "block name at 0");
KXVISA_STATIC_ASSERT(offsetof(kxvisaBlockHeader, size) == 80, "block size at 80");

/* Header of the services shared block ("KX-VISA Services Shared Data"),
 * 312 * MaxNumResources + 320 bytes: this header, the resource records
 * (record i at offset 8 + 312 * i) and 312 reserved bytes. */
typedef struct kxvisaServicesHeader {
  ViUInt16 attachCount;   /* 0: processes attached */
  ViUInt16 reserved;      /* 2: 0 */
  ViInt32 minAsyncCount;  /* 4: "MinAsyncCount" of the creating process */
} kxvisaServicesHeader;
KXVISA_STATIC_ASSERT(sizeof(kxvisaServicesHeader) == 8, "services header is 8 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaServicesHeader, attachCount) == 0, "attachCount at 0");
KXVISA_STATIC_ASSERT(offsetof(kxvisaServicesHeader, reserved) == 2, "reserved at 2");
KXVISA_STATIC_ASSERT(offsetof(kxvisaServicesHeader, minAsyncCount) == 4, "minAsyncCount at 4");

#define KXVISA_RSRC_RECORD_SIZE 312u
#define KXVISA_SERVICES_BLOCK_SIZE(maxNumResources) (312u * (ViUInt32)(maxNumResources) + 320u)
#define KXVISA_RSRC_RECORD_OFFSET(i) (8u + 312u * (ViUInt32)(i))

/* Claims the block name (at most 79 characters, compared exactly) of size
 * bytes (raised to a multiple of 8). The first claim of a name anywhere
 * creates the block, zero-filled (*created = 1); later claims find it
 * (*created = 0) if they ask for the same rounded size.
 *   VI_SUCCESS              *address is the block's data in this process
 *   VI_ERROR_USER_BUF       a pointer is null; nothing written
 *   VI_ERROR_INV_PARAMETER  rounded size <= 0 as signed 32-bit, or name too
 *                           long; nothing written
 *   VI_ERROR_SYSTEM_ERROR   the name exists with another size (also the
 *                           empty name), or the section is not available
 *   VI_ERROR_ALLOC          no room for a new block
 * On the last three *address is null and *created is not written. */
KXVISA_EXPORT ViStatus visaAllocShared(ViConstString name, ViUInt32 size, void **address, ViBoolean *created);

KXVISA_END_DECLS

#endif /* KXVISA_SHARED_H */
