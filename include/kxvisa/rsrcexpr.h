// SPDX-License-Identifier: MIT
/*
 * kxvisa/rsrcexpr.h - matching resource names against resource expressions
 * during a resource search, and collecting the names found in a find list.
 *
 * A resource expression is a pattern over resource names, optionally
 * followed by an attribute part in braces ("?*INSTR{VI_ATTR_INTF_NUM==0}")
 * that is evaluated separately with visaMatchAttrExpr. The pattern dialect:
 * `?` any character, `*` / `+` zero / one or more of the preceding item,
 * `[...]` / `[^...]` classes with ranges, `(...)` groups, `|` alternatives,
 * `\` escapes. Letters match in either case and the whole name must match.
 * Alternatives of the whole expression or of a group take the entire text
 * on either side: "GPIB?*INSTR|VXI?*INSTR" is (GPIB?*INSTR)|(VXI?*INSTR).
 *
 * No function here takes a lock; calls that add to the same find list must
 * not overlap.
 */
#ifndef KXVISA_RSRCEXPR_H
#define KXVISA_RSRCEXPR_H

#include "kxvisa/objects.h"
#include "kxvisa/types.h"

KXVISA_BEGIN_DECLS

/* Room of one name slot, the terminator included: names are at most 255. */
#define KXVISA_RSRC_NAME_SLOT 256
/* Slots added to a find list's name array whenever it is full. */
#define KXVISA_FIND_LIST_GROWTH 16

/*
 * The fields of a find list object (kind 2) that this library reads and
 * writes. The caller creates the object with kxvisaCreateObject, at least
 * this large; the fields not named here are the caller's. Both arrays are
 * blocks of the shared heap that only grow: this library never frees them
 * (kxvisaFreeObject does not either), so whoever destroys the find list
 * releases them with visaFree.
 */
typedef struct kxvisaFindList {
  kxvisaObjectHeader header;                 /* 0x00 common object header */
  ViChar (*rsrcNames)[KXVISA_RSRC_NAME_SLOT]; /* 0x14 name slots, null before the first */
  ViUInt32 rsrcCount;                        /* 0x18 names stored */
  ViUInt32 rsrcCapacity;                     /* 0x1C slots allocated */
  ViUInt8 reserved20[8];                     /* 0x20 */
  ViBoolean remoteNames;                     /* 0x28 non-zero: names get the "visa:/" prefix */
  ViUInt8 reserved2A[6];                     /* 0x2A */
  ViUInt16 tagCount;                         /* 0x30 entries in tags */
  ViUInt16 reserved32;                       /* 0x32 */
  ViUInt32 *tags;                            /* 0x34 distinct non-zero tags, first seen first */
} kxvisaFindList;

#if KXVISA_ILP32
KXVISA_STATIC_ASSERT(sizeof(kxvisaFindList) == 56, "kxvisaFindList is 56 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaFindList, header) == 0x000, "kxvisaFindList.header at 0x000");
KXVISA_STATIC_ASSERT(offsetof(kxvisaFindList, rsrcNames) == 0x014, "kxvisaFindList.rsrcNames at 0x014");
KXVISA_STATIC_ASSERT(offsetof(kxvisaFindList, rsrcCount) == 0x018, "kxvisaFindList.rsrcCount at 0x018");
KXVISA_STATIC_ASSERT(offsetof(kxvisaFindList, rsrcCapacity) == 0x01C, "kxvisaFindList.rsrcCapacity at 0x01C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaFindList, reserved20) == 0x020, "kxvisaFindList.reserved20 at 0x020");
KXVISA_STATIC_ASSERT(offsetof(kxvisaFindList, remoteNames) == 0x028, "kxvisaFindList.remoteNames at 0x028");
KXVISA_STATIC_ASSERT(offsetof(kxvisaFindList, reserved2A) == 0x02A, "kxvisaFindList.reserved2A at 0x02A");
KXVISA_STATIC_ASSERT(offsetof(kxvisaFindList, tagCount) == 0x030, "kxvisaFindList.tagCount at 0x030");
KXVISA_STATIC_ASSERT(offsetof(kxvisaFindList, reserved32) == 0x032, "kxvisaFindList.reserved32 at 0x032");
KXVISA_STATIC_ASSERT(offsetof(kxvisaFindList, tags) == 0x034, "kxvisaFindList.tags at 0x034");
#elif KXVISA_LP64
KXVISA_STATIC_ASSERT(sizeof(kxvisaFindList) == 80, "kxvisaFindList is 80 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaFindList, header) == 0x000, "kxvisaFindList.header at 0x000");
KXVISA_STATIC_ASSERT(offsetof(kxvisaFindList, rsrcNames) == 0x020, "kxvisaFindList.rsrcNames at 0x020");
KXVISA_STATIC_ASSERT(offsetof(kxvisaFindList, rsrcCount) == 0x028, "kxvisaFindList.rsrcCount at 0x028");
KXVISA_STATIC_ASSERT(offsetof(kxvisaFindList, rsrcCapacity) == 0x02C, "kxvisaFindList.rsrcCapacity at 0x02C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaFindList, reserved20) == 0x030, "kxvisaFindList.reserved20 at 0x030");
KXVISA_STATIC_ASSERT(offsetof(kxvisaFindList, remoteNames) == 0x038, "kxvisaFindList.remoteNames at 0x038");
KXVISA_STATIC_ASSERT(offsetof(kxvisaFindList, reserved2A) == 0x03A, "kxvisaFindList.reserved2A at 0x03A");
KXVISA_STATIC_ASSERT(offsetof(kxvisaFindList, tagCount) == 0x040, "kxvisaFindList.tagCount at 0x040");
KXVISA_STATIC_ASSERT(offsetof(kxvisaFindList, reserved32) == 0x042, "kxvisaFindList.reserved32 at 0x042");
KXVISA_STATIC_ASSERT(offsetof(kxvisaFindList, tags) == 0x048, "kxvisaFindList.tags at 0x048");
#endif

/*
 * Whether rsrcName (shorter than 256 bytes) matches the resource-name part
 * of expression. handle is the caller's search context and is only checked
 * not to be 0. *attrPresent becomes 1 when the expression has a "{"
 * anywhere, else 0; it is written once the arguments pass their checks,
 * also when the result is an error. A remote prefix ("visa://", "visa:/",
 * "//", "/") is stripped from the expression only: pass names in the form
 * the rest is to match ("host/GPIB0::2::INSTR" for "visa://host/?*INSTR").
 * Results: VI_SUCCESS (matches), VI_ERROR_RSRC_NFOUND (does not),
 * VI_ERROR_INV_EXPR (malformed expression, or memory exhausted),
 * VI_ERROR_INV_OBJECT (handle 0), VI_ERROR_USER_BUF (a pointer missing),
 * VI_ERROR_INV_RSRC_NAME (name of 256 bytes or more).
 */
KXVISA_EXPORT ViStatus visaMatchRsrcExpr(kxvisaObject handle, ViConstString expression, ViConstString rsrcName,
                                         ViBoolean *attrPresent);

/*
 * Splits "visa://host/rest" or "//host/rest" into host and rest; returns
 * VI_TRUE then. host (optional, sized by the caller) is always made empty
 * first; *rest (optional) receives the address after the host's "/", after
 * the prefix when no "/" follows the host, or the whole expression when
 * there is no prefix ("visa:/" and a single "/" are not remote prefixes).
 */
KXVISA_EXPORT ViBoolean visaIsRsrcExprRemote(ViConstString expression, ViChar *host, ViConstString *rest);

/*
 * Appends rsrcName to the find list findList (a kxvisaFindList), with the
 * prefix "visa:/" when the list's remoteNames is set and the name lacks it.
 * A non-zero tag is recorded once in tags. Results: VI_SUCCESS;
 * VI_ERROR_USER_BUF (list or name missing); VI_ERROR_INV_RSRC_NAME (the
 * stored name would have 256 bytes or more); VI_ERROR_INV_SETUP (the name
 * is already listed, in any case); VI_ERROR_ALLOC (an array could not
 * grow). On failure the list is unchanged, except that a growth of the name
 * array made before a failed tag growth is kept.
 */
KXVISA_EXPORT ViStatus visaRsrcFound(void *findList, ViConstString rsrcName, ViUInt32 tag);

KXVISA_END_DECLS

#endif /* KXVISA_RSRCEXPR_H */
