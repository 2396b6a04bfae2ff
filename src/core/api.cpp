// SPDX-License-Identifier: MIT
// The resource manager, sessions, basic I/O, locks and the event calls of
// the VISA C API. Every I/O operation passes the operation gate of the
// services library before it reaches the session's passport.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/config.h"
#include "core/events.h"
#include "core/handles.h"
#include "core/os.h"
#include "core/rsrc_name.h"
#include "core/session.h"
#include "core/status_text.inc"
#include "kxvisa/async.h"
#include "kxvisa/attrexpr.h"
#include "kxvisa/events.h"
#include "kxvisa/lock.h"
#include "kxvisa/platform.h"
#include "kxvisa/resource.h"
#include "kxvisa/version.h"
#include "kxvisa/sem.h"

namespace kxvisa::core {

namespace {

constexpr ViUInt32 kDefaultTimeout = 2000;
constexpr const char *kDefaultPassports[] = {"libkxvisa_tcpip_socket.so", "libkxvisa_asrl.so", "libkxvisa_hislip.so",
                                             "libkxvisa_vxi11.so"};

std::shared_ptr<ResourceManager> FindRm(ViSession vi) {
  return std::static_pointer_cast<ResourceManager>(Handles().Find(vi, Kind::kRm));
}

ViUInt32 Elapsed(ViUInt32 start) { return visaGetTickCount() - start; }

ViUInt32 Remaining(ViUInt32 timeout, ViUInt32 start) {
  if (timeout == VI_TMO_INFINITE) return timeout;
  ViUInt32 used = Elapsed(start);
  return used >= timeout ? 0 : timeout - used;
}

template <class Proc>
Proc Slot(const CoreSession *s, int slot) {
  kxvisaVectorTable *table = s->passport ? s->passport->table : nullptr;
  return table ? reinterpret_cast<Proc>(KXVISA_VT_SLOT(table, slot)) : nullptr;
}

// Runs op on the session inside the operation gate.
template <class F>
ViStatus Gated(ViSession vi, F op) {
  SessionUse use(vi);
  if (!use) return VI_ERROR_INV_OBJECT;
  ViUInt16 entered = 0;
  ViStatus status = visaEnterLockOper(use->p.io.handle, &entered);
  if (status != VI_SUCCESS) return status;
  status = op(use.get());
  visaExitLockOper(&use->p.io, entered);
  return status;
}

// The session's lock: the services' lock, then the device's own lock where
// the passport has one (its viLock slot), so that clients on other
// machines are kept out too. A device lock that cannot be had undoes the
// services' lock.
ViStatus LockSession(CoreSession *s, ViAccessMode type, ViUInt32 timeout, ViConstKeyId requestedKey,
                     ViChar accessKey[]) {
  ViUInt32 start = visaGetTickCount();
  char key[KXVISA_ACCESS_KEY_SIZE] = {};
  if (!accessKey) accessKey = key;
  ViStatus status = kxvisaLock(&s->p.io, type, timeout, requestedKey, accessKey);
  auto deviceLock = Slot<kxvisaPassportLockProc>(s, kxvisaSlotLock);
  if (status < 0 || !deviceLock) return status;
  ViStatus device = deviceLock(s->p.io.handle, type, Remaining(timeout, start), requestedKey, accessKey);
  if (device < 0) {
    kxvisaUnlock(&s->p.io);
    return device;
  }
  return status;
}

ViStatus UnlockSession(CoreSession *s) {
  ViStatus status = kxvisaUnlock(&s->p.io);
  auto deviceUnlock = Slot<kxvisaPassportUnlockProc>(s, kxvisaSlotUnlock);
  if (status < 0 || !deviceUnlock) return status;
  ViStatus device = deviceUnlock(s->p.io.handle);
  return device < 0 ? device : status;
}

// Waits until no use of the session is left. Uses are counted by atomic
// updates, and the session is marked closing before this runs, so no new
// use is taken (a validation that races with the mark drops its use). The
// list lock is taken only so that the wait gives up, as every wait of the
// library does, while the library unloads.
void WaitUntilUnused(kxvisaSessionIO *s) {
  kxvisaSemHandle listLock = kxvisaGetObjectListMutex(KXVISA_KIND_SESSION_IO);
  for (;;) {
    ViBoolean held = VI_FALSE;
    if (visaSemAcquire(listLock, VI_TMO_INFINITE, &held) != VI_SUCCESS) return;
    ViUInt32 uses = std::atomic_ref<ViUInt32>(s->useCount).load();
    visaSemRelease(listLock, &held);
    if (uses == 0) return;
    visaSleep(1);
  }
}

void FreeSessionObject(CoreSession *s) {
  EventsFree(s);
  kxvisaSessionIO *io = &s->p.io;
  // One step: an open in another process never keeps the record freed here.
  if (io->rsrcRecord) kxvisaRsrcCloseSession(io->rsrcRecord);
  // The event lock goes last: a handler call of another thread may still
  // take it back until kxvisaFreeIoSession has returned.
  kxvisaSemHandle eventSem = io->eventSem;
  kxvisaFreeIoSession(io);
  if (eventSem) visaSemFree(eventSem);
}

// The attribute-expression callbacks: a candidate is "opened" as its
// parsed name alone, so that the attributes a name tells are answered
// without connecting. The handle is the address of the parsed name.
ViStatus ProbeOpen(kxvisaSession session, ViConstString name, ViUInt32, ViUInt32, kxvisaSession *handle) {
  auto *probe = reinterpret_cast<Probe *>(session);
  if (!probe || ParseRsrcName(name, &probe->desc) != VI_SUCCESS) return VI_ERROR_RSRC_NFOUND;
  *handle = session;
  return VI_SUCCESS;
}

ViStatus ProbeGetAttribute(kxvisaSession handle, ViAttr attr, void *value) {
  const kxvisaRsrcDesc &d = reinterpret_cast<Probe *>(handle)->desc;
  auto str = [&](const char *text) {
    snprintf(static_cast<char *>(value), 256, "%s", text);
    return VI_SUCCESS;
  };
  auto u16 = [&](ViUInt16 v) {
    *static_cast<ViUInt16 *>(value) = v;
    return VI_SUCCESS;
  };
  switch (attr) {
    case VI_ATTR_RSRC_NAME: return str(d.canonical);
    case VI_ATTR_RSRC_CLASS: return str(d.rsrcClass);
    case VI_ATTR_INTF_TYPE: return u16(d.intfType);
    case VI_ATTR_INTF_NUM: return u16(d.intfNum);
    case VI_ATTR_RSRC_MANF_NAME: return str("KX-VISA");
    case VI_ATTR_RSRC_MANF_ID: return u16(0x3FFF);
    case VI_ATTR_RSRC_SPEC_VERSION: *static_cast<ViUInt32 *>(value) = VI_SPEC_VERSION; return VI_SUCCESS;
    case VI_ATTR_RSRC_IMPL_VERSION: *static_cast<ViUInt32 *>(value) = KXVISA_VERSION_NUMBER; return VI_SUCCESS;
    case VI_ATTR_TCPIP_ADDR:
      return d.intfType == VI_INTF_TCPIP ? str(d.parts[0]) : VI_ERROR_NSUP_ATTR;
    case VI_ATTR_TCPIP_PORT:
      if (d.intfType != VI_INTF_TCPIP || strcmp(d.rsrcClass, "SOCKET") != 0) return VI_ERROR_NSUP_ATTR;
      return u16(ViUInt16(strtoul(d.parts[1], nullptr, 10)));
    case VI_ATTR_TCPIP_DEVICE_NAME:
      return d.intfType == VI_INTF_TCPIP && strcmp(d.rsrcClass, "INSTR") == 0 ? str(d.parts[1]) : VI_ERROR_NSUP_ATTR;
    case VI_ATTR_GPIB_PRIMARY_ADDR:
      return d.intfType == VI_INTF_GPIB && d.partCount ? u16(ViUInt16(atoi(d.parts[0]))) : VI_ERROR_NSUP_ATTR;
    case VI_ATTR_GPIB_SECONDARY_ADDR:
      return d.intfType == VI_INTF_GPIB && d.partCount > 1 ? u16(ViUInt16(atoi(d.parts[1]))) : VI_ERROR_NSUP_ATTR;
    default: return VI_ERROR_NSUP_ATTR;
  }
}

ViStatus ProbeClose(kxvisaSession) { return VI_SUCCESS; }

std::once_flag g_initOnce;
std::vector<const kxvisaPassport *> *g_passports;

void LoadPassport(const std::string &name, std::vector<const kxvisaPassport *> &out) {
  std::string path = name.find('/') == std::string::npos ? os::PassportPath(name) : name;
  kxvisaLibHandle lib = nullptr;
  if (visaLibLoad(path.c_str(), &lib) != VI_SUCCESS || !lib) return;
  void *entry = nullptr;
  visaLibSymbol(lib, KXVISA_PASSPORT_ENTRY, &entry);
  const kxvisaPassport *p =
      entry ? reinterpret_cast<kxvisaPassportEntryProc>(entry)(KXVISA_PASSPORT_VERSION) : nullptr;
  // A passport stays loaded for the life of the process: its vector table
  // and functions are referred to by sessions and by the services library.
  if (p && (p->version == 1 || p->version == KXVISA_PASSPORT_VERSION) && p->serves && p->open && p->close &&
      p->identify) {
    AddAsyncEmulation(p->table);
    out.push_back(p);
  }
  else
    visaLibFree(lib);
}

void Initialize() {
  kxvisaSetLibraryCallbacks(ProbeOpen, ProbeGetAttribute, nullptr, ProbeClose);
  auto *list = new std::vector<const kxvisaPassport *>;
  std::vector<std::string> names = config::PassportLibraries();
  if (names.empty()) names.assign(std::begin(kDefaultPassports), std::end(kDefaultPassports));
  for (const std::string &name : names) LoadPassport(name, *list);
  g_passports = list;
}

}  // namespace

const std::vector<const kxvisaPassport *> &Passports() {
  std::call_once(g_initOnce, Initialize);
  return *g_passports;
}

namespace {

// The sessions this thread uses (SessionUse objects on its stack), so that
// a session closed from inside one of its own operations (a handler called
// in the thread that raised the event) is finished when that operation's
// use ends, not waited for by the thread that holds it.
struct OwnUse {
  CoreSession *s;
  unsigned depth;
  bool finishClose;  // closed by this thread meanwhile
};
thread_local std::vector<OwnUse> t_uses;

OwnUse *FindOwnUse(CoreSession *s) {
  for (OwnUse &u : t_uses)
    if (u.s == s) return &u;
  return nullptr;
}

void FinishClose(CoreSession *s);

}  // namespace

SessionUse::SessionUse(ViSession vi) {
  kxvisaSessionIO *io = nullptr;
  Handles().FindAnd(vi, Kind::kSession, [&](void *object) {
    io = kxvisaValidateIoSession(reinterpret_cast<kxvisaSession>(object),
                                 KXVISA_VALIDATE_USE | KXVISA_VALIDATE_NCLOSING);
    return io != nullptr;
  });
  s_ = reinterpret_cast<CoreSession *>(io);
  if (!s_) return;
  if (OwnUse *u = FindOwnUse(s_))
    ++u->depth;
  else
    t_uses.push_back(OwnUse{s_, 1, false});
}

SessionUse::~SessionUse() {
  if (!s_) return;
  bool finish = false;
  if (OwnUse *u = FindOwnUse(s_); u && --u->depth == 0) {
    finish = u->finishClose;
    *u = t_uses.back();
    t_uses.pop_back();
  }
  kxvisaReleaseIoSession(&s_->p.io);
  if (finish) FinishClose(s_);
}

std::string Unalias(const std::string &name) {
  for (const config::Alias &a : config::Aliases())
    if (visaStricmp(a.alias.c_str(), name.c_str())) return a.resource;
  return name;
}

std::string AliasOf(const std::string &canonical) {
  for (const config::Alias &a : config::Aliases()) {
    kxvisaRsrcDesc d;
    if (ParseRsrcName(a.resource.c_str(), &d) == VI_SUCCESS && visaStricmp(d.canonical, canonical.c_str()))
      return a.alias;
  }
  return "";
}

ViStatus CloseSession(ViSession vi) {
  kxvisaSessionIO *io = nullptr;
  std::shared_ptr<void> object = Handles().FindAnd(vi, Kind::kSession, [&](void *o) {
    io = kxvisaValidateIoSession(reinterpret_cast<kxvisaSession>(o),
                                 KXVISA_VALIDATE_NCLOSING | KXVISA_VALIDATE_CLOSE);
    return io != nullptr;
  });
  if (!object) return VI_ERROR_INV_OBJECT;
  Handles().Remove(vi, Kind::kSession);
  auto *s = reinterpret_cast<CoreSession *>(io);
  // New operations are refused from here on; those still running are cut
  // short by the passport, so that closing never waits out a time-out, and
  // no handler call starts any more.
  if (s->passport->cancel) s->passport->cancel(&s->p);
  EventsClosing(s);
  // Closed from inside one of its own operations on this thread: the rest
  // follows when that operation ends.
  if (OwnUse *u = FindOwnUse(s)) {
    u->finishClose = true;
    return VI_SUCCESS;
  }
  FinishClose(s);
  return VI_SUCCESS;
}

namespace {

// How long closing waits for a session's asynchronous worker to end; a
// worker still in its transfer by then is cut off (it never touches the
// session again).
constexpr ViUInt32 kWorkerEndTimeout = 2000;

void FinishClose(CoreSession *s) {
  kxvisaSessionIO *io = &s->p.io;
  WaitUntilUnused(io);
  kxvisaAsyncThreadCleanup(io, kWorkerEndTimeout);
  kxvisaUnlockAllSessionLocks(io);
  if (std::shared_ptr<ResourceManager> rm = FindRm(s->rm)) {
    std::lock_guard<std::mutex> lock(rm->mu);
    rm->sessions.erase(s->vi);
  }
  s->passport->close(&s->p);
  FreeSessionObject(s);
}

}  // namespace

}  // namespace kxvisa::core

using namespace kxvisa::core;

namespace {

// The bodies of the session operations below; their exports hand errors to
// the session's exception handlers (Reported) once the operation is over.
ViStatus ReadImpl(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPUInt32 retCnt) {
  if (retCnt) *retCnt = 0;
  if (!buf && cnt) return VI_ERROR_USER_BUF;
  return Gated(vi, [&](CoreSession *s) {
    auto read = Slot<kxvisaReadProc>(s, kxvisaSlotRead);
    if (!read) return VI_ERROR_NSUP_OPER;
    ViUInt32 n = 0;
    ViStatus status = read(s->p.io.handle, buf, cnt, &n);
    if (retCnt) *retCnt = n;
    return status;
  });
}

ViStatus WriteImpl(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPUInt32 retCnt) {
  if (retCnt) *retCnt = 0;
  if (!buf && cnt) return VI_ERROR_USER_BUF;
  return Gated(vi, [&](CoreSession *s) {
    auto write = Slot<kxvisaWriteProc>(s, kxvisaSlotWrite);
    if (!write) return VI_ERROR_NSUP_OPER;
    ViUInt32 n = 0;
    ViStatus status = write(s->p.io.handle, buf, cnt, &n);
    if (retCnt) *retCnt = n;
    return status;
  });
}

ViStatus ClearImpl(ViSession vi) {
  return Gated(vi, [&](CoreSession *s) {
    auto clear = Slot<kxvisaPassportClearProc>(s, kxvisaSlotClear);
    return clear ? clear(s->p.io.handle) : VI_ERROR_NSUP_OPER;
  });
}

ViStatus ReadSTBImpl(ViSession vi, ViPUInt16 status) {
  if (!status) return VI_ERROR_USER_BUF;
  return Gated(vi, [&](CoreSession *s) {
    auto stb = Slot<kxvisaPassportReadSTBProc>(s, kxvisaSlotReadSTB);
    return stb ? stb(s->p.io.handle, status) : VI_ERROR_NSUP_OPER;
  });
}

ViStatus AssertTriggerImpl(ViSession vi, ViUInt16 protocol) {
  return Gated(vi, [&](CoreSession *s) {
    auto trigger = Slot<kxvisaPassportTriggerProc>(s, kxvisaSlotAssertTrigger);
    return trigger ? trigger(s->p.io.handle, protocol) : VI_ERROR_NSUP_OPER;
  });
}

ViStatus FlushImpl(ViSession vi, ViUInt16 mask) {
  const ViUInt16 known = VI_READ_BUF | VI_WRITE_BUF | VI_READ_BUF_DISCARD | VI_WRITE_BUF_DISCARD | VI_IO_IN_BUF |
                         VI_IO_OUT_BUF | VI_IO_IN_BUF_DISCARD | VI_IO_OUT_BUF_DISCARD;
  if (mask == 0 || (mask & ~known)) return VI_ERROR_INV_MASK;
  return Gated(vi, [&](CoreSession *s) {
    // The core keeps no formatted-I/O buffers; passports with buffers of
    // their own (serial) act on the mask.
    auto flush = Slot<kxvisaPassportFlushProc>(s, kxvisaSlotFlush);
    return flush ? flush(s->p.io.handle, mask) : VI_SUCCESS;
  });
}

ViStatus SetBufImpl(ViSession vi, ViUInt16 mask, ViUInt32 size) {
  const ViUInt16 known = VI_READ_BUF | VI_WRITE_BUF | VI_IO_IN_BUF | VI_IO_OUT_BUF;
  if (mask == 0 || (mask & ~known)) return VI_ERROR_INV_MASK;
  SessionUse s(vi);
  if (!s) return VI_ERROR_INV_OBJECT;
  if (mask & VI_READ_BUF) s->rdBufSize = size;
  if (mask & VI_WRITE_BUF) s->wrBufSize = size;
  return VI_SUCCESS;
}

ViStatus LockImpl(ViSession vi, ViAccessMode lockType, ViUInt32 timeout, ViConstKeyId requestedKey,
                                   ViChar accessKey[]) {
  SessionUse s(vi);
  if (!s) return VI_ERROR_INV_OBJECT;
  if (lockType != VI_EXCLUSIVE_LOCK && lockType != VI_SHARED_LOCK) return VI_ERROR_INV_LOCK_TYPE;
  if (lockType == VI_SHARED_LOCK && !accessKey) return VI_ERROR_INV_PARAMETER;
  return LockSession(s.get(), lockType, timeout, requestedKey, accessKey);
}

ViStatus UnlockImpl(ViSession vi) {
  SessionUse s(vi);
  if (!s) return VI_ERROR_INV_OBJECT;
  return UnlockSession(s.get());
}

ViStatus GpibControlRenImpl(ViSession vi, ViUInt16 mode) {
  return Gated(vi, [&](CoreSession *s) {
    auto ren = Slot<kxvisaPassportControlRenProc>(s, kxvisaSlotGpibControlREN);
    return ren ? ren(s->p.io.handle, mode) : VI_ERROR_NSUP_OPER;
  });
}

}  // namespace

extern "C" {

KXVISA_CORE_EXPORT ViStatus viOpenDefaultRM(ViPSession vi) {
  if (!vi) return VI_ERROR_INV_PARAMETER;
  Passports();
  auto rm = std::make_shared<ResourceManager>();
  kxvisaObject handle = 0;
  rm->object = kxvisaCreateObject(KXVISA_KIND_RSRC_MANAGER, sizeof(kxvisaObjectHeader), &handle);
  if (!rm->object) return VI_ERROR_SYSTEM_ERROR;
  ViSession h = Handles().Insert(Kind::kRm, rm);
  if (!h) {
    kxvisaFreeObject(KXVISA_KIND_RSRC_MANAGER, rm->object, handle);
    return VI_ERROR_ALLOC;
  }
  *vi = h;
  return VI_SUCCESS;
}

KXVISA_CORE_EXPORT ViStatus viParseRsrc(ViSession rmSesn, ViConstRsrc rsrcName, ViPUInt16 intfType,
                                        ViPUInt16 intfNum) {
  return viParseRsrcEx(rmSesn, rsrcName, intfType, intfNum, nullptr, nullptr, nullptr);
}

KXVISA_CORE_EXPORT ViStatus viParseRsrcEx(ViSession rmSesn, ViConstRsrc rsrcName, ViPUInt16 intfType,
                                          ViPUInt16 intfNum, ViChar rsrcClass[], ViChar expandedUnaliasedName[],
                                          ViChar aliasIfExists[]) {
  if (!FindRm(rmSesn)) return VI_ERROR_INV_OBJECT;
  if (!rsrcName) return VI_ERROR_INV_RSRC_NAME;
  kxvisaRsrcDesc d;
  std::string name = Unalias(rsrcName);
  ViStatus status = ParseRsrcName(name.c_str(), &d);
  if (status != VI_SUCCESS) return status;
  if (intfType) *intfType = d.intfType;
  if (intfNum) *intfNum = d.intfNum;
  if (rsrcClass) snprintf(rsrcClass, VI_FIND_BUFLEN, "%s", d.rsrcClass);
  if (expandedUnaliasedName) snprintf(expandedUnaliasedName, VI_FIND_BUFLEN, "%s", d.canonical);
  if (aliasIfExists) snprintf(aliasIfExists, VI_FIND_BUFLEN, "%s", AliasOf(d.canonical).c_str());
  return VI_SUCCESS;
}

KXVISA_CORE_EXPORT ViStatus viOpen(ViSession sesn, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout,
                                   ViPSession vi) {
  ViUInt32 start = visaGetTickCount();
  std::shared_ptr<ResourceManager> rm = FindRm(sesn);
  if (!rm) return VI_ERROR_INV_OBJECT;
  if (!vi) return VI_ERROR_INV_PARAMETER;
  if (!name) return VI_ERROR_INV_RSRC_NAME;
  ViAccessMode lockMode = mode & ~ViAccessMode(VI_LOAD_CONFIG);
  if (lockMode != VI_NO_LOCK && lockMode != VI_EXCLUSIVE_LOCK && lockMode != VI_SHARED_LOCK)
    return VI_ERROR_INV_ACC_MODE;
  std::string unaliased = Unalias(name);
  kxvisaRsrcDesc desc;
  ViStatus status = ParseRsrcName(unaliased.c_str(), &desc);
  if (status != VI_SUCCESS) return status;
  const kxvisaPassport *passport = nullptr;
  for (const kxvisaPassport *p : Passports())
    if (p->serves(&desc)) {
      passport = p;
      break;
    }
  if (!passport) return VI_ERROR_RSRC_NFOUND;
  // The passport reaches the instrument within the open time-out; a time-out
  // of 0 (VI_TMO_IMMEDIATE, what clients pass when they mean "do not wait
  // for a lock") gives it the default I/O time-out instead.
  ViUInt32 reach = timeout == VI_TMO_IMMEDIATE ? kDefaultTimeout : timeout;
  kxvisaRsrcIdentity id{};
  status = passport->identify(&desc, reach, &id);
  if (status < 0) return status;

  kxvisaObject handle = 0;
  auto *s = static_cast<CoreSession *>(kxvisaCreateObject(KXVISA_KIND_SESSION_IO, sizeof(CoreSession), &handle));
  if (!s) return VI_ERROR_ALLOC;
  kxvisaSessionIO *io = &s->p.io;
  io->handle = handle;
  io->ownerProcess = visaProcGetID();
  io->rsrcIdA = id.a;
  io->rsrcIdB = id.b;
  io->queueLength = 50;
  visaSetSessionInfo(io, passport->table, 0, id.c, id.d);
  s->passport = passport;
  s->rm = sesn;
  s->p.rsrc = desc;
  s->p.timeout = kDefaultTimeout;
  s->p.termChar = '\n';
  s->p.sendEndEn = VI_TRUE;
  s->p.ioProt = VI_PROT_NORMAL;
  s->maxQueueLength = 50;
  s->rdBufOperMode = VI_FLUSH_DISABLE;
  s->wrBufOperMode = VI_FLUSH_WHEN_FULL;
  snprintf(s->alias, sizeof s->alias, "%s", AliasOf(desc.canonical).c_str());
  char semName[64];
  snprintf(semName, sizeof semName, "KX-VISA Core Session %p", static_cast<void *>(s));
  // Finding or claiming the record and counting the session are one step,
  // so that a close in another process never frees the record in between.
  if (visaSemAlloc(semName, 0, 1, &io->eventSem) != VI_SUCCESS || EventsOpen(s) != VI_SUCCESS ||
      !kxvisaRsrcOpenSession(io)) {
    io->rsrcRecord = nullptr;
    FreeSessionObject(s);
    return VI_ERROR_ALLOC;
  }
  status = passport->open(&s->p, Remaining(reach, start));
  if (status < 0) {
    FreeSessionObject(s);
    return status;
  }
  if (lockMode != VI_NO_LOCK) {
    char key[KXVISA_ACCESS_KEY_SIZE] = {};
    ViStatus lockStatus = LockSession(s, lockMode, Remaining(timeout, start), nullptr, key);
    if (lockStatus < 0) {
      passport->close(&s->p);
      FreeSessionObject(s);
      return lockStatus;
    }
  }
  ViSession h = Handles().Insert(Kind::kSession, std::shared_ptr<void>(s, [](void *) {}));
  if (!h) {
    kxvisaUnlockAllSessionLocks(io);
    passport->close(&s->p);
    FreeSessionObject(s);
    return VI_ERROR_ALLOC;
  }
  s->vi = h;
  bool closed;
  {
    std::lock_guard<std::mutex> lock(rm->mu);
    closed = rm->closed;
    if (!closed) rm->sessions.insert(h);
  }
  if (closed) {
    CloseSession(h);
    return VI_ERROR_INV_OBJECT;
  }
  *vi = h;
  return status;
}

KXVISA_CORE_EXPORT ViStatus viClose(ViObject vi) {
  switch (Kind(HandleTable::KindOf(vi))) {
    case Kind::kSession: return CloseSession(vi);
    case Kind::kFindList: return CloseFindList(vi);
    case Kind::kEvent: return CloseEvent(vi);
    case Kind::kRm: {
      auto rm = std::static_pointer_cast<ResourceManager>(Handles().Remove(vi, Kind::kRm));
      if (!rm) return VI_ERROR_INV_OBJECT;
      // From here no call finds the manager; those that found it before
      // see closed when they add what they made.
      std::set<ViSession> sessions;
      std::set<ViFindList> lists;
      {
        std::lock_guard<std::mutex> lock(rm->mu);
        rm->closed = true;
        sessions.swap(rm->sessions);
        lists.swap(rm->findLists);
      }
      for (ViSession s : sessions) CloseSession(s);
      for (ViFindList f : lists) CloseFindList(f);
      kxvisaFreeObject(KXVISA_KIND_RSRC_MANAGER, rm->object, 0);
      return VI_SUCCESS;
    }
    default:
      return vi == VI_NULL ? VI_WARN_NULL_OBJECT : VI_ERROR_INV_OBJECT;
  }
}

KXVISA_CORE_EXPORT ViStatus viStatusDesc(ViObject vi, ViStatus status, ViChar desc[]) {
  (void)vi;
  if (!desc) return VI_ERROR_INV_PARAMETER;
#define KXVISA_STATUS_CASE(value, name, text) \
  case ViStatus(value): snprintf(desc, 256, "%s: %s", name, text); return VI_SUCCESS;
  switch (status) { KXVISA_STATUS_TEXT(KXVISA_STATUS_CASE) }
#undef KXVISA_STATUS_CASE
  snprintf(desc, 256, "Unknown status 0x%08X.", unsigned(status));
  return VI_WARN_UNKNOWN_STATUS;
}

KXVISA_CORE_EXPORT ViStatus viRead(ViSession vi, ViPBuf buf, ViUInt32 cnt, ViPUInt32 retCnt) {
  return Reported(vi, "viRead", ReadImpl(vi, buf, cnt, retCnt));
}

KXVISA_CORE_EXPORT ViStatus viWrite(ViSession vi, ViConstBuf buf, ViUInt32 cnt, ViPUInt32 retCnt) {
  return Reported(vi, "viWrite", WriteImpl(vi, buf, cnt, retCnt));
}

KXVISA_CORE_EXPORT ViStatus viClear(ViSession vi) {
  return Reported(vi, "viClear", ClearImpl(vi));
}

KXVISA_CORE_EXPORT ViStatus viReadSTB(ViSession vi, ViPUInt16 status) {
  return Reported(vi, "viReadSTB", ReadSTBImpl(vi, status));
}

KXVISA_CORE_EXPORT ViStatus viAssertTrigger(ViSession vi, ViUInt16 protocol) {
  return Reported(vi, "viAssertTrigger", AssertTriggerImpl(vi, protocol));
}

KXVISA_CORE_EXPORT ViStatus viFlush(ViSession vi, ViUInt16 mask) {
  return Reported(vi, "viFlush", FlushImpl(vi, mask));
}

KXVISA_CORE_EXPORT ViStatus viSetBuf(ViSession vi, ViUInt16 mask, ViUInt32 size) {
  return Reported(vi, "viSetBuf", SetBufImpl(vi, mask, size));
}

KXVISA_CORE_EXPORT ViStatus viLock(ViSession vi, ViAccessMode lockType, ViUInt32 timeout, ViConstKeyId requestedKey,
                                   ViChar accessKey[]) {
  return Reported(vi, "viLock", LockImpl(vi, lockType, timeout, requestedKey, accessKey));
}

KXVISA_CORE_EXPORT ViStatus viUnlock(ViSession vi) {
  return Reported(vi, "viUnlock", UnlockImpl(vi));
}

KXVISA_CORE_EXPORT ViStatus viGpibControlREN(ViSession vi, ViUInt16 mode) {
  return Reported(vi, "viGpibControlREN", GpibControlRenImpl(vi, mode));
}

}  // extern "C"
