// SPDX-License-Identifier: MIT
/*
 * visa.h - the VISA C API: resource manager, sessions, basic and formatted
 * I/O, locks, events, register access, and the attribute, event, status
 * and value names, for programs that use the KX-VISA core library
 * (libkxvisa.so).
 *
 * Every function is exported by the core library; a function that is not
 * built yet returns VI_ERROR_NSUP_OPER, so that programs written against
 * the whole API link and run. See visatype.h for the types and their widths.
 *
 * Handles (resource managers, sessions, find lists, events) are 32-bit
 * values that hold in the process that made them; any thread may use any
 * handle, and a handle that is closed, or of the wrong kind, gives
 * VI_ERROR_INV_OBJECT. I/O on a session passes the operation gate: while
 * another session, of this process or another, holds a lock that keeps
 * this one out, the call fails at once with VI_ERROR_RSRC_LOCKED (it never
 * waits for a lock). Transfers wait at most the session's VI_ATTR_TMO_VALUE
 * (milliseconds, 2000 after viOpen), which the passport keeps. An error of
 * an operation on a session, from any call below but viOpen, viClose,
 * viStatusDesc and the ones not built, is also raised as VI_EVENT_EXCEPTION
 * when the session has that event enabled with VI_HNDLR: its handlers run
 * on the calling thread before the call returns, and an error inside them
 * raises no further exception. Output strings are at most 256 bytes with
 * their terminator.
 */
#ifndef KXVISA_VISA_H
#define KXVISA_VISA_H

#include <stdarg.h>

#include "visatype.h"

#if defined(KXVISA_CORE_BUILDING)
#define KXVISA_CORE_EXPORT __attribute__((visibility("default")))
#else
#define KXVISA_CORE_EXPORT
#endif

#define VI_SPEC_VERSION 0x00500800u

typedef va_list ViVAList;

#ifdef __cplusplus
extern "C" {
#endif

/* Resource manager. */
/* Opens a new resource manager session in *vi. The first call of the process
 * loads the passports (those the configuration names, otherwise the four
 * built with the library). Closing it closes every session and find list
 * opened through it. VI_SUCCESS, VI_ERROR_INV_PARAMETER (vi is null),
 * VI_ERROR_ALLOC, VI_ERROR_SYSTEM_ERROR (the services refused the object). */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viOpenDefaultRM(ViPSession vi);
/* Lists the configured LAN instruments, the serial ports present and what
 * the passports report that match expr, by canonical name; attribute parts
 * are answered from the name alone, never by connecting. *vi gets the find
 * list (close it with viClose); retCnt and desc (VI_FIND_BUFLEN bytes) may
 * be null. VI_SUCCESS, VI_ERROR_RSRC_NFOUND (no match; *vi is VI_NULL),
 * VI_ERROR_INV_EXPR, VI_ERROR_INV_OBJECT, VI_ERROR_INV_PARAMETER (vi null). */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viFindRsrc(ViSession sesn, ViConstString expr, ViPFindList vi, ViPUInt32 retCnt,
                                                ViChar desc[]);
/* Copies the next name of a find list into desc (VI_FIND_BUFLEN bytes); the
 * first one came with viFindRsrc. Threads may share a list: each name is
 * handed out once. VI_SUCCESS, VI_ERROR_RSRC_NFOUND (no name left),
 * VI_ERROR_INV_PARAMETER (desc null), VI_ERROR_INV_OBJECT (no find list). */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viFindNext(ViFindList vi, ViChar desc[]);
/* viParseRsrcEx without the three names: the interface type and number of a
 * resource name or alias; either pointer may be null. Same results. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viParseRsrc(ViSession rmSesn, ViConstRsrc rsrcName, ViPUInt16 intfType,
                                                 ViPUInt16 intfNum);
/* Parses a resource name, or an alias of the configuration, without touching
 * the resource: interface type and number, resource class ("INSTR",
 * "SOCKET", ...), the canonical name with the defaults filled in, and the
 * resource's alias or "". Every output may be null; names get VI_FIND_BUFLEN
 * bytes. VI_SUCCESS, VI_ERROR_INV_RSRC_NAME (null, malformed, or an unknown
 * interface), VI_ERROR_INV_OBJECT (rmSesn is no resource manager). */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viParseRsrcEx(ViSession rmSesn, ViConstRsrc rsrcName, ViPUInt16 intfType,
                                                   ViPUInt16 intfNum, ViChar rsrcClass[],
                                                   ViChar expandedUnaliasedName[], ViChar aliasIfExists[]);
/* Opens a session to a resource (name or alias) through the first passport
 * that serves it, reaching the instrument within timeout ms
 * (VI_TMO_IMMEDIATE: 2000 ms). mode: VI_NO_LOCK, VI_EXCLUSIVE_LOCK or
 * VI_SHARED_LOCK (key not handed out), VI_LOAD_CONFIG ignored; the lock
 * waits what is left of timeout. VI_SUCCESS or the passport's warning;
 * VI_ERROR_INV_RSRC_NAME, VI_ERROR_INV_ACC_MODE, VI_ERROR_RSRC_NFOUND,
 * VI_ERROR_TMO, VI_ERROR_RSRC_LOCKED, VI_ERROR_INV_OBJECT (sesn),
 * VI_ERROR_INV_PARAMETER (vi null), VI_ERROR_ALLOC, or the passport's error. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viOpen(ViSession sesn, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout,
                                            ViPSession vi);

/* Resource template operations. */
/* Closes a session, find list, event or resource manager (with its sessions
 * and find lists). A session's running calls are cut short by the passport
 * and its handlers are no longer called; its events and locks end, and the
 * call returns once no other thread uses it. A session's own handler may
 * close it. VI_SUCCESS, VI_WARN_NULL_OBJECT (VI_NULL), VI_ERROR_INV_OBJECT. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viClose(ViObject vi);
/* Sets a session attribute. The core's own (VI_ATTR_TMO_VALUE, _TERMCHAR,
 * _TERMCHAR_EN, _SEND_END_EN, _SUPPRESS_END_EN, _FILE_APPEND_EN, _IO_PROT,
 * _MAX_QUEUE_LENGTH, _USER_DATA, _RD_BUF_OPER_MODE, _WR_BUF_OPER_MODE) are
 * set past other sessions' locks, of booleans and 16-bit values the low 16
 * bits counting; the rest goes to the passport through the operation gate.
 * VI_SUCCESS, VI_ERROR_NSUP_ATTR_STATE, VI_ERROR_ATTR_READONLY (also every
 * attribute of events, resource managers, find lists), VI_ERROR_NSUP_ATTR,
 * VI_ERROR_RSRC_LOCKED, VI_ERROR_INV_OBJECT. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viSetAttribute(ViObject vi, ViAttr attrName, ViAttrState attrValue);
/* Reads an attribute into attrValue (its type's size; strings 256 bytes),
 * without the operation gate. A session asks its passport, then answers the
 * settable attributes, resource name, class, interface type, number and
 * instance name, lock state, buffer sizes, and, like resource managers and
 * find lists, the version of the VISA standard the library implements,
 * its own version, manufacturer id and name. Events answer their type's
 * attributes. VI_SUCCESS,
 * VI_ERROR_NSUP_ATTR, VI_ERROR_USER_BUF (attrValue null),
 * VI_ERROR_INV_OBJECT. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viGetAttribute(ViObject vi, ViAttr attrName, void *attrValue);
/* Writes the name and meaning of a status into desc (256 bytes), for example
 * "VI_ERROR_TMO: ...". vi is not looked at: any value, VI_NULL too, will do.
 * VI_SUCCESS, VI_WARN_UNKNOWN_STATUS (desc says "Unknown status 0x...."),
 * VI_ERROR_INV_PARAMETER (desc null). */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viStatusDesc(ViObject vi, ViStatus status, ViChar desc[]);
/* Ends the session's asynchronous job jobId (VI_NULL: the one running);
 * degree must be VI_NULL. The passport cuts the transfer short where it can
 * (otherwise it runs to its end); the job's VI_EVENT_IO_COMPLETION then
 * reports VI_ERROR_ABORT with the bytes moved. VI_SUCCESS,
 * VI_ERROR_INV_JOB_ID (no job running, or another one), VI_ERROR_INV_DEGREE,
 * VI_ERROR_INV_OBJECT. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viTerminate(ViObject vi, ViUInt16 degree, ViJobId jobId);
/* Locks the session's resource against all other sessions:
 * VI_EXCLUSIVE_LOCK, or VI_SHARED_LOCK with accessKey (256 bytes) receiving
 * the key that requestedKey names (null or "": generated). Locks nest; waits
 * timeout ms (VI_TMO_IMMEDIATE: one try), or until the session is closed
 * (VI_ERROR_INV_OBJECT). HiSLIP and VXI-11 also lock the device; its
 * failure undoes the lock. VI_SUCCESS,
 * VI_SUCCESS_NESTED_EXCLUSIVE, VI_SUCCESS_NESTED_SHARED,
 * VI_ERROR_RSRC_LOCKED (not had in time), VI_ERROR_TMO,
 * VI_ERROR_INV_ACCESS_KEY, VI_ERROR_INV_LOCK_TYPE, VI_ERROR_INV_PARAMETER
 * (shared without accessKey), VI_ERROR_INV_SETUP. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viLock(ViSession vi, ViAccessMode lockType, ViUInt32 timeout,
                                            ViConstKeyId requestedKey, ViChar accessKey[]);
/* Releases one level of the session's lock, and of the device's where the
 * passport has one. VI_SUCCESS (released), VI_SUCCESS_NESTED_EXCLUSIVE and
 * VI_SUCCESS_NESTED_SHARED (still held), VI_ERROR_SESN_NLOCKED,
 * VI_ERROR_INV_OBJECT, or the device's error. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viUnlock(ViSession vi);
/* Enables eventType with VI_QUEUE, VI_HNDLR or VI_SUSPEND_HNDLR, or queue
 * and a handler mechanism (which replaces the other); context is ignored.
 * Sessions have VI_EVENT_IO_COMPLETION, VI_EVENT_EXCEPTION (VI_HNDLR only)
 * and their passport's types, whose source starts here. VI_HNDLR delivers
 * what was held back. VI_SUCCESS, VI_SUCCESS_EVENT_EN, VI_ERROR_INV_EVENT
 * (also VI_ALL_ENABLED_EVENTS), VI_ERROR_INV_MECH,
 * VI_ERROR_HNDLR_NINSTALLED. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viEnableEvent(ViSession vi, ViEventType eventType, ViUInt16 mechanism,
                                                   ViEventFilter context);
/* Turns mechanism (VI_ALL_MECH: every one) off for eventType or
 * VI_ALL_ENABLED_EVENTS. Queued events stay, for when the queue is enabled
 * again (viDiscardEvents removes them); a passport's source stops when the
 * last mechanism of its type goes off. VI_SUCCESS, VI_SUCCESS_EVENT_DIS (the
 * type had none of them on), VI_ERROR_INV_EVENT, VI_ERROR_INV_MECH,
 * VI_ERROR_INV_OBJECT. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viDisableEvent(ViSession vi, ViEventType eventType, ViUInt16 mechanism);
/* Deletes the events of eventType (or of every type) that nobody has
 * received yet: the queued ones for VI_QUEUE, those held for handlers for
 * VI_HNDLR or VI_SUSPEND_HNDLR, both for VI_ALL_MECH. Event handles already
 * received stay valid. VI_SUCCESS, VI_SUCCESS_QUEUE_EMPTY (nothing to
 * discard), VI_ERROR_INV_EVENT, VI_ERROR_INV_MECH, VI_ERROR_INV_OBJECT. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viDiscardEvents(ViSession vi, ViEventType eventType, ViUInt16 mechanism);
/* Waits up to timeout ms (0: one look) for the oldest queued event of
 * inEventType (VI_ALL_ENABLED_EVENTS: of any type). outEventType and
 * outContext may be null; an event in *outContext is the caller's until
 * viClose. Threads may wait together; closing the session ends waits with
 * VI_ERROR_INV_OBJECT. VI_SUCCESS, VI_SUCCESS_QUEUE_NEMPTY,
 * VI_WARN_QUEUE_OVERFLOW (events were lost), VI_ERROR_TMO, VI_ERROR_NENABLED
 * (queue not enabled), VI_ERROR_INV_EVENT. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viWaitOnEvent(ViSession vi, ViEventType inEventType, ViUInt32 timeout,
                                                   ViPEventType outEventType, ViPEvent outContext);
/* Adds a handler of eventType, called with userHandle; the newest handler is
 * called first. Handlers run on the thread that raises the event (for
 * exceptions, the thread of the failing call), with an event handle valid
 * for the call; a handler may close its own session. VI_SUCCESS,
 * VI_ERROR_INV_HNDLR_REF (handler null), VI_ERROR_INV_EVENT (a type the
 * session lacks, or VI_ALL_ENABLED_EVENTS), VI_ERROR_ALLOC,
 * VI_ERROR_INV_OBJECT. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viInstallHandler(ViSession vi, ViEventType eventType, ViHndlr handler,
                                                      ViAddr userHandle);
/* Removes the newest registration of (handler, userHandle) for eventType;
 * VI_ANY_HNDLR removes every handler of the type. A call already running
 * finishes. VI_SUCCESS, VI_ERROR_INV_HNDLR_REF (no such registration),
 * VI_ERROR_INV_EVENT, VI_ERROR_INV_OBJECT. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viUninstallHandler(ViSession vi, ViEventType eventType, ViHndlr handler,
                                                        ViAddr userHandle);

/* Basic I/O. */
/* Reads up to cnt bytes into buf; *retCnt (retCnt may be null) gets the
 * number read, on errors too. The read ends at END, at the termination
 * character when VI_ATTR_TERMCHAR_EN is on, or with cnt bytes, and waits at
 * most VI_ATTR_TMO_VALUE. VI_SUCCESS (END), VI_SUCCESS_TERM_CHAR,
 * VI_SUCCESS_MAX_CNT, VI_ERROR_TMO, VI_ERROR_RSRC_LOCKED, VI_ERROR_USER_BUF
 * (buf null, cnt not 0), VI_ERROR_INV_OBJECT, VI_ERROR_NSUP_OPER, or the
 * passport's error (VI_ERROR_IO, VI_ERROR_CONN_LOST, VI_ERROR_ABORT, ...). */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viRead(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPUInt32 retCnt);
/* Starts a read of up to cnt bytes into buf, valid until the job's
 * VI_EVENT_IO_COMPLETION; *jobId gets the job (unique in the process for
 * 65535 jobs) before that can arrive. One job per session; passports without
 * their own run viRead on the session's worker thread. VI_SUCCESS,
 * VI_SUCCESS_SYNC (done, event raised), VI_ERROR_IN_PROGRESS,
 * VI_ERROR_QUEUE_ERROR (completion not enabled, or its table full),
 * VI_ERROR_RSRC_LOCKED, VI_ERROR_USER_BUF. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viReadAsync(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPJobId jobId);
/* Would read up to cnt bytes into the file filename. Not implemented:
 * returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viReadToFile(ViSession vi, ViConstString filename, ViUInt32 cnt,
                                                  ViPUInt32 retCnt);
/* Writes cnt bytes of buf, with END after the last when VI_ATTR_SEND_END_EN
 * is on; *retCnt (retCnt may be null) gets the number written, on errors
 * too. Waits at most VI_ATTR_TMO_VALUE. VI_SUCCESS, VI_ERROR_TMO,
 * VI_ERROR_RSRC_LOCKED, VI_ERROR_USER_BUF (buf null, cnt not 0),
 * VI_ERROR_INV_OBJECT, VI_ERROR_NSUP_OPER, or the passport's error
 * (VI_ERROR_IO, VI_ERROR_CONN_LOST, ...). */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viWrite(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPUInt32 retCnt);
/* Starts a write of cnt bytes of buf, which must stay valid until the job's
 * VI_EVENT_IO_COMPLETION; otherwise as viReadAsync (the emulation runs
 * viWrite on the session's worker thread). */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viWriteAsync(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPJobId jobId);
/* Would write cnt bytes of the file filename. Not implemented: returns
 * VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viWriteFromFile(ViSession vi, ViConstString filename, ViUInt32 cnt,
                                                     ViPUInt32 retCnt);
/* Sends a trigger to the device; protocol is handed to the passport
 * (VI_TRIG_PROT_DEFAULT and what the interface knows). Passes the operation
 * gate. VI_SUCCESS, VI_ERROR_NSUP_OPER (the passport has no trigger),
 * VI_ERROR_RSRC_LOCKED, VI_ERROR_INV_OBJECT, or the passport's error
 * (VI_ERROR_INV_PROT, VI_ERROR_TMO, ...). */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viAssertTrigger(ViSession vi, ViUInt16 protocol);
/* Reads the device's status byte into *status (the serial poll, or the
 * interface's equivalent), waiting at most VI_ATTR_TMO_VALUE. VI_SUCCESS,
 * VI_ERROR_USER_BUF (status null), VI_ERROR_NSUP_OPER (a passport without
 * it), VI_ERROR_RSRC_LOCKED, VI_ERROR_INV_OBJECT, VI_ERROR_TMO, or the
 * passport's error. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viReadSTB(ViSession vi, ViPUInt16 status);
/* Sends the interface's device clear to the device (the passport also drops
 * what it holds of the device's output), waiting at most VI_ATTR_TMO_VALUE.
 * VI_SUCCESS, VI_ERROR_NSUP_OPER (a passport without it),
 * VI_ERROR_RSRC_LOCKED, VI_ERROR_INV_OBJECT, VI_ERROR_TMO, or the passport's
 * error. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viClear(ViSession vi);

/* Formatted and buffered I/O. */
/* Records size as the read (VI_READ_BUF) and/or write (VI_WRITE_BUF) buffer
 * size that VI_ATTR_RD_BUF_SIZE and VI_ATTR_WR_BUF_SIZE read back; the core
 * keeps no formatted I/O buffers, and VI_IO_IN_BUF and VI_IO_OUT_BUF are
 * accepted and change nothing. No operation gate. VI_SUCCESS,
 * VI_ERROR_INV_MASK (0 or another bit), VI_ERROR_INV_OBJECT. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viSetBuf(ViSession vi, ViUInt16 mask, ViUInt32 size);
/* Flushes or discards buffers by mask (VI_READ_BUF, VI_WRITE_BUF, their
 * _DISCARD forms, VI_IO_IN_BUF, VI_IO_OUT_BUF and theirs): passports with
 * buffers of their own (serial) act on it, for the others it is VI_SUCCESS.
 * Passes the operation gate. VI_SUCCESS, VI_ERROR_INV_MASK (0 or an unknown
 * bit), VI_ERROR_RSRC_LOCKED, VI_ERROR_INV_OBJECT, or the passport's error. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viFlush(ViSession vi, ViUInt16 mask);
/* Would write cnt bytes through the formatted I/O write buffer. Not
 * implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viBufWrite(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPUInt32 retCnt);
/* Would read up to cnt bytes through the formatted I/O read buffer. Not
 * implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viBufRead(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPUInt32 retCnt);
/* Would format the arguments by writeFmt and write them. The arguments are
 * left alone. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNCC viPrintf(ViSession vi, ViConstString writeFmt, ...);
/* viPrintf with a va_list. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viVPrintf(ViSession vi, ViConstString writeFmt, ViVAList params);
/* Would format the arguments by writeFmt into buf. The arguments are left
 * alone. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNCC viSPrintf(ViSession vi, ViPBuf buf, ViConstString writeFmt, ...);
/* viSPrintf with a va_list. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viVSPrintf(ViSession vi, ViPBuf buf, ViConstString writeFmt, ViVAList parms);
/* Would read and convert input by readFmt into the arguments. The arguments
 * are left alone. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNCC viScanf(ViSession vi, ViConstString readFmt, ...);
/* viScanf with a va_list. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viVScanf(ViSession vi, ViConstString readFmt, ViVAList arglist);
/* Would convert buf by readFmt into the arguments. The arguments are left
 * alone. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNCC viSScanf(ViSession vi, ViConstBuf buf, ViConstString readFmt, ...);
/* viSScanf with a va_list. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viVSScanf(ViSession vi, ViConstBuf buf, ViConstString readFmt,
                                               ViVAList arglist);
/* Would write by writeFmt, then read by readFmt. The arguments are left
 * alone. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNCC viQueryf(ViSession vi, ViConstString writeFmt, ViConstString readFmt, ...);
/* viQueryf with a va_list. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viVQueryf(ViSession vi, ViConstString writeFmt, ViConstString readFmt,
                                               ViVAList params);

/* Memory I/O. */
/* Would read an 8-bit value at offset of address space space into *val8. Not
 * implemented: returns VI_ERROR_NSUP_OPER. *val8 is left alone. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viIn8(ViSession vi, ViUInt16 space, ViBusAddress offset, ViPUInt8 val8);
/* Would write val8 as an 8-bit value at offset of address space space. Not
 * implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viOut8(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt8 val8);
/* Would read an 8-bit value at a 64-bit offset of address space space into
 * *val8. Not implemented: returns VI_ERROR_NSUP_OPER. *val8 is left alone. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viIn8Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViPUInt8 val8);
/* Would write val8 as an 8-bit value at a 64-bit offset of address space
 * space. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viOut8Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViUInt8 val8);
/* Would read length 8-bit values from offset of address space space into
 * buf8. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viMoveIn8(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length,
                                             ViAUInt8 buf8);
/* Would write length 8-bit values of buf8 to offset of address space space.
 * Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viMoveOut8(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length,
                                              ViAUInt8 buf8);
/* Would read length 8-bit values from a 64-bit offset of address space space
 * into buf8. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viMoveIn8Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
                                               ViAUInt8 buf8);
/* Would write length 8-bit values of buf8 to a 64-bit offset of address
 * space space. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viMoveOut8Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
                                                ViAUInt8 buf8);
/* Would read a 16-bit value at offset of address space space into *val16.
 * Not implemented: returns VI_ERROR_NSUP_OPER. *val16 is left alone. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viIn16(ViSession vi, ViUInt16 space, ViBusAddress offset, ViPUInt16 val16);
/* Would write val16 as a 16-bit value at offset of address space space. Not
 * implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viOut16(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt16 val16);
/* Would read a 16-bit value at a 64-bit offset of address space space into
 * *val16. Not implemented: returns VI_ERROR_NSUP_OPER. *val16 is left alone. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viIn16Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViPUInt16 val16);
/* Would write val16 as a 16-bit value at a 64-bit offset of address space
 * space. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viOut16Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViUInt16 val16);
/* Would read length 16-bit values from offset of address space space into
 * buf16. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viMoveIn16(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length,
                                             ViAUInt16 buf16);
/* Would write length 16-bit values of buf16 to offset of address space
 * space. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viMoveOut16(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length,
                                              ViAUInt16 buf16);
/* Would read length 16-bit values from a 64-bit offset of address space
 * space into buf16. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viMoveIn16Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
                                               ViAUInt16 buf16);
/* Would write length 16-bit values of buf16 to a 64-bit offset of address
 * space space. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viMoveOut16Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
                                                ViAUInt16 buf16);
/* Would read a 32-bit value at offset of address space space into *val32.
 * Not implemented: returns VI_ERROR_NSUP_OPER. *val32 is left alone. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viIn32(ViSession vi, ViUInt16 space, ViBusAddress offset, ViPUInt32 val32);
/* Would write val32 as a 32-bit value at offset of address space space. Not
 * implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viOut32(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt32 val32);
/* Would read a 32-bit value at a 64-bit offset of address space space into
 * *val32. Not implemented: returns VI_ERROR_NSUP_OPER. *val32 is left alone. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viIn32Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViPUInt32 val32);
/* Would write val32 as a 32-bit value at a 64-bit offset of address space
 * space. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viOut32Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViUInt32 val32);
/* Would read length 32-bit values from offset of address space space into
 * buf32. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viMoveIn32(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length,
                                             ViAUInt32 buf32);
/* Would write length 32-bit values of buf32 to offset of address space
 * space. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viMoveOut32(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length,
                                              ViAUInt32 buf32);
/* Would read length 32-bit values from a 64-bit offset of address space
 * space into buf32. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viMoveIn32Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
                                               ViAUInt32 buf32);
/* Would write length 32-bit values of buf32 to a 64-bit offset of address
 * space space. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viMoveOut32Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
                                                ViAUInt32 buf32);
/* Would read a 64-bit value at offset of address space space into *val64.
 * Not implemented: returns VI_ERROR_NSUP_OPER. *val64 is left alone. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viIn64(ViSession vi, ViUInt16 space, ViBusAddress offset, ViPUInt64 val64);
/* Would write val64 as a 64-bit value at offset of address space space. Not
 * implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viOut64(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt64 val64);
/* Would read a 64-bit value at a 64-bit offset of address space space into
 * *val64. Not implemented: returns VI_ERROR_NSUP_OPER. *val64 is left alone. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viIn64Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViPUInt64 val64);
/* Would write val64 as a 64-bit value at a 64-bit offset of address space
 * space. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viOut64Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViUInt64 val64);
/* Would read length 64-bit values from offset of address space space into
 * buf64. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viMoveIn64(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length,
                                             ViAUInt64 buf64);
/* Would write length 64-bit values of buf64 to offset of address space
 * space. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viMoveOut64(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize length,
                                              ViAUInt64 buf64);
/* Would read length 64-bit values from a 64-bit offset of address space
 * space into buf64. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viMoveIn64Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
                                               ViAUInt64 buf64);
/* Would write length 64-bit values of buf64 to a 64-bit offset of address
 * space space. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viMoveOut64Ex(ViSession vi, ViUInt16 space, ViBusAddress64 offset, ViBusSize length,
                                                ViAUInt64 buf64);
/* Would copy srcLength elements between two address spaces. Not implemented:
 * returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viMove(ViSession vi, ViUInt16 srcSpace, ViBusAddress srcOffset, ViUInt16 srcWidth,
                                            ViUInt16 destSpace, ViBusAddress destOffset, ViUInt16 destWidth,
                                            ViBusSize srcLength);
/* viMove as an asynchronous job; *jobId is not written. Not implemented:
 * returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viMoveAsync(ViSession vi, ViUInt16 srcSpace, ViBusAddress srcOffset,
                                                 ViUInt16 srcWidth, ViUInt16 destSpace, ViBusAddress destOffset,
                                                 ViUInt16 destWidth, ViBusSize srcLength, ViPJobId jobId);
/* viMove with 64-bit offsets. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viMoveEx(ViSession vi, ViUInt16 srcSpace, ViBusAddress64 srcOffset,
                                              ViUInt16 srcWidth, ViUInt16 destSpace, ViBusAddress64 destOffset,
                                              ViUInt16 destWidth, ViBusSize srcLength);
/* viMoveAsync with 64-bit offsets. Not implemented: returns
 * VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viMoveAsyncEx(ViSession vi, ViUInt16 srcSpace, ViBusAddress64 srcOffset,
                                                   ViUInt16 srcWidth, ViUInt16 destSpace, ViBusAddress64 destOffset,
                                                   ViUInt16 destWidth, ViBusSize srcLength, ViPJobId jobId);
/* Would map mapSize bytes of an address space into the process. Not
 * implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viMapAddress(ViSession vi, ViUInt16 mapSpace, ViBusAddress mapOffset,
                                                  ViBusSize mapSize, ViBoolean access, ViAddr suggested,
                                                  ViPAddr address);
/* viMapAddress with a 64-bit offset. Not implemented: returns
 * VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viMapAddressEx(ViSession vi, ViUInt16 mapSpace, ViBusAddress64 mapOffset,
                                                    ViBusSize mapSize, ViBoolean access, ViAddr suggested,
                                                    ViPAddr address);
/* Would end the session's mapping. Not implemented: returns
 * VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viUnmapAddress(ViSession vi);
/* Would read an 8-bit value at a mapped address. Not implemented: stores 0
 * in *val8 (when val8 is not null); returns no status. */
KXVISA_CORE_EXPORT void _VI_FUNC viPeek8(ViSession vi, ViAddr address, ViPUInt8 val8);
/* Would write an 8-bit value at a mapped address. Not implemented: does
 * nothing; returns no status. */
KXVISA_CORE_EXPORT void _VI_FUNC viPoke8(ViSession vi, ViAddr address, ViUInt8 val8);
/* Would read a 16-bit value at a mapped address. Not implemented: stores 0
 * in *val16 (when val16 is not null); returns no status. */
KXVISA_CORE_EXPORT void _VI_FUNC viPeek16(ViSession vi, ViAddr address, ViPUInt16 val16);
/* Would write a 16-bit value at a mapped address. Not implemented: does
 * nothing; returns no status. */
KXVISA_CORE_EXPORT void _VI_FUNC viPoke16(ViSession vi, ViAddr address, ViUInt16 val16);
/* Would read a 32-bit value at a mapped address. Not implemented: stores 0
 * in *val32 (when val32 is not null); returns no status. */
KXVISA_CORE_EXPORT void _VI_FUNC viPeek32(ViSession vi, ViAddr address, ViPUInt32 val32);
/* Would write a 32-bit value at a mapped address. Not implemented: does
 * nothing; returns no status. */
KXVISA_CORE_EXPORT void _VI_FUNC viPoke32(ViSession vi, ViAddr address, ViUInt32 val32);
/* Would read a 64-bit value at a mapped address. Not implemented: stores 0
 * in *val64 (when val64 is not null); returns no status. */
KXVISA_CORE_EXPORT void _VI_FUNC viPeek64(ViSession vi, ViAddr address, ViPUInt64 val64);
/* Would write a 64-bit value at a mapped address. Not implemented: does
 * nothing; returns no status. */
KXVISA_CORE_EXPORT void _VI_FUNC viPoke64(ViSession vi, ViAddr address, ViUInt64 val64);

/* Shared memory. */
/* Would allocate size bytes of the device's shared memory. Not implemented:
 * returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viMemAlloc(ViSession vi, ViBusSize size, ViPBusAddress offset);
/* viMemAlloc with a 64-bit offset. Not implemented: returns
 * VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viMemAllocEx(ViSession vi, ViBusSize size, ViPBusAddress64 offset);
/* Would free memory from viMemAlloc. Not implemented: returns
 * VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viMemFree(ViSession vi, ViBusAddress offset);
/* viMemFree with a 64-bit offset. Not implemented: returns
 * VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viMemFreeEx(ViSession vi, ViBusAddress64 offset);

/* Interface-specific operations. */
/* Controls the remote enable state (mode: VI_GPIB_REN_DEASSERT, ...), handed
 * to the passport (the VXI-11 and HiSLIP passports have it). Passes the
 * operation gate. VI_SUCCESS, VI_ERROR_NSUP_OPER (other passports),
 * VI_ERROR_RSRC_LOCKED, VI_ERROR_INV_OBJECT, or the passport's error
 * (VI_ERROR_INV_MODE, ...). */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viGpibControlREN(ViSession vi, ViUInt16 mode);
/* Would control the GPIB ATN line. Not implemented: returns
 * VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viGpibControlATN(ViSession vi, ViUInt16 mode);
/* Would pulse the GPIB interface clear line. Not implemented: returns
 * VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viGpibSendIFC(ViSession vi);
/* Would write GPIB command bytes. Not implemented: returns
 * VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viGpibCommand(ViSession vi, ViConstBuf cmd, ViUInt32 cnt, ViPUInt32 retCnt);
/* Would pass GPIB controller-in-charge to another device. Not implemented:
 * returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viGpibPassControl(ViSession vi, ViUInt16 primAddr, ViUInt16 secAddr);
/* Would send a VXI word-serial command or query. Not implemented: returns
 * VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viVxiCommandQuery(ViSession vi, ViUInt16 mode, ViUInt32 cmd,
                                                       ViPUInt32 response);
/* Would assert a VXI utility signal (SYSRESET, SYSFAIL, ...). Not
 * implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viAssertUtilSignal(ViSession vi, ViUInt16 line);
/* Would assert a VXI interrupt or signal. Not implemented: returns
 * VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viAssertIntrSignal(ViSession vi, ViInt16 mode, ViUInt32 statusID);
/* Would route trigger line trigSrc to trigDest. Not implemented: returns
 * VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viMapTrigger(ViSession vi, ViInt16 trigSrc, ViInt16 trigDest, ViUInt16 mode);
/* Would undo viMapTrigger. Not implemented: returns VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viUnmapTrigger(ViSession vi, ViInt16 trigSrc, ViInt16 trigDest);
/* Would send a USB control transfer to the device. Not implemented: returns
 * VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viUsbControlOut(ViSession vi, ViInt16 bmRequestType, ViInt16 bRequest,
                                                     ViUInt16 wValue, ViUInt16 wIndex, ViUInt16 wLength,
                                                     ViConstBuf buf);
/* Would run a USB control transfer from the device. Not implemented: returns
 * VI_ERROR_NSUP_OPER. */
KXVISA_CORE_EXPORT ViStatus _VI_FUNC viUsbControlIn(ViSession vi, ViInt16 bmRequestType, ViInt16 bRequest,
                                                    ViUInt16 wValue, ViUInt16 wIndex, ViUInt16 wLength, ViPBuf buf,
                                                    ViPUInt16 retCnt);

#ifdef __cplusplus
}
#endif

/* Completion and error codes. */
#define VI_SUCCESS                           ((ViStatus)0)
#define VI_SUCCESS_EVENT_EN                  ((ViStatus)0x3FFF0002)
#define VI_SUCCESS_EVENT_DIS                 ((ViStatus)0x3FFF0003)
#define VI_SUCCESS_QUEUE_EMPTY               ((ViStatus)0x3FFF0004)
#define VI_SUCCESS_TERM_CHAR                 ((ViStatus)0x3FFF0005)
#define VI_SUCCESS_MAX_CNT                   ((ViStatus)0x3FFF0006)
#define VI_SUCCESS_DEV_NPRESENT              ((ViStatus)0x3FFF007D)
#define VI_SUCCESS_TRIG_MAPPED               ((ViStatus)0x3FFF007E)
#define VI_SUCCESS_QUEUE_NEMPTY              ((ViStatus)0x3FFF0080)
#define VI_SUCCESS_NCHAIN                    ((ViStatus)0x3FFF0098)
#define VI_SUCCESS_NESTED_SHARED             ((ViStatus)0x3FFF0099)
#define VI_SUCCESS_NESTED_EXCLUSIVE          ((ViStatus)0x3FFF009A)
#define VI_SUCCESS_SYNC                      ((ViStatus)0x3FFF009B)
#define VI_WARN_QUEUE_OVERFLOW               ((ViStatus)0x3FFF000C)
#define VI_WARN_CONFIG_NLOADED               ((ViStatus)0x3FFF0077)
#define VI_WARN_NULL_OBJECT                  ((ViStatus)0x3FFF0082)
#define VI_WARN_NSUP_ATTR_STATE              ((ViStatus)0x3FFF0084)
#define VI_WARN_UNKNOWN_STATUS               ((ViStatus)0x3FFF0085)
#define VI_WARN_NSUP_BUF                     ((ViStatus)0x3FFF0088)
#define VI_WARN_EXT_FUNC_NIMPL               ((ViStatus)0x3FFF00A9)
#define VI_ERROR_SYSTEM_ERROR                ((ViStatus)0xBFFF0000)
#define VI_ERROR_INV_OBJECT                  ((ViStatus)0xBFFF000E)
#define VI_ERROR_RSRC_LOCKED                 ((ViStatus)0xBFFF000F)
#define VI_ERROR_INV_EXPR                    ((ViStatus)0xBFFF0010)
#define VI_ERROR_RSRC_NFOUND                 ((ViStatus)0xBFFF0011)
#define VI_ERROR_INV_RSRC_NAME               ((ViStatus)0xBFFF0012)
#define VI_ERROR_INV_ACC_MODE                ((ViStatus)0xBFFF0013)
#define VI_ERROR_TMO                         ((ViStatus)0xBFFF0015)
#define VI_ERROR_CLOSING_FAILED              ((ViStatus)0xBFFF0016)
#define VI_ERROR_INV_DEGREE                  ((ViStatus)0xBFFF001B)
#define VI_ERROR_INV_JOB_ID                  ((ViStatus)0xBFFF001C)
#define VI_ERROR_NSUP_ATTR                   ((ViStatus)0xBFFF001D)
#define VI_ERROR_NSUP_ATTR_STATE             ((ViStatus)0xBFFF001E)
#define VI_ERROR_ATTR_READONLY               ((ViStatus)0xBFFF001F)
#define VI_ERROR_INV_LOCK_TYPE               ((ViStatus)0xBFFF0020)
#define VI_ERROR_INV_ACCESS_KEY              ((ViStatus)0xBFFF0021)
#define VI_ERROR_INV_EVENT                   ((ViStatus)0xBFFF0026)
#define VI_ERROR_INV_MECH                    ((ViStatus)0xBFFF0027)
#define VI_ERROR_HNDLR_NINSTALLED            ((ViStatus)0xBFFF0028)
#define VI_ERROR_INV_HNDLR_REF               ((ViStatus)0xBFFF0029)
#define VI_ERROR_INV_CONTEXT                 ((ViStatus)0xBFFF002A)
#define VI_ERROR_QUEUE_OVERFLOW              ((ViStatus)0xBFFF002D)
#define VI_ERROR_NENABLED                    ((ViStatus)0xBFFF002F)
#define VI_ERROR_ABORT                       ((ViStatus)0xBFFF0030)
#define VI_ERROR_RAW_WR_PROT_VIOL            ((ViStatus)0xBFFF0034)
#define VI_ERROR_RAW_RD_PROT_VIOL            ((ViStatus)0xBFFF0035)
#define VI_ERROR_OUTP_PROT_VIOL              ((ViStatus)0xBFFF0036)
#define VI_ERROR_INP_PROT_VIOL               ((ViStatus)0xBFFF0037)
#define VI_ERROR_BERR                        ((ViStatus)0xBFFF0038)
#define VI_ERROR_IN_PROGRESS                 ((ViStatus)0xBFFF0039)
#define VI_ERROR_INV_SETUP                   ((ViStatus)0xBFFF003A)
#define VI_ERROR_QUEUE_ERROR                 ((ViStatus)0xBFFF003B)
#define VI_ERROR_ALLOC                       ((ViStatus)0xBFFF003C)
#define VI_ERROR_INV_MASK                    ((ViStatus)0xBFFF003D)
#define VI_ERROR_IO                          ((ViStatus)0xBFFF003E)
#define VI_ERROR_INV_FMT                     ((ViStatus)0xBFFF003F)
#define VI_ERROR_NSUP_FMT                    ((ViStatus)0xBFFF0041)
#define VI_ERROR_LINE_IN_USE                 ((ViStatus)0xBFFF0042)
#define VI_ERROR_NSUP_MODE                   ((ViStatus)0xBFFF0046)
#define VI_ERROR_SRQ_NOCCURRED               ((ViStatus)0xBFFF004A)
#define VI_ERROR_INV_SPACE                   ((ViStatus)0xBFFF004E)
#define VI_ERROR_INV_OFFSET                  ((ViStatus)0xBFFF0051)
#define VI_ERROR_INV_WIDTH                   ((ViStatus)0xBFFF0052)
#define VI_ERROR_NSUP_OFFSET                 ((ViStatus)0xBFFF0054)
#define VI_ERROR_NSUP_VAR_WIDTH              ((ViStatus)0xBFFF0055)
#define VI_ERROR_WINDOW_NMAPPED              ((ViStatus)0xBFFF0057)
#define VI_ERROR_RESP_PENDING                ((ViStatus)0xBFFF0059)
#define VI_ERROR_NLISTENERS                  ((ViStatus)0xBFFF005F)
#define VI_ERROR_NCIC                        ((ViStatus)0xBFFF0060)
#define VI_ERROR_NSYS_CNTLR                  ((ViStatus)0xBFFF0061)
#define VI_ERROR_NSUP_OPER                   ((ViStatus)0xBFFF0067)
#define VI_ERROR_INTR_PENDING                ((ViStatus)0xBFFF0068)
#define VI_ERROR_ASRL_PARITY                 ((ViStatus)0xBFFF006A)
#define VI_ERROR_ASRL_FRAMING                ((ViStatus)0xBFFF006B)
#define VI_ERROR_ASRL_OVERRUN                ((ViStatus)0xBFFF006C)
#define VI_ERROR_TRIG_NMAPPED                ((ViStatus)0xBFFF006E)
#define VI_ERROR_NSUP_ALIGN_OFFSET           ((ViStatus)0xBFFF0070)
#define VI_ERROR_USER_BUF                    ((ViStatus)0xBFFF0071)
#define VI_ERROR_RSRC_BUSY                   ((ViStatus)0xBFFF0072)
#define VI_ERROR_NSUP_WIDTH                  ((ViStatus)0xBFFF0076)
#define VI_ERROR_INV_PARAMETER               ((ViStatus)0xBFFF0078)
#define VI_ERROR_INV_PROT                    ((ViStatus)0xBFFF0079)
#define VI_ERROR_INV_SIZE                    ((ViStatus)0xBFFF007B)
#define VI_ERROR_WINDOW_MAPPED               ((ViStatus)0xBFFF0080)
#define VI_ERROR_NIMPL_OPER                  ((ViStatus)0xBFFF0081)
#define VI_ERROR_INV_LENGTH                  ((ViStatus)0xBFFF0083)
#define VI_ERROR_INV_MODE                    ((ViStatus)0xBFFF0091)
#define VI_ERROR_SESN_NLOCKED                ((ViStatus)0xBFFF009C)
#define VI_ERROR_MEM_NSHARED                 ((ViStatus)0xBFFF009D)
#define VI_ERROR_LIBRARY_NFOUND              ((ViStatus)0xBFFF009E)
#define VI_ERROR_NSUP_INTR                   ((ViStatus)0xBFFF009F)
#define VI_ERROR_INV_LINE                    ((ViStatus)0xBFFF00A0)
#define VI_ERROR_FILE_ACCESS                 ((ViStatus)0xBFFF00A1)
#define VI_ERROR_FILE_IO                     ((ViStatus)0xBFFF00A2)
#define VI_ERROR_NSUP_LINE                   ((ViStatus)0xBFFF00A3)
#define VI_ERROR_NSUP_MECH                   ((ViStatus)0xBFFF00A4)
#define VI_ERROR_INTF_NUM_NCONFIG            ((ViStatus)0xBFFF00A5)
#define VI_ERROR_CONN_LOST                   ((ViStatus)0xBFFF00A6)
#define VI_ERROR_MACHINE_NAVAIL              ((ViStatus)0xBFFF00A7)
#define VI_ERROR_NPERMISSION                 ((ViStatus)0xBFFF00A8)

/* Attributes. */
#define VI_ATTR_RSRC_CLASS                   ((ViAttr)0xBFFF0001u)
#define VI_ATTR_RSRC_NAME                    ((ViAttr)0xBFFF0002u)
#define VI_ATTR_RSRC_IMPL_VERSION            ((ViAttr)0x3FFF0003u)
#define VI_ATTR_RSRC_LOCK_STATE              ((ViAttr)0x3FFF0004u)
#define VI_ATTR_MAX_QUEUE_LENGTH             ((ViAttr)0x3FFF0005u)
#define VI_ATTR_USER_DATA_32                 ((ViAttr)0x3FFF0007u)
#define VI_ATTR_USER_DATA_64                 ((ViAttr)0x3FFF000Au)
#define VI_ATTR_FDC_CHNL                     ((ViAttr)0x3FFF000Du)
#define VI_ATTR_FDC_MODE                     ((ViAttr)0x3FFF000Fu)
#define VI_ATTR_FDC_GEN_SIGNAL_EN            ((ViAttr)0x3FFF0011u)
#define VI_ATTR_FDC_USE_PAIR                 ((ViAttr)0x3FFF0013u)
#define VI_ATTR_SEND_END_EN                  ((ViAttr)0x3FFF0016u)
#define VI_ATTR_TERMCHAR                     ((ViAttr)0x3FFF0018u)
#define VI_ATTR_TMO_VALUE                    ((ViAttr)0x3FFF001Au)
#define VI_ATTR_GPIB_READDR_EN               ((ViAttr)0x3FFF001Bu)
#define VI_ATTR_IO_PROT                      ((ViAttr)0x3FFF001Cu)
#define VI_ATTR_DMA_ALLOW_EN                 ((ViAttr)0x3FFF001Eu)
#define VI_ATTR_ASRL_BAUD                    ((ViAttr)0x3FFF0021u)
#define VI_ATTR_ASRL_DATA_BITS               ((ViAttr)0x3FFF0022u)
#define VI_ATTR_ASRL_PARITY                  ((ViAttr)0x3FFF0023u)
#define VI_ATTR_ASRL_STOP_BITS               ((ViAttr)0x3FFF0024u)
#define VI_ATTR_ASRL_FLOW_CNTRL              ((ViAttr)0x3FFF0025u)
#define VI_ATTR_ASRL_DISCARD_NULL            ((ViAttr)0x3FFF00B0u)
#define VI_ATTR_ASRL_CONNECTED               ((ViAttr)0x3FFF01BBu)
#define VI_ATTR_ASRL_BREAK_STATE             ((ViAttr)0x3FFF01BCu)
#define VI_ATTR_ASRL_BREAK_LEN               ((ViAttr)0x3FFF01BDu)
#define VI_ATTR_ASRL_ALLOW_TRANSMIT          ((ViAttr)0x3FFF01BEu)
#define VI_ATTR_ASRL_WIRE_MODE               ((ViAttr)0x3FFF01BFu)
#define VI_ATTR_RD_BUF_OPER_MODE             ((ViAttr)0x3FFF002Au)
#define VI_ATTR_RD_BUF_SIZE                  ((ViAttr)0x3FFF002Bu)
#define VI_ATTR_WR_BUF_OPER_MODE             ((ViAttr)0x3FFF002Du)
#define VI_ATTR_WR_BUF_SIZE                  ((ViAttr)0x3FFF002Eu)
#define VI_ATTR_SUPPRESS_END_EN              ((ViAttr)0x3FFF0036u)
#define VI_ATTR_TERMCHAR_EN                  ((ViAttr)0x3FFF0038u)
#define VI_ATTR_DEST_ACCESS_PRIV             ((ViAttr)0x3FFF0039u)
#define VI_ATTR_DEST_BYTE_ORDER              ((ViAttr)0x3FFF003Au)
#define VI_ATTR_SRC_ACCESS_PRIV              ((ViAttr)0x3FFF003Cu)
#define VI_ATTR_SRC_BYTE_ORDER               ((ViAttr)0x3FFF003Du)
#define VI_ATTR_SRC_INCREMENT                ((ViAttr)0x3FFF0040u)
#define VI_ATTR_DEST_INCREMENT               ((ViAttr)0x3FFF0041u)
#define VI_ATTR_WIN_ACCESS_PRIV              ((ViAttr)0x3FFF0045u)
#define VI_ATTR_WIN_BYTE_ORDER               ((ViAttr)0x3FFF0047u)
#define VI_ATTR_GPIB_ATN_STATE               ((ViAttr)0x3FFF0057u)
#define VI_ATTR_GPIB_ADDR_STATE              ((ViAttr)0x3FFF005Cu)
#define VI_ATTR_GPIB_CIC_STATE               ((ViAttr)0x3FFF005Eu)
#define VI_ATTR_GPIB_NDAC_STATE              ((ViAttr)0x3FFF0062u)
#define VI_ATTR_GPIB_SRQ_STATE               ((ViAttr)0x3FFF0067u)
#define VI_ATTR_GPIB_SYS_CNTRL_STATE         ((ViAttr)0x3FFF0068u)
#define VI_ATTR_GPIB_HS488_CBL_LEN           ((ViAttr)0x3FFF0069u)
#define VI_ATTR_CMDR_LA                      ((ViAttr)0x3FFF006Bu)
#define VI_ATTR_VXI_DEV_CLASS                ((ViAttr)0x3FFF006Cu)
#define VI_ATTR_MAINFRAME_LA                 ((ViAttr)0x3FFF0070u)
#define VI_ATTR_MANF_NAME                    ((ViAttr)0xBFFF0072u)
#define VI_ATTR_MODEL_NAME                   ((ViAttr)0xBFFF0077u)
#define VI_ATTR_VXI_VME_INTR_STATUS          ((ViAttr)0x3FFF008Bu)
#define VI_ATTR_VXI_TRIG_STATUS              ((ViAttr)0x3FFF008Du)
#define VI_ATTR_VXI_VME_SYSFAIL_STATE        ((ViAttr)0x3FFF0094u)
#define VI_ATTR_WIN_BASE_ADDR_32             ((ViAttr)0x3FFF0098u)
#define VI_ATTR_WIN_BASE_ADDR_64             ((ViAttr)0x3FFF009Bu)
#define VI_ATTR_WIN_BASE_ADDR                ((ViAttr)0x3FFF009Bu)
#define VI_ATTR_WIN_SIZE                     ((ViAttr)0x3FFF009Au)
#define VI_ATTR_ASRL_AVAIL_NUM               ((ViAttr)0x3FFF00ACu)
#define VI_ATTR_MEM_BASE_32                  ((ViAttr)0x3FFF00ADu)
#define VI_ATTR_MEM_BASE_64                  ((ViAttr)0x3FFF00D0u)
#define VI_ATTR_MEM_BASE                     ((ViAttr)0x3FFF00D0u)
#define VI_ATTR_ASRL_CTS_STATE               ((ViAttr)0x3FFF00AEu)
#define VI_ATTR_ASRL_DCD_STATE               ((ViAttr)0x3FFF00AFu)
#define VI_ATTR_ASRL_DSR_STATE               ((ViAttr)0x3FFF00B1u)
#define VI_ATTR_ASRL_DTR_STATE               ((ViAttr)0x3FFF00B2u)
#define VI_ATTR_ASRL_END_IN                  ((ViAttr)0x3FFF00B3u)
#define VI_ATTR_ASRL_END_OUT                 ((ViAttr)0x3FFF00B4u)
#define VI_ATTR_ASRL_REPLACE_CHAR            ((ViAttr)0x3FFF00BEu)
#define VI_ATTR_ASRL_RI_STATE                ((ViAttr)0x3FFF00BFu)
#define VI_ATTR_ASRL_RTS_STATE               ((ViAttr)0x3FFF00C0u)
#define VI_ATTR_ASRL_XON_CHAR                ((ViAttr)0x3FFF00C1u)
#define VI_ATTR_ASRL_XOFF_CHAR               ((ViAttr)0x3FFF00C2u)
#define VI_ATTR_WIN_ACCESS                   ((ViAttr)0x3FFF00C3u)
#define VI_ATTR_RM_SESSION                   ((ViAttr)0x3FFF00C4u)
#define VI_ATTR_VXI_LA                       ((ViAttr)0x3FFF00D5u)
#define VI_ATTR_MANF_ID                      ((ViAttr)0x3FFF00D9u)
#define VI_ATTR_MEM_SIZE_32                  ((ViAttr)0x3FFF00DDu)
#define VI_ATTR_MEM_SIZE_64                  ((ViAttr)0x3FFF00D1u)
#define VI_ATTR_MEM_SIZE                     ((ViAttr)0x3FFF00D1u)
#define VI_ATTR_MEM_SPACE                    ((ViAttr)0x3FFF00DEu)
#define VI_ATTR_MODEL_CODE                   ((ViAttr)0x3FFF00DFu)
#define VI_ATTR_SLOT                         ((ViAttr)0x3FFF00E8u)
#define VI_ATTR_INTF_INST_NAME               ((ViAttr)0xBFFF00E9u)
#define VI_ATTR_IMMEDIATE_SERV               ((ViAttr)0x3FFF0100u)
#define VI_ATTR_INTF_PARENT_NUM              ((ViAttr)0x3FFF0101u)
#define VI_ATTR_RSRC_SPEC_VERSION            ((ViAttr)0x3FFF0170u)
#define VI_ATTR_INTF_TYPE                    ((ViAttr)0x3FFF0171u)
#define VI_ATTR_GPIB_PRIMARY_ADDR            ((ViAttr)0x3FFF0172u)
#define VI_ATTR_GPIB_SECONDARY_ADDR          ((ViAttr)0x3FFF0173u)
#define VI_ATTR_RSRC_MANF_NAME               ((ViAttr)0xBFFF0174u)
#define VI_ATTR_RSRC_MANF_ID                 ((ViAttr)0x3FFF0175u)
#define VI_ATTR_INTF_NUM                     ((ViAttr)0x3FFF0176u)
#define VI_ATTR_TRIG_ID                      ((ViAttr)0x3FFF0177u)
#define VI_ATTR_GPIB_REN_STATE               ((ViAttr)0x3FFF0181u)
#define VI_ATTR_GPIB_UNADDR_EN               ((ViAttr)0x3FFF0184u)
#define VI_ATTR_DEV_STATUS_BYTE              ((ViAttr)0x3FFF0189u)
#define VI_ATTR_FILE_APPEND_EN               ((ViAttr)0x3FFF0192u)
#define VI_ATTR_VXI_TRIG_SUPPORT             ((ViAttr)0x3FFF0194u)
#define VI_ATTR_TCPIP_ADDR                   ((ViAttr)0xBFFF0195u)
#define VI_ATTR_TCPIP_HOSTNAME               ((ViAttr)0xBFFF0196u)
#define VI_ATTR_TCPIP_PORT                   ((ViAttr)0x3FFF0197u)
#define VI_ATTR_TCPIP_DEVICE_NAME            ((ViAttr)0xBFFF0199u)
#define VI_ATTR_TCPIP_NODELAY                ((ViAttr)0x3FFF019Au)
#define VI_ATTR_TCPIP_KEEPALIVE              ((ViAttr)0x3FFF019Bu)
#define VI_ATTR_TCPIP_HISLIP_OVERLAP_EN      ((ViAttr)0x3FFF0300u)
#define VI_ATTR_TCPIP_HISLIP_VERSION         ((ViAttr)0x3FFF0301u)
#define VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB  ((ViAttr)0x3FFF0302u)
#define VI_ATTR_TCPIP_IS_HISLIP              ((ViAttr)0x3FFF0303u)
#define VI_ATTR_4882_COMPLIANT               ((ViAttr)0x3FFF019Fu)
#define VI_ATTR_USB_SERIAL_NUM               ((ViAttr)0xBFFF01A0u)
#define VI_ATTR_USB_INTFC_NUM                ((ViAttr)0x3FFF01A1u)
#define VI_ATTR_USB_PROTOCOL                 ((ViAttr)0x3FFF01A7u)
#define VI_ATTR_USB_MAX_INTR_SIZE            ((ViAttr)0x3FFF01AFu)
#define VI_ATTR_USB_BULK_OUT_PIPE            ((ViAttr)0x3FFF01A2u)
#define VI_ATTR_USB_BULK_IN_PIPE             ((ViAttr)0x3FFF01A3u)
#define VI_ATTR_USB_INTR_IN_PIPE             ((ViAttr)0x3FFF01A4u)
#define VI_ATTR_USB_CLASS                    ((ViAttr)0x3FFF01A5u)
#define VI_ATTR_USB_SUBCLASS                 ((ViAttr)0x3FFF01A6u)
#define VI_ATTR_USB_ALT_SETTING              ((ViAttr)0x3FFF01A8u)
#define VI_ATTR_USB_END_IN                   ((ViAttr)0x3FFF01A9u)
#define VI_ATTR_USB_NUM_INTFCS               ((ViAttr)0x3FFF01AAu)
#define VI_ATTR_USB_NUM_PIPES                ((ViAttr)0x3FFF01ABu)
#define VI_ATTR_USB_BULK_OUT_STATUS          ((ViAttr)0x3FFF01ACu)
#define VI_ATTR_USB_BULK_IN_STATUS           ((ViAttr)0x3FFF01ADu)
#define VI_ATTR_USB_INTR_IN_STATUS           ((ViAttr)0x3FFF01AEu)
#define VI_ATTR_USB_CTRL_PIPE                ((ViAttr)0x3FFF01B0u)
#define VI_ATTR_USB_RECV_INTR_SIZE           ((ViAttr)0x3FFF41B0u)
#define VI_ATTR_USB_RECV_INTR_DATA           ((ViAttr)0xBFFF41B1u)
#define VI_ATTR_JOB_ID                       ((ViAttr)0x3FFF4006u)
#define VI_ATTR_EVENT_TYPE                   ((ViAttr)0x3FFF4010u)
#define VI_ATTR_SIGP_STATUS_ID               ((ViAttr)0x3FFF4011u)
#define VI_ATTR_RECV_TRIG_ID                 ((ViAttr)0x3FFF4012u)
#define VI_ATTR_INTR_STATUS_ID               ((ViAttr)0x3FFF4023u)
#define VI_ATTR_STATUS                       ((ViAttr)0x3FFF4025u)
#define VI_ATTR_RET_COUNT_32                 ((ViAttr)0x3FFF4026u)
#define VI_ATTR_RET_COUNT_64                 ((ViAttr)0x3FFF4028u)
#define VI_ATTR_RET_COUNT                    ((ViAttr)0x3FFF4028u)
#define VI_ATTR_BUFFER                       ((ViAttr)0x3FFF4027u)
#define VI_ATTR_RECV_INTR_LEVEL              ((ViAttr)0x3FFF4041u)
#define VI_ATTR_OPER_NAME                    ((ViAttr)0xBFFF4042u)
#define VI_ATTR_GPIB_RECV_CIC_STATE          ((ViAttr)0x3FFF4193u)
#define VI_ATTR_RECV_TCPIP_ADDR              ((ViAttr)0xBFFF4198u)
#define VI_ATTR_PXI_DEV_NUM                  ((ViAttr)0x3FFF0201u)
#define VI_ATTR_PXI_FUNC_NUM                 ((ViAttr)0x3FFF0202u)
#define VI_ATTR_PXI_BUS_NUM                  ((ViAttr)0x3FFF0205u)
#define VI_ATTR_PXI_CHASSIS                  ((ViAttr)0x3FFF0206u)
#define VI_ATTR_PXI_SLOTPATH                 ((ViAttr)0xBFFF0207u)
#define VI_ATTR_PXI_SLOT_LBUS_LEFT           ((ViAttr)0x3FFF0208u)
#define VI_ATTR_PXI_SLOT_LBUS_RIGHT          ((ViAttr)0x3FFF0209u)
#define VI_ATTR_PXI_TRIG_BUS                 ((ViAttr)0x3FFF020Au)
#define VI_ATTR_PXI_STAR_TRIG_BUS            ((ViAttr)0x3FFF020Bu)
#define VI_ATTR_PXI_STAR_TRIG_LINE           ((ViAttr)0x3FFF020Cu)
#define VI_ATTR_PXI_IS_EXPRESS               ((ViAttr)0x3FFF0240u)
#define VI_ATTR_PXI_SLOT_LWIDTH              ((ViAttr)0x3FFF0241u)
#define VI_ATTR_PXI_MAX_LWIDTH               ((ViAttr)0x3FFF0242u)
#define VI_ATTR_PXI_ACTUAL_LWIDTH            ((ViAttr)0x3FFF0243u)
#define VI_ATTR_PXI_DSTAR_BUS                ((ViAttr)0x3FFF0244u)
#define VI_ATTR_PXI_DSTAR_SET                ((ViAttr)0x3FFF0245u)
#define VI_ATTR_PXI_SRC_TRIG_BUS             ((ViAttr)0x3FFF020Du)
#define VI_ATTR_PXI_DEST_TRIG_BUS            ((ViAttr)0x3FFF020Eu)
#define VI_ATTR_PXI_RECV_INTR_SEQ            ((ViAttr)0x3FFF4240u)
#define VI_ATTR_PXI_RECV_INTR_DATA           ((ViAttr)0x3FFF4241u)
#define VI_ATTR_PXI_MEM_TYPE_BAR0            ((ViAttr)0x3FFF0211u)
#define VI_ATTR_PXI_MEM_TYPE_BAR1            ((ViAttr)0x3FFF0212u)
#define VI_ATTR_PXI_MEM_TYPE_BAR2            ((ViAttr)0x3FFF0213u)
#define VI_ATTR_PXI_MEM_TYPE_BAR3            ((ViAttr)0x3FFF0214u)
#define VI_ATTR_PXI_MEM_TYPE_BAR4            ((ViAttr)0x3FFF0215u)
#define VI_ATTR_PXI_MEM_TYPE_BAR5            ((ViAttr)0x3FFF0216u)
#define VI_ATTR_PXI_MEM_BASE_BAR0_32         ((ViAttr)0x3FFF0221u)
#define VI_ATTR_PXI_MEM_BASE_BAR1_32         ((ViAttr)0x3FFF0222u)
#define VI_ATTR_PXI_MEM_BASE_BAR2_32         ((ViAttr)0x3FFF0223u)
#define VI_ATTR_PXI_MEM_BASE_BAR3_32         ((ViAttr)0x3FFF0224u)
#define VI_ATTR_PXI_MEM_BASE_BAR4_32         ((ViAttr)0x3FFF0225u)
#define VI_ATTR_PXI_MEM_BASE_BAR5_32         ((ViAttr)0x3FFF0226u)
#define VI_ATTR_PXI_MEM_SIZE_BAR0_32         ((ViAttr)0x3FFF0231u)
#define VI_ATTR_PXI_MEM_SIZE_BAR1_32         ((ViAttr)0x3FFF0232u)
#define VI_ATTR_PXI_MEM_SIZE_BAR2_32         ((ViAttr)0x3FFF0233u)
#define VI_ATTR_PXI_MEM_SIZE_BAR3_32         ((ViAttr)0x3FFF0234u)
#define VI_ATTR_PXI_MEM_SIZE_BAR4_32         ((ViAttr)0x3FFF0235u)
#define VI_ATTR_PXI_MEM_SIZE_BAR5_32         ((ViAttr)0x3FFF0236u)
#define VI_ATTR_PXI_MEM_BASE_BAR0_64         ((ViAttr)0x3FFF0228u)
#define VI_ATTR_PXI_MEM_BASE_BAR1_64         ((ViAttr)0x3FFF0229u)
#define VI_ATTR_PXI_MEM_BASE_BAR2_64         ((ViAttr)0x3FFF022Au)
#define VI_ATTR_PXI_MEM_BASE_BAR3_64         ((ViAttr)0x3FFF022Bu)
#define VI_ATTR_PXI_MEM_BASE_BAR4_64         ((ViAttr)0x3FFF022Cu)
#define VI_ATTR_PXI_MEM_BASE_BAR5_64         ((ViAttr)0x3FFF022Du)
#define VI_ATTR_PXI_MEM_SIZE_BAR0_64         ((ViAttr)0x3FFF0238u)
#define VI_ATTR_PXI_MEM_SIZE_BAR1_64         ((ViAttr)0x3FFF0239u)
#define VI_ATTR_PXI_MEM_SIZE_BAR2_64         ((ViAttr)0x3FFF023Au)
#define VI_ATTR_PXI_MEM_SIZE_BAR3_64         ((ViAttr)0x3FFF023Bu)
#define VI_ATTR_PXI_MEM_SIZE_BAR4_64         ((ViAttr)0x3FFF023Cu)
#define VI_ATTR_PXI_MEM_SIZE_BAR5_64         ((ViAttr)0x3FFF023Du)
#define VI_ATTR_VXI_TRIG_DIR                 ((ViAttr)0x3FFF4044u)
#define VI_ATTR_VXI_TRIG_LINES_EN            ((ViAttr)0x3FFF4043u)
#if UINTPTR_MAX > 0xFFFFFFFFu
#define VI_ATTR_USER_DATA VI_ATTR_USER_DATA_64
#define VI_ATTR_PXI_MEM_BASE_BAR0 VI_ATTR_PXI_MEM_BASE_BAR0_64
#define VI_ATTR_PXI_MEM_BASE_BAR1 VI_ATTR_PXI_MEM_BASE_BAR1_64
#define VI_ATTR_PXI_MEM_BASE_BAR2 VI_ATTR_PXI_MEM_BASE_BAR2_64
#define VI_ATTR_PXI_MEM_BASE_BAR3 VI_ATTR_PXI_MEM_BASE_BAR3_64
#define VI_ATTR_PXI_MEM_BASE_BAR4 VI_ATTR_PXI_MEM_BASE_BAR4_64
#define VI_ATTR_PXI_MEM_BASE_BAR5 VI_ATTR_PXI_MEM_BASE_BAR5_64
#define VI_ATTR_PXI_MEM_SIZE_BAR0 VI_ATTR_PXI_MEM_SIZE_BAR0_64
#define VI_ATTR_PXI_MEM_SIZE_BAR1 VI_ATTR_PXI_MEM_SIZE_BAR1_64
#define VI_ATTR_PXI_MEM_SIZE_BAR2 VI_ATTR_PXI_MEM_SIZE_BAR2_64
#define VI_ATTR_PXI_MEM_SIZE_BAR3 VI_ATTR_PXI_MEM_SIZE_BAR3_64
#define VI_ATTR_PXI_MEM_SIZE_BAR4 VI_ATTR_PXI_MEM_SIZE_BAR4_64
#define VI_ATTR_PXI_MEM_SIZE_BAR5 VI_ATTR_PXI_MEM_SIZE_BAR5_64
#else
#define VI_ATTR_USER_DATA VI_ATTR_USER_DATA_32
#define VI_ATTR_PXI_MEM_BASE_BAR0 VI_ATTR_PXI_MEM_BASE_BAR0_32
#define VI_ATTR_PXI_MEM_BASE_BAR1 VI_ATTR_PXI_MEM_BASE_BAR1_32
#define VI_ATTR_PXI_MEM_BASE_BAR2 VI_ATTR_PXI_MEM_BASE_BAR2_32
#define VI_ATTR_PXI_MEM_BASE_BAR3 VI_ATTR_PXI_MEM_BASE_BAR3_32
#define VI_ATTR_PXI_MEM_BASE_BAR4 VI_ATTR_PXI_MEM_BASE_BAR4_32
#define VI_ATTR_PXI_MEM_BASE_BAR5 VI_ATTR_PXI_MEM_BASE_BAR5_32
#define VI_ATTR_PXI_MEM_SIZE_BAR0 VI_ATTR_PXI_MEM_SIZE_BAR0_32
#define VI_ATTR_PXI_MEM_SIZE_BAR1 VI_ATTR_PXI_MEM_SIZE_BAR1_32
#define VI_ATTR_PXI_MEM_SIZE_BAR2 VI_ATTR_PXI_MEM_SIZE_BAR2_32
#define VI_ATTR_PXI_MEM_SIZE_BAR3 VI_ATTR_PXI_MEM_SIZE_BAR3_32
#define VI_ATTR_PXI_MEM_SIZE_BAR4 VI_ATTR_PXI_MEM_SIZE_BAR4_32
#define VI_ATTR_PXI_MEM_SIZE_BAR5 VI_ATTR_PXI_MEM_SIZE_BAR5_32
#endif

/* Event types. */
#define VI_EVENT_IO_COMPLETION               ((ViEventType)0x3FFF2009u)
#define VI_EVENT_TRIG                        ((ViEventType)0xBFFF200Au)
#define VI_EVENT_SERVICE_REQ                 ((ViEventType)0x3FFF200Bu)
#define VI_EVENT_CLEAR                       ((ViEventType)0x3FFF200Du)
#define VI_EVENT_EXCEPTION                   ((ViEventType)0xBFFF200Eu)
#define VI_EVENT_GPIB_CIC                    ((ViEventType)0x3FFF2012u)
#define VI_EVENT_GPIB_TALK                   ((ViEventType)0x3FFF2013u)
#define VI_EVENT_GPIB_LISTEN                 ((ViEventType)0x3FFF2014u)
#define VI_EVENT_VXI_VME_SYSFAIL             ((ViEventType)0x3FFF201Du)
#define VI_EVENT_VXI_VME_SYSRESET            ((ViEventType)0x3FFF201Eu)
#define VI_EVENT_VXI_SIGP                    ((ViEventType)0x3FFF2020u)
#define VI_EVENT_VXI_VME_INTR                ((ViEventType)0xBFFF2021u)
#define VI_EVENT_PXI_INTR                    ((ViEventType)0x3FFF2022u)
#define VI_EVENT_TCPIP_CONNECT               ((ViEventType)0x3FFF2036u)
#define VI_EVENT_USB_INTR                    ((ViEventType)0x3FFF2037u)
#define VI_ALL_ENABLED_EVENTS                ((ViEventType)0x3FFF7FFFu)

/* Values and ranges. */
#define VI_FIND_BUFLEN                       256
#define VI_INTF_GPIB                         1
#define VI_INTF_VXI                          2
#define VI_INTF_GPIB_VXI                     3
#define VI_INTF_ASRL                         4
#define VI_INTF_PXI                          5
#define VI_INTF_TCPIP                        6
#define VI_INTF_USB                          7
#define VI_INTF_RIO                          8
#define VI_INTF_FIREWIRE                     9
#define VI_PROT_NORMAL                       1
#define VI_PROT_FDC                          2
#define VI_PROT_HS488                        3
#define VI_PROT_4882_STRS                    4
#define VI_PROT_USBTMC_VENDOR                5
#define VI_FDC_NORMAL                        1
#define VI_FDC_STREAM                        2
#define VI_LOCAL_SPACE                       0
#define VI_A16_SPACE                         1
#define VI_A24_SPACE                         2
#define VI_A32_SPACE                         3
#define VI_A64_SPACE                         4
#define VI_OPAQUE_SPACE                      65535
#define VI_UNKNOWN_LA                        (-1)
#define VI_UNKNOWN_SLOT                      (-1)
#define VI_UNKNOWN_LEVEL                     (-1)
#define VI_QUEUE                             1
#define VI_HNDLR                             2
#define VI_SUSPEND_HNDLR                     4
#define VI_ALL_MECH                          65535
#define VI_ANY_HNDLR                         0
#define VI_TRIG_ALL                          (-2)
#define VI_TRIG_SW                           (-1)
#define VI_TRIG_TTL0                         0
#define VI_TRIG_TTL1                         1
#define VI_TRIG_TTL2                         2
#define VI_TRIG_TTL3                         3
#define VI_TRIG_TTL4                         4
#define VI_TRIG_TTL5                         5
#define VI_TRIG_TTL6                         6
#define VI_TRIG_TTL7                         7
#define VI_TRIG_TTL8                         32
#define VI_TRIG_TTL9                         33
#define VI_TRIG_TTL10                        34
#define VI_TRIG_TTL11                        35
#define VI_TRIG_ECL0                         8
#define VI_TRIG_ECL1                         9
#define VI_TRIG_ECL2                         10
#define VI_TRIG_ECL3                         11
#define VI_TRIG_ECL4                         12
#define VI_TRIG_ECL5                         13
#define VI_TRIG_STAR_SLOT1                   14
#define VI_TRIG_STAR_SLOT2                   15
#define VI_TRIG_STAR_SLOT3                   16
#define VI_TRIG_STAR_SLOT4                   17
#define VI_TRIG_STAR_SLOT5                   18
#define VI_TRIG_STAR_SLOT6                   19
#define VI_TRIG_STAR_SLOT7                   20
#define VI_TRIG_STAR_SLOT8                   21
#define VI_TRIG_STAR_SLOT9                   22
#define VI_TRIG_STAR_SLOT10                  23
#define VI_TRIG_STAR_SLOT11                  24
#define VI_TRIG_STAR_SLOT12                  25
#define VI_TRIG_STAR_INSTR                   26
#define VI_TRIG_PANEL_IN                     27
#define VI_TRIG_PANEL_OUT                    28
#define VI_TRIG_STAR_VXI0                    29
#define VI_TRIG_STAR_VXI1                    30
#define VI_TRIG_STAR_VXI2                    31
#define VI_TRIG_PROT_DEFAULT                 0
#define VI_TRIG_PROT_ON                      1
#define VI_TRIG_PROT_OFF                     2
#define VI_TRIG_PROT_SYNC                    5
#define VI_TRIG_PROT_RESERVE                 6
#define VI_TRIG_PROT_UNRESERVE               7
#define VI_READ_BUF                          1
#define VI_WRITE_BUF                         2
#define VI_READ_BUF_DISCARD                  4
#define VI_WRITE_BUF_DISCARD                 8
#define VI_IO_IN_BUF                         16
#define VI_IO_OUT_BUF                        32
#define VI_IO_IN_BUF_DISCARD                 64
#define VI_IO_OUT_BUF_DISCARD                128
#define VI_FLUSH_ON_ACCESS                   1
#define VI_FLUSH_WHEN_FULL                   2
#define VI_FLUSH_DISABLE                     3
#define VI_NMAPPED                           1
#define VI_USE_OPERS                         2
#define VI_DEREF_ADDR                        3
#define VI_TMO_IMMEDIATE                     0u
#define VI_TMO_INFINITE                      0xFFFFFFFFu
#define VI_NO_LOCK                           0u
#define VI_EXCLUSIVE_LOCK                    1u
#define VI_SHARED_LOCK                       2u
#define VI_LOAD_CONFIG                       4
#define VI_NO_SEC_ADDR                       65535
#define VI_ASRL_PAR_NONE                     0
#define VI_ASRL_PAR_ODD                      1
#define VI_ASRL_PAR_EVEN                     2
#define VI_ASRL_PAR_MARK                     3
#define VI_ASRL_PAR_SPACE                    4
#define VI_ASRL_STOP_ONE                     10
#define VI_ASRL_STOP_ONE5                    15
#define VI_ASRL_STOP_TWO                     20
#define VI_ASRL_FLOW_NONE                    0
#define VI_ASRL_FLOW_XON_XOFF                1
#define VI_ASRL_FLOW_RTS_CTS                 2
#define VI_ASRL_FLOW_DTR_DSR                 4
#define VI_ASRL_END_NONE                     0
#define VI_ASRL_END_LAST_BIT                 1
#define VI_ASRL_END_TERMCHAR                 2
#define VI_ASRL_END_BREAK                    3
#define VI_ASRL_WIRE_485_4                   0
#define VI_ASRL_WIRE_485_2_DTR_ECHO          1
#define VI_ASRL_WIRE_485_2_DTR_CTRL          2
#define VI_ASRL_WIRE_485_2_AUTO              3
#define VI_ASRL_WIRE_232_DTE                 128
#define VI_ASRL_WIRE_232_DCE                 129
#define VI_ASRL_WIRE_232_AUTO                130
#define VI_STATE_ASSERTED                    1
#define VI_STATE_UNASSERTED                  0
#define VI_STATE_UNKNOWN                     (-1)
#define VI_BIG_ENDIAN                        0
#define VI_LITTLE_ENDIAN                     1
#define VI_DATA_PRIV                         0
#define VI_DATA_NPRIV                        1
#define VI_PROG_PRIV                         2
#define VI_PROG_NPRIV                        3
#define VI_BLCK_PRIV                         4
#define VI_BLCK_NPRIV                        5
#define VI_D64_PRIV                          6
#define VI_D64_NPRIV                         7
#define VI_D64_2EVME                         8
#define VI_D64_SST160                        9
#define VI_D64_SST267                        10
#define VI_D64_SST320                        11
#define VI_WIDTH_8                           1
#define VI_WIDTH_16                          2
#define VI_WIDTH_32                          4
#define VI_WIDTH_64                          8
#define VI_GPIB_REN_DEASSERT                 0
#define VI_GPIB_REN_ASSERT                   1
#define VI_GPIB_REN_DEASSERT_GTL             2
#define VI_GPIB_REN_ASSERT_ADDRESS           3
#define VI_GPIB_REN_ASSERT_LLO               4
#define VI_GPIB_REN_ASSERT_ADDRESS_LLO       5
#define VI_GPIB_REN_ADDRESS_GTL              6
#define VI_GPIB_ATN_DEASSERT                 0
#define VI_GPIB_ATN_ASSERT                   1
#define VI_GPIB_ATN_DEASSERT_HANDSHAKE       2
#define VI_GPIB_ATN_ASSERT_IMMEDIATE         3
#define VI_GPIB_HS488_DISABLED               0
#define VI_GPIB_HS488_NIMPL                  (-1)
#define VI_GPIB_UNADDRESSED                  0
#define VI_GPIB_TALKER                       1
#define VI_GPIB_LISTENER                     2
#define VI_VXI_CMD16                         512
#define VI_VXI_CMD16_RESP16                  514
#define VI_VXI_RESP16                        2
#define VI_VXI_CMD32                         1024
#define VI_VXI_CMD32_RESP16                  1026
#define VI_VXI_CMD32_RESP32                  1028
#define VI_VXI_RESP32                        4
#define VI_ASSERT_SIGNAL                     (-1)
#define VI_ASSERT_USE_ASSIGNED               0
#define VI_ASSERT_IRQ1                       1
#define VI_ASSERT_IRQ2                       2
#define VI_ASSERT_IRQ3                       3
#define VI_ASSERT_IRQ4                       4
#define VI_ASSERT_IRQ5                       5
#define VI_ASSERT_IRQ6                       6
#define VI_ASSERT_IRQ7                       7
#define VI_UTIL_ASSERT_SYSRESET              1
#define VI_UTIL_ASSERT_SYSFAIL               2
#define VI_UTIL_DEASSERT_SYSFAIL             3
#define VI_VXI_CLASS_MEMORY                  0
#define VI_VXI_CLASS_EXTENDED                1
#define VI_VXI_CLASS_MESSAGE                 2
#define VI_VXI_CLASS_REGISTER                3
#define VI_VXI_CLASS_OTHER                   4
#define VI_PXI_LBUS_UNKNOWN                  (-1)
#define VI_PXI_LBUS_NONE                     0
#define VI_PXI_LBUS_STAR_TRIG_BUS_0          1000
#define VI_PXI_LBUS_STAR_TRIG_BUS_1          1001
#define VI_PXI_LBUS_STAR_TRIG_BUS_2          1002
#define VI_PXI_LBUS_STAR_TRIG_BUS_3          1003
#define VI_PXI_LBUS_STAR_TRIG_BUS_4          1004
#define VI_PXI_LBUS_STAR_TRIG_BUS_5          1005
#define VI_PXI_LBUS_STAR_TRIG_BUS_6          1006
#define VI_PXI_LBUS_STAR_TRIG_BUS_7          1007
#define VI_PXI_LBUS_STAR_TRIG_BUS_8          1008
#define VI_PXI_LBUS_STAR_TRIG_BUS_9          1009
#define VI_PXI_STAR_TRIG_CONTROLLER          1413
#define VI_PXI_LBUS_SCXI                     2000
#define VI_PXI_ALLOC_SPACE                   9
#define VI_PXI_CFG_SPACE                     10
#define VI_PXI_BAR0_SPACE                    11
#define VI_PXI_BAR1_SPACE                    12
#define VI_PXI_BAR2_SPACE                    13
#define VI_PXI_BAR3_SPACE                    14
#define VI_PXI_BAR4_SPACE                    15
#define VI_PXI_BAR5_SPACE                    16
#define VI_PXI_ADDR_NONE                     0
#define VI_PXI_ADDR_MEM                      1
#define VI_PXI_ADDR_IO                       2
#define VI_PXI_ADDR_CFG                      3
#define VI_USB_PIPE_STATE_UNKNOWN            (-1)
#define VI_USB_PIPE_READY                    0
#define VI_USB_PIPE_STALLED                  1
#define VI_USB_END_NONE                      0
#define VI_USB_END_SHORT                     4
#define VI_USB_END_SHORT_OR_COUNT            5
#define VI_NORMAL                            1
#define VI_FDC                               2
#define VI_HS488                             3
#define VI_ASRL488                           4
#define VI_ASRL_IN_BUF                       16
#define VI_ASRL_OUT_BUF                      32
#define VI_ASRL_IN_BUF_DISCARD               64
#define VI_ASRL_OUT_BUF_DISCARD              128

#endif /* KXVISA_VISA_H */
