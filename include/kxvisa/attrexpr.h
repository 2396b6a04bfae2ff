// SPDX-License-Identifier: MIT
/*
 * kxvisa/attrexpr.h - attribute expressions of resource searches.
 *
 * A resource expression may end in an attribute part in braces, for example
 * "?*INSTR{VI_ATTR_INTF_NUM==0 && VI_ATTR_RSRC_MANF_NAME==\"Maker1\"}". The
 * VISA core library calls visaMatchAttrExpr for every candidate whose name
 * matched: the candidate is opened through the core's callbacks, the
 * attributes the expression names ("VI_ATTR..." words) are read, and the
 * attribute part decides whether the candidate is found.
 *
 * The language: comparisons "NAME op literal" with op one of == != < > <= >=
 * and the literal a number (decimal, 0x hexadecimal, 0 octal; an optional
 * leading '-' on decimal and octal numbers) or, for == and != only, a quoted
 * string compared exactly (case significant, no escapes, no wildcards);
 * combined with ! (tightest), && and || (loosest) and parentheses. Every
 * comparison is evaluated: there is no short-circuit. A name that could not
 * be read makes its comparisons false. < > <= >= compare unsigned for
 * attributes of unsigned types. A string compared with a number, or a
 * number with a string, is a malformed expression.
 *
 * Callbacks: one set per process, registered by the core library before
 * any search. visaMatchAttrExpr calls them with the ViFindList list lock
 * held (kxvisaGetObjectListMutex(KXVISA_KIND_FIND_LIST), recursive): a
 * callback may take that lock again on its own thread, but must never wait
 * for another thread that needs it.
 */
#ifndef KXVISA_ATTREXPR_H
#define KXVISA_ATTREXPR_H

#include "kxvisa/types.h"

KXVISA_BEGIN_DECLS

/* Value types of attributes: what getAttribute stores in its buffer. */
#define KXVISA_ATTR_TYPE_INT8 1    /* 1 byte, signed */
#define KXVISA_ATTR_TYPE_UINT8 2   /* 1 byte, unsigned */
#define KXVISA_ATTR_TYPE_INT16 3   /* 2 bytes, signed */
#define KXVISA_ATTR_TYPE_UINT16 4  /* 2 bytes, unsigned */
#define KXVISA_ATTR_TYPE_INT32 5   /* 4 bytes, signed */
#define KXVISA_ATTR_TYPE_UINT32 6  /* 4 bytes, unsigned */
#define KXVISA_ATTR_TYPE_STRING 11 /* NUL-terminated, at most 256 bytes with the NUL */

/* The attributes every resource has, which the library resolves by their
 * names without the lookup callback: ROW(name, identifier, value type). */
#define KXVISA_BUILTIN_ATTRIBUTES(ROW)                        \
  ROW(VI_ATTR_RSRC_SPEC_VERSION, 0x3FFF0170u, KXVISA_ATTR_TYPE_UINT32) \
  ROW(VI_ATTR_RSRC_IMPL_VERSION, 0x3FFF0003u, KXVISA_ATTR_TYPE_UINT32) \
  ROW(VI_ATTR_RSRC_MANF_NAME, 0xBFFF0174u, KXVISA_ATTR_TYPE_STRING)    \
  ROW(VI_ATTR_RSRC_MANF_ID, 0x3FFF0175u, KXVISA_ATTR_TYPE_UINT16)      \
  ROW(VI_ATTR_RSRC_NAME, 0xBFFF0002u, KXVISA_ATTR_TYPE_STRING)         \
  ROW(VI_ATTR_INTF_INST_NAME, 0xBFFF00E9u, KXVISA_ATTR_TYPE_STRING)    \
  ROW(VI_ATTR_INTF_TYPE, 0x3FFF0171u, KXVISA_ATTR_TYPE_UINT16)         \
  ROW(VI_ATTR_INTF_NUM, 0x3FFF0176u, KXVISA_ATTR_TYPE_UINT16)          \
  ROW(VI_ATTR_RSRC_LOCK_STATE, 0x3FFF0004u, KXVISA_ATTR_TYPE_UINT32)

/* Opens rsrcName for session and stores the new session's handle in
 * *handle. visaMatchAttrExpr passes 0 for accessMode and openTimeout. A
 * negative status is a failure. */
typedef ViStatus (*kxvisaOpenCallback)(kxvisaSession session, ViConstString rsrcName, ViUInt32 accessMode,
                                       ViUInt32 openTimeout, kxvisaSession *handle);
/* Stores the value of attribute attr of session vi in value (see the type
 * codes above for the sizes). A negative status is a failure. */
typedef ViStatus (*kxvisaGetAttributeCallback)(kxvisaSession vi, ViAttr attr, void *value);
/* Registered with the others and never called by this library. */
typedef ViStatus (*kxvisaReservedCallback)(void);
/* Closes a session that the open callback opened; its result is ignored. */
typedef ViStatus (*kxvisaCloseCallback)(kxvisaSession vi);

/* Resolves an attribute name that the library does not know. On success it
 * sets *known to a value other than 0 and stores the value type (the codes
 * above) and the attribute identifier; for a name it does not know it sets
 * *known to 0 or returns a negative status. vi is the candidate's open
 * session; context is the value given to visaMatchAttrExpr. */
typedef ViStatus (*kxvisaAttrLookup)(kxvisaSession vi, ViConstString name, ViBoolean *known, ViUInt16 *typeCode,
                                     ViAttr *attr, ViAddr context);

/* Stores the process's callbacks, replacing any earlier ones. Takes no
 * lock: call it before any search runs. */
KXVISA_EXPORT void kxvisaSetLibraryCallbacks(kxvisaOpenCallback open, kxvisaGetAttributeCallback getAttribute,
                                             kxvisaReservedCallback third, kxvisaCloseCallback close);

/* Decides whether candidate rsrcName satisfies the attribute part of
 * expression (the whole resource expression; its name part is not looked
 * at). lookup (may be null: then only the library's own attribute names are
 * known) resolves other "VI_ATTR..." names.
 *
 * VI_SUCCESS: the attribute part holds, or there is none (no '{': nothing
 * is opened). VI_ERROR_RSRC_NFOUND: it does not hold, the candidate cannot
 * be opened, or none of its names could be read. VI_ERROR_INV_EXPR: the
 * expression does not end in '}', or its attribute part is malformed.
 * VI_ERROR_SYSTEM_ERROR: the ViFindList list lock cannot be taken.
 * VI_ERROR_ALLOC: out of memory. VI_ERROR_INV_SETUP: an attribute part
 * before the open, getAttribute and close callbacks are registered.
 * VI_ERROR_USER_BUF: expression, or rsrcName for an attribute part, is null.
 *
 * The candidate is opened once and closed before the call returns. */
KXVISA_EXPORT ViStatus visaMatchAttrExpr(kxvisaSession session, ViConstString expression, ViConstString rsrcName,
                                         kxvisaAttrLookup lookup, ViAddr lookupContext);

KXVISA_END_DECLS

#endif /* KXVISA_ATTREXPR_H */
