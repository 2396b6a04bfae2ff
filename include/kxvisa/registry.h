// SPDX-License-Identifier: MIT
/*
 * kxvisa/registry.h - operation codes and names, passport vector tables
 * filled by operation name, their enumeration, session information, and the
 * library's unloading mode.
 *
 * A passport registers one named vector table per process and fills its
 * slots, one per VISA operation it implements, by operation name. The VISA
 * core library and this library call the passport through those slots. The
 * vector table layout is shared with the callers, who read slots by offset.
 *
 * Concurrency: the list of vector tables and the slots have no lock.
 * Registration, enumeration and freeing must not run at the same time in one
 * process (callers serialise them); filled slots may be read by any thread.
 */
#ifndef KXVISA_REGISTRY_H
#define KXVISA_REGISTRY_H

#include "kxvisa/objects.h"
#include "kxvisa/types.h"

KXVISA_BEGIN_DECLS

/*
 * The operations, in order of operation code; the one source of every
 * mapping between codes, names and slots. Three kinds of rows:
 *   OPER(code, Name, slot)   code looks up as "viName", "viName" fills slot;
 *   CODE_ONLY(code, Name)    code looks up as "viName", which has no slot;
 *   SLOT_ONLY(Name, slot)    "viName" fills slot, and no code names it.
 * No arithmetic relates codes, names and slots; the rows are the mapping.
 */
#define KXVISA_OPERATION_TABLE(OPER, CODE_ONLY, SLOT_ONLY) \
  OPER(0x0101, StatusDesc, 73) \
  OPER(0x0102, GetAttribute, 72) \
  OPER(0x0103, SetAttribute, 71) \
  OPER(0x0104, Close, 70) \
  OPER(0x0201, Terminate, 74) \
  OPER(0x0202, Lock, 75) \
  OPER(0x0203, Unlock, 76) \
  OPER(0x0204, EnableEvent, 77) \
  OPER(0x0205, DisableEvent, 78) \
  OPER(0x0206, DiscardEvents, 79) \
  OPER(0x0207, WaitOnEvent, 80) \
  CODE_ONLY(0x0208, InstallHandler) \
  CODE_ONLY(0x0209, UninstallHandler) \
  CODE_ONLY(0x0301, OpenDefaultRM) \
  OPER(0x0302, FindRsrc, 66) \
  CODE_ONLY(0x0303, FindNext) \
  OPER(0x0304, Open, 69) \
  OPER(0x0305, ParseRsrc, 67) \
  OPER(0x0401, Read, 81) \
  OPER(0x0402, ReadAsync, 82) \
  OPER(0x0403, Write, 83) \
  OPER(0x0404, WriteAsync, 84) \
  OPER(0x0405, AssertTrigger, 85) \
  OPER(0x0406, ReadSTB, 86) \
  OPER(0x0407, Clear, 87) \
  CODE_ONLY(0x0408, ReadToFile) \
  CODE_ONLY(0x0409, WriteFromFile) \
  OPER(0x0501, In8, 91) \
  OPER(0x0502, Out8, 92) \
  OPER(0x0503, In16, 93) \
  OPER(0x0504, Out16, 94) \
  OPER(0x0505, In32, 95) \
  OPER(0x0506, Out32, 96) \
  OPER(0x0507, MoveIn8, 97) \
  OPER(0x0508, MoveOut8, 98) \
  OPER(0x0509, MoveIn16, 99) \
  OPER(0x050A, MoveOut16, 100) \
  OPER(0x050B, MoveIn32, 101) \
  OPER(0x050C, MoveOut32, 102) \
  OPER(0x050D, Move, 103) \
  OPER(0x050E, MoveAsync, 104) \
  OPER(0x050F, In64, 128) \
  OPER(0x0510, Out64, 129) \
  OPER(0x0511, MoveIn64, 130) \
  OPER(0x0512, MoveOut64, 131) \
  OPER(0x0513, In8Ex, 132) \
  OPER(0x0514, Out8Ex, 133) \
  OPER(0x0515, In16Ex, 134) \
  OPER(0x0516, Out16Ex, 135) \
  OPER(0x0517, In32Ex, 136) \
  OPER(0x0518, Out32Ex, 137) \
  OPER(0x0519, MoveIn8Ex, 140) \
  OPER(0x051A, MoveOut8Ex, 141) \
  OPER(0x051B, MoveIn16Ex, 142) \
  OPER(0x051C, MoveOut16Ex, 143) \
  OPER(0x051D, MoveIn32Ex, 144) \
  OPER(0x051E, MoveOut32Ex, 145) \
  OPER(0x051F, MoveEx, 148) \
  OPER(0x0520, MoveAsyncEx, 149) \
  OPER(0x0521, In64Ex, 138) \
  OPER(0x0522, Out64Ex, 139) \
  OPER(0x0523, MoveIn64Ex, 146) \
  OPER(0x0524, MoveOut64Ex, 147) \
  OPER(0x0601, MapAddress, 105) \
  OPER(0x0602, UnmapAddress, 106) \
  OPER(0x0603, Peek8, 107) \
  OPER(0x0604, Poke8, 108) \
  OPER(0x0605, Peek16, 109) \
  OPER(0x0606, Poke16, 110) \
  OPER(0x0607, Peek32, 111) \
  OPER(0x0608, Poke32, 112) \
  OPER(0x0609, Peek64, 151) \
  OPER(0x060A, Poke64, 152) \
  OPER(0x060B, MapAddressEx, 150) \
  OPER(0x0701, MemAlloc, 113) \
  OPER(0x0702, MemFree, 114) \
  OPER(0x0703, MemAllocEx, 153) \
  OPER(0x0704, MemFreeEx, 154) \
  OPER(0x0901, GpibControlREN, 115) \
  OPER(0x0902, GpibControlATN, 116) \
  OPER(0x0903, GpibSendIFC, 117) \
  OPER(0x0904, GpibCommand, 118) \
  OPER(0x0905, GpibPassControl, 119) \
  OPER(0x0A01, VxiCommandQuery, 120) \
  OPER(0x0A02, AssertUtilSignal, 121) \
  OPER(0x0A03, AssertIntrSignal, 122) \
  OPER(0x0A04, MapTrigger, 123) \
  OPER(0x0A05, UnmapTrigger, 124) \
  OPER(0x0A06, VxiServantResponse, 125) \
  OPER(0x6301, SetBuf, 89) \
  OPER(0x6302, Flush, 90) \
  CODE_ONLY(0x6303, Printf) \
  CODE_ONLY(0x6304, Scanf) \
  CODE_ONLY(0x6305, Queryf) \
  CODE_ONLY(0x6306, SPrintf) \
  CODE_ONLY(0x6307, SScanf) \
  CODE_ONLY(0x6308, BufWrite) \
  CODE_ONLY(0x6309, BufRead) \
  SLOT_ONLY(ParseRsrcEx, 68) \
  SLOT_ONLY(Yield, 88) \
  SLOT_ONLY(UsbControlOut, 126) \
  SLOT_ONLY(UsbControlIn, 127)

/* Operation identifier: 32 bits whose upper 16 are the operation code (group
 * in the high byte, index in the group from 1 in the low byte). The lower 16
 * bits are not part of the operation. */
typedef ViUInt32 kxvisaOperId;
#define KXVISA_OPER_CODE(id) ((ViUInt16)((ViUInt32)(id) >> 16))

#define KXVISA_IGNORE_ROW_(...)
#define KXVISA_CODE_ENUM_(code, name, slot) kxvisaOper##name = code,
#define KXVISA_CODE_ONLY_ENUM_(code, name) kxvisaOper##name = code,
#define KXVISA_SLOT_ENUM_(code, name, slot) kxvisaSlot##name = slot,
#define KXVISA_SLOT_ONLY_ENUM_(name, slot) kxvisaSlot##name = slot,

/* Operation codes by name: kxvisaOperRead is 0x0401. */
enum kxvisaOperCode { KXVISA_OPERATION_TABLE(KXVISA_CODE_ENUM_, KXVISA_CODE_ONLY_ENUM_, KXVISA_IGNORE_ROW_) };
/* Vector table slots by name: kxvisaSlotRead is 81. */
enum kxvisaSlotNumber { KXVISA_OPERATION_TABLE(KXVISA_SLOT_ENUM_, KXVISA_IGNORE_ROW_, KXVISA_SLOT_ONLY_ENUM_) };

#define KXVISA_FIRST_SLOT 66
#define KXVISA_LAST_SLOT 154
#define KXVISA_SLOT_COUNT (KXVISA_LAST_SLOT - KXVISA_FIRST_SLOT + 1)
#define KXVISA_VECTOR_TABLE_NAME_SIZE 256

/* The address held in a slot. Callers cast it to the operation's own type. */
typedef void (*kxvisaOperProc)(void);

/* Vector table: 620 bytes in an ILP32 build (984 in LP64), zero-filled when
 * registered. Slot k (66..154) is slots[k - 66], at byte offset 4 * k in
 * ILP32 and 8 * k - 256 in LP64; a slot holds 0 until its operation is
 * registered, and is never cleared or replaced afterwards. */
typedef struct kxvisaVectorTable {
  struct kxvisaVectorTable *next;     /* 0 the table registered before this one */
  struct kxvisaVectorTable *previous; /* 4 the table registered after it, null for the newest */
  ViChar name[KXVISA_VECTOR_TABLE_NAME_SIZE]; /* 8 NUL-terminated, at most 255 characters */
  kxvisaOperProc slots[KXVISA_SLOT_COUNT];    /* 264 */
} kxvisaVectorTable;

#define KXVISA_VT_SLOT(table, k) ((table)->slots[(k) - KXVISA_FIRST_SLOT])

#if KXVISA_ILP32
KXVISA_STATIC_ASSERT(sizeof(kxvisaVectorTable) == 620, "kxvisaVectorTable is 620 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaVectorTable, next) == 0x000, "kxvisaVectorTable.next at 0x000");
KXVISA_STATIC_ASSERT(offsetof(kxvisaVectorTable, previous) == 0x004, "kxvisaVectorTable.previous at 0x004");
KXVISA_STATIC_ASSERT(offsetof(kxvisaVectorTable, name) == 0x008, "kxvisaVectorTable.name at 0x008");
KXVISA_STATIC_ASSERT(offsetof(kxvisaVectorTable, slots) == 0x108, "kxvisaVectorTable.slots at 0x108");
KXVISA_STATIC_ASSERT(offsetof(kxvisaVectorTable, slots) == 4 * KXVISA_FIRST_SLOT, "slot k at 4 * k");
#elif KXVISA_LP64
KXVISA_STATIC_ASSERT(sizeof(kxvisaVectorTable) == 984, "kxvisaVectorTable is 984 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaVectorTable, next) == 0x000, "kxvisaVectorTable.next at 0x000");
KXVISA_STATIC_ASSERT(offsetof(kxvisaVectorTable, previous) == 0x008, "kxvisaVectorTable.previous at 0x008");
KXVISA_STATIC_ASSERT(offsetof(kxvisaVectorTable, name) == 0x010, "kxvisaVectorTable.name at 0x010");
KXVISA_STATIC_ASSERT(offsetof(kxvisaVectorTable, slots) == 0x110, "kxvisaVectorTable.slots at 0x110");
KXVISA_STATIC_ASSERT(offsetof(kxvisaVectorTable, slots) == 8 * KXVISA_FIRST_SLOT - 256, "slot k at 8 * k - 256");
#endif

/* Callback of kxvisaEnumVectorTables: VI_SUCCESS_NCHAIN or an error stops
 * the walk. It must not free the table it is given. */
typedef ViStatus (*kxvisaEnumVectorTablesCallback)(kxvisaVectorTable *table, ViAddr userValue);
/* Unload callback: a non-zero result answers visaLibIsUnloading. */
typedef ViUInt32 (*kxvisaUnloadCallback)(ViAddr argument);

/* Writes the operation's name ("viRead") into name, which must hold 21
 * bytes. An unknown code writes "<unknown operation>" and returns
 * VI_WARN_UNKNOWN_STATUS; a null name returns VI_ERROR_USER_BUF. */
KXVISA_EXPORT ViStatus kxvisaLookupOperName(kxvisaOperId identifier, ViChar *name);

/* Returns (in *table) the vector table registered under name, creating an
 * empty one the first time; version must exceed 0x00200000 and is not
 * stored; reserved is not read. */
KXVISA_EXPORT ViStatus visaRegisterTable(ViConstString name, ViUInt32 version, ViUInt32 reserved,
                                         kxvisaVectorTable **table);
/* Fills the slot of operationName ("viRead") with function. A slot already
 * holding another function keeps it (VI_ERROR_ALLOC); a name without a slot
 * gives VI_ERROR_NSUP_OPER. */
KXVISA_EXPORT ViStatus visaRegisterOper(kxvisaVectorTable *table, ViConstString operationName,
                                        kxvisaOperProc function);

/* Calls callback for each table, newest first; returns the last status,
 * VI_WARN_NULL_OBJECT when there is no table. */
KXVISA_EXPORT ViStatus kxvisaEnumVectorTables(kxvisaEnumVectorTablesCallback callback, ViAddr userValue);
/* Frees every table of the process; VI_WARN_NULL_OBJECT when there is none.
 * Sessions still pointing to a freed table are the caller's concern. */
KXVISA_EXPORT ViStatus kxvisaFreeVectorTables(void);

/* Ties a session to its passport's vector table and resource identity. The
 * session is not validated beyond the null test; reserved is not read. */
KXVISA_EXPORT ViStatus visaSetSessionInfo(kxvisaSessionIO *session, kxvisaVectorTable *vectorTable,
                                          ViUInt32 reserved, ViUInt32 rsrcIdC, ViUInt32 rsrcIdD);
/* Accepts any arguments and does nothing. */
KXVISA_EXPORT void visaSetFindInfo(ViAddr findList, ...);

/* Stores the unload callback (null removes it) and returns the library to
 * normal mode: infinite semaphore time-out, not unloading. */
KXVISA_EXPORT void kxvisaSetUnloadCallback(kxvisaUnloadCallback callback);
/* The stored callback's non-zero answer, with nothing changed; otherwise
 * enters the unloading mode (semaphore time-out 0) and returns 1. */
KXVISA_EXPORT ViUInt32 visaLibIsUnloading(ViAddr argument);

KXVISA_END_DECLS

#endif /* KXVISA_REGISTRY_H */
