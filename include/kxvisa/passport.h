// SPDX-License-Identifier: MIT
/*
 * kxvisa/passport.h - the interface between the VISA core library
 * (libkxvisa.so) and its passports, the shared libraries that serve one kind
 * of interface each (TCPIP SOCKET, ASRL, ...).
 *
 * Loading. The core loads every passport named in the section
 * "KXVISA-PASSPORTS" of visaconf.ini (keys Passport1, Passport2, ... without
 * gaps; a value without '/' is looked up beside libkxvisa.so), or, without
 * that section, the passports installed beside libkxvisa.so under their
 * default names. A third party adds one by installing its library and
 * naming it there. The core looks up KXVISA_PASSPORT_ENTRY in the library
 * and calls it once per process with KXVISA_PASSPORT_VERSION; the passport
 * registers its vector table (visaRegisterTable, visaRegisterOper) and
 * returns its description, or null to decline.
 *
 * Sessions. The core opens a session by asking each passport, in load
 * order, whether it serves the parsed resource name (serves), then has that
 * passport compute the resource's identity (identify: equal identities meet
 * in the shared resource records, so that their locks meet), then calls
 * open. viClose calls cancel (when given), waits until no operation of the
 * session is in progress, then calls close. Operations go through the passport's vector table slots with the
 * services' session handle (kxvisaSession, the session object's address)
 * as first argument; the core has already passed the operation gate
 * (visaEnterLockOper) and validated the session. Slot signatures:
 *   viRead          kxvisaReadProc (kxvisa/async.h)
 *   viWrite         kxvisaWriteProc
 *   viGetAttribute  kxvisaPassportGetAttrProc
 *   viSetAttribute  kxvisaPassportSetAttrProc
 *   viClear, viReadSTB, viAssertTrigger, viFlush, viGpibControlREN: below.
 *   viLock, viUnlock (optional): the device's own lock. viLock is called
 *     after the core's lock was granted, with the lock type, the time left
 *     and the access key the core gave out; an error makes the core release
 *     its lock again and return that error. viUnlock is called after the
 *     core released one level of its lock (the exclusive one first). The
 *     core calls them outside the operation gate.
 * A slot left empty makes the operation VI_ERROR_NSUP_OPER. The common
 * attributes of the fields below are the core's: viSetAttribute sets them
 * without asking the passport (and past other sessions' locks: they belong
 * to the session alone); every other attribute goes to the passport's
 * viSetAttribute inside the gate. viGetAttribute asks the passport first;
 * an attribute it does not handle gives KXVISA_ERROR_NSUP_ATTR, and the
 * core answers it from the common fields (or refuses it). The core closes
 * a session only once no operation of it is in progress.
 *
 * Threads: the core may call a passport for different sessions at once,
 * and for one session from several threads; a passport serialises what
 * its sessions share.
 */
#ifndef KXVISA_PASSPORT_H
#define KXVISA_PASSPORT_H

#include "kxvisa/async.h"
#include "kxvisa/objects.h"
#include "kxvisa/registry.h"
#include "kxvisa/types.h"

KXVISA_BEGIN_DECLS

/* Version 2 added the event fields at the end of kxvisaPassport; the core
 * still loads passports of version 1 (without events of their own). */
#define KXVISA_PASSPORT_VERSION 2u
#define KXVISA_PASSPORT_ENTRY "kxvisaPassportEntry"

/* Attribute not handled (by the passport: the core decides). */
#define KXVISA_ERROR_NSUP_ATTR ((ViStatus)0xBFFF001D)

/* Interface types of resource names. */
#define KXVISA_INTF_GPIB 1
#define KXVISA_INTF_VXI 2
#define KXVISA_INTF_ASRL 4
#define KXVISA_INTF_PXI 5
#define KXVISA_INTF_TCPIP 6
#define KXVISA_INTF_USB 7

#define KXVISA_RSRC_TEXT 256

/* A parsed resource name. Text fields are NUL-terminated; parts a name does
 * not have are empty. Parsing never resolves or connects. */
typedef struct kxvisaRsrcDesc {
  ViUInt16 intfType;                  /* KXVISA_INTF_... */
  ViUInt16 intfNum;                   /* the board number (0 for a serial device path) */
  ViChar intfName[8];                 /* "TCPIP", "ASRL", ... */
  ViChar rsrcClass[16];               /* "INSTR", "SOCKET", "INTFC", ... */
  ViChar board[KXVISA_RSRC_TEXT];     /* the board part as written ("0" when left out) */
  ViChar parts[4][KXVISA_RSRC_TEXT];  /* the further parts, defaults filled in */
  ViUInt16 partCount;
  ViChar canonical[KXVISA_RSRC_TEXT]; /* the canonical name */
} kxvisaRsrcDesc;

/* Resource identity: the four words of the shared resource record. */
typedef struct kxvisaRsrcIdentity {
  ViUInt16 a, b;
  ViUInt32 c, d;
} kxvisaRsrcIdentity;

/*
 * The part of a core session that passports see. The core's session object
 * begins with it (the services' session object first of all), so a passport
 * casts the kxvisaSession it receives to kxvisaPassportSession *. The
 * common attribute fields are the core's: it sets them (viSetAttribute),
 * and passports read them at each operation.
 */
typedef struct kxvisaPassportSession {
  kxvisaSessionIO io;        /* services part; io.handle is the kxvisaSession */
  void *data;                /* the passport's own state, set by open */
  kxvisaRsrcDesc rsrc;       /* the resource as opened */
  ViUInt32 timeout;          /* VI_ATTR_TMO_VALUE, milliseconds; 0xFFFFFFFF infinite */
  ViUInt8 termChar;          /* VI_ATTR_TERMCHAR */
  ViBoolean termCharEn;      /* VI_ATTR_TERMCHAR_EN: reads end after termChar */
  ViBoolean sendEndEn;       /* VI_ATTR_SEND_END_EN */
  ViBoolean suppressEndEn;   /* VI_ATTR_SUPPRESS_END_EN */
  ViUInt16 ioProt;           /* VI_ATTR_IO_PROT */
} kxvisaPassportSession;

typedef ViStatus (*kxvisaPassportGetAttrProc)(kxvisaSession vi, ViAttr attribute, void *value);
typedef ViStatus (*kxvisaPassportSetAttrProc)(kxvisaSession vi, ViAttr attribute, ViAttrState value);
typedef ViStatus (*kxvisaPassportClearProc)(kxvisaSession vi);
typedef ViStatus (*kxvisaPassportReadSTBProc)(kxvisaSession vi, ViUInt16 *status);
typedef ViStatus (*kxvisaPassportTriggerProc)(kxvisaSession vi, ViUInt16 protocol);
typedef ViStatus (*kxvisaPassportFlushProc)(kxvisaSession vi, ViUInt16 mask);
typedef ViStatus (*kxvisaPassportControlRenProc)(kxvisaSession vi, ViUInt16 mode);
typedef ViStatus (*kxvisaPassportLockProc)(kxvisaSession vi, ViUInt32 lockType, ViUInt32 timeout,
                                           ViConstString requestedKey, ViChar *accessKey);
typedef ViStatus (*kxvisaPassportUnlockProc)(kxvisaSession vi);

/* Called by find for every resource the passport finds on this machine,
 * with the canonical name. */
typedef void (*kxvisaPassportFoundProc)(void *context, ViConstString name);

typedef struct kxvisaPassport {
  ViUInt32 version;            /* KXVISA_PASSPORT_VERSION */
  ViConstString name;          /* short name, shown by tools ("TCPIP SOCKET") */
  kxvisaVectorTable *table;    /* the passport's registered vector table */
  /* Whether the passport serves this resource. */
  ViBoolean (*serves)(const kxvisaRsrcDesc *rsrc);
  /* The resource's identity; may resolve names, within timeout (ms): the
   * open time-out, or the default I/O time-out for an open time-out of 0.
   * An error status refuses the open with that status. */
  ViStatus (*identify)(const kxvisaRsrcDesc *rsrc, ViUInt32 timeout, kxvisaRsrcIdentity *id);
  /* Connects the session within timeout (ms) and sets session->data. An
   * error is the status viOpen returns; nothing needs closing then. */
  ViStatus (*open)(kxvisaPassportSession *session, ViUInt32 timeout);
  /* Releases what open made. Called once, with no operation in progress. */
  void (*close)(kxvisaPassportSession *session);
  /* Optional (may be null): reports the resources present on the machine. */
  void (*find)(kxvisaPassportFoundProc found, void *context);
  /* Optional (may be null): called when the session starts closing, while
   * operations of other threads may still wait in the passport; makes them
   * return soon (with an error) instead of waiting out their time-outs.
   * close follows once they have returned. */
  void (*cancel)(kxvisaPassportSession *session);

  /* ---- Version 2 ---- */
  /* Optional (may be null): makes the transfer in progress on the session
   * (the synchronous read or write that the asynchronous emulation runs)
   * end soon with VI_ERROR_ABORT, the bytes moved so far counted; the
   * session stays usable. viTerminate calls it; without it a terminated
   * transfer runs to its own end, and its completion reports
   * VI_ERROR_ABORT all the same. */
  void (*abort)(kxvisaPassportSession *session);
  /* The event types the passport raises for its sessions beside
   * VI_EVENT_IO_COMPLETION (which the core provides for every passport),
   * eventTypeCount of them; may be null with a count of 0. */
  const ViEventType *eventTypes;
  ViUInt16 eventTypeCount;
  /* Optional (may be null): called when the application enables (on) or
   * disables (off) the first or last mechanism of one of eventTypes, with
   * the session's event lock not held; an error refuses the enable. The
   * passport raises an event with visaCreateEvent (vi: io.handle) and
   * visaRaiseEvent; it fills no attribute words for VI_EVENT_SERVICE_REQ,
   * and the trigger identifier (VI_ATTR_RECV_TRIG_ID) in the node's jobId
   * word for VI_EVENT_TRIG. A passport stops raising for a session in its
   * cancel or close. */
  ViStatus (*enableEvent)(kxvisaPassportSession *session, ViEventType eventType, ViBoolean on);
} kxvisaPassport;

#if KXVISA_ILP32
KXVISA_STATIC_ASSERT(sizeof(kxvisaRsrcDesc) == 1566, "kxvisaRsrcDesc is 1566 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcDesc, intfType) == 0x000, "kxvisaRsrcDesc.intfType at 0x000");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcDesc, intfNum) == 0x002, "kxvisaRsrcDesc.intfNum at 0x002");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcDesc, intfName) == 0x004, "kxvisaRsrcDesc.intfName at 0x004");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcDesc, rsrcClass) == 0x00C, "kxvisaRsrcDesc.rsrcClass at 0x00C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcDesc, board) == 0x01C, "kxvisaRsrcDesc.board at 0x01C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcDesc, parts) == 0x11C, "kxvisaRsrcDesc.parts at 0x11C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcDesc, partCount) == 0x51C, "kxvisaRsrcDesc.partCount at 0x51C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcDesc, canonical) == 0x51E, "kxvisaRsrcDesc.canonical at 0x51E");
KXVISA_STATIC_ASSERT(sizeof(kxvisaRsrcIdentity) == 12, "kxvisaRsrcIdentity is 12 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcIdentity, a) == 0x000, "kxvisaRsrcIdentity.a at 0x000");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcIdentity, b) == 0x002, "kxvisaRsrcIdentity.b at 0x002");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcIdentity, c) == 0x004, "kxvisaRsrcIdentity.c at 0x004");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcIdentity, d) == 0x008, "kxvisaRsrcIdentity.d at 0x008");
KXVISA_STATIC_ASSERT(sizeof(kxvisaPassportSession) == 2824, "kxvisaPassportSession is 2824 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassportSession, io) == 0x000, "kxvisaPassportSession.io at 0x000");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassportSession, data) == 0x4D4, "kxvisaPassportSession.data at 0x4D4");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassportSession, rsrc) == 0x4D8, "kxvisaPassportSession.rsrc at 0x4D8");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassportSession, timeout) == 0xAF8, "kxvisaPassportSession.timeout at 0xAF8");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassportSession, termChar) == 0xAFC, "kxvisaPassportSession.termChar at 0xAFC");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassportSession, termCharEn) == 0xAFE, "kxvisaPassportSession.termCharEn at 0xAFE");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassportSession, sendEndEn) == 0xB00, "kxvisaPassportSession.sendEndEn at 0xB00");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassportSession, suppressEndEn) == 0xB02, "kxvisaPassportSession.suppressEndEn at 0xB02");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassportSession, ioProt) == 0xB04, "kxvisaPassportSession.ioProt at 0xB04");
KXVISA_STATIC_ASSERT(sizeof(kxvisaPassport) == 52, "kxvisaPassport is 52 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassport, version) == 0x000, "kxvisaPassport.version at 0x000");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassport, name) == 0x004, "kxvisaPassport.name at 0x004");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassport, table) == 0x008, "kxvisaPassport.table at 0x008");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassport, serves) == 0x00C, "kxvisaPassport.serves at 0x00C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassport, identify) == 0x010, "kxvisaPassport.identify at 0x010");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassport, open) == 0x014, "kxvisaPassport.open at 0x014");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassport, close) == 0x018, "kxvisaPassport.close at 0x018");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassport, find) == 0x01C, "kxvisaPassport.find at 0x01C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassport, cancel) == 0x020, "kxvisaPassport.cancel at 0x020");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassport, abort) == 0x024, "kxvisaPassport.abort at 0x024");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassport, eventTypes) == 0x028, "kxvisaPassport.eventTypes at 0x028");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassport, eventTypeCount) == 0x02C, "kxvisaPassport.eventTypeCount at 0x02C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassport, enableEvent) == 0x030, "kxvisaPassport.enableEvent at 0x030");
#elif KXVISA_LP64
KXVISA_STATIC_ASSERT(sizeof(kxvisaRsrcDesc) == 1566, "kxvisaRsrcDesc is 1566 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcDesc, intfType) == 0x000, "kxvisaRsrcDesc.intfType at 0x000");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcDesc, intfNum) == 0x002, "kxvisaRsrcDesc.intfNum at 0x002");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcDesc, intfName) == 0x004, "kxvisaRsrcDesc.intfName at 0x004");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcDesc, rsrcClass) == 0x00C, "kxvisaRsrcDesc.rsrcClass at 0x00C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcDesc, board) == 0x01C, "kxvisaRsrcDesc.board at 0x01C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcDesc, parts) == 0x11C, "kxvisaRsrcDesc.parts at 0x11C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcDesc, partCount) == 0x51C, "kxvisaRsrcDesc.partCount at 0x51C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcDesc, canonical) == 0x51E, "kxvisaRsrcDesc.canonical at 0x51E");
KXVISA_STATIC_ASSERT(sizeof(kxvisaRsrcIdentity) == 12, "kxvisaRsrcIdentity is 12 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcIdentity, a) == 0x000, "kxvisaRsrcIdentity.a at 0x000");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcIdentity, b) == 0x002, "kxvisaRsrcIdentity.b at 0x002");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcIdentity, c) == 0x004, "kxvisaRsrcIdentity.c at 0x004");
KXVISA_STATIC_ASSERT(offsetof(kxvisaRsrcIdentity, d) == 0x008, "kxvisaRsrcIdentity.d at 0x008");
KXVISA_STATIC_ASSERT(sizeof(kxvisaPassportSession) == 3752, "kxvisaPassportSession is 3752 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassportSession, io) == 0x000, "kxvisaPassportSession.io at 0x000");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassportSession, data) == 0x870, "kxvisaPassportSession.data at 0x870");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassportSession, rsrc) == 0x878, "kxvisaPassportSession.rsrc at 0x878");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassportSession, timeout) == 0xE98, "kxvisaPassportSession.timeout at 0xE98");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassportSession, termChar) == 0xE9C, "kxvisaPassportSession.termChar at 0xE9C");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassportSession, termCharEn) == 0xE9E, "kxvisaPassportSession.termCharEn at 0xE9E");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassportSession, sendEndEn) == 0xEA0, "kxvisaPassportSession.sendEndEn at 0xEA0");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassportSession, suppressEndEn) == 0xEA2, "kxvisaPassportSession.suppressEndEn at 0xEA2");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassportSession, ioProt) == 0xEA4, "kxvisaPassportSession.ioProt at 0xEA4");
KXVISA_STATIC_ASSERT(sizeof(kxvisaPassport) == 104, "kxvisaPassport is 104 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassport, version) == 0x000, "kxvisaPassport.version at 0x000");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassport, name) == 0x008, "kxvisaPassport.name at 0x008");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassport, table) == 0x010, "kxvisaPassport.table at 0x010");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassport, serves) == 0x018, "kxvisaPassport.serves at 0x018");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassport, identify) == 0x020, "kxvisaPassport.identify at 0x020");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassport, open) == 0x028, "kxvisaPassport.open at 0x028");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassport, close) == 0x030, "kxvisaPassport.close at 0x030");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassport, find) == 0x038, "kxvisaPassport.find at 0x038");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassport, cancel) == 0x040, "kxvisaPassport.cancel at 0x040");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassport, abort) == 0x048, "kxvisaPassport.abort at 0x048");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassport, eventTypes) == 0x050, "kxvisaPassport.eventTypes at 0x050");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassport, eventTypeCount) == 0x058, "kxvisaPassport.eventTypeCount at 0x058");
KXVISA_STATIC_ASSERT(offsetof(kxvisaPassport, enableEvent) == 0x060, "kxvisaPassport.enableEvent at 0x060");
#endif

/* The entry every passport library exports under KXVISA_PASSPORT_ENTRY. */
typedef const kxvisaPassport *(*kxvisaPassportEntryProc)(ViUInt32 coreVersion);

KXVISA_END_DECLS

#endif /* KXVISA_PASSPORT_H */
