// The VXI-11 passport: TCPIP[n]::host[::device]::INSTR over ONC RPC.
//
// viRead, viWrite, viReadSTB, viAssertTrigger, viClear and
// viGpibControlREN are the device calls of one link; the session's time-out is the I/O time-out given to
// the device, and a device that lets it pass is aborted through the abort
// channel. An exclusive viLock also takes the device's own lock, so that
// clients on other machines are kept out as well as other processes here.
// VI_EVENT_SERVICE_REQ comes from the device's interrupt channel: enabling
// it opens the channel and enables the device's service requests, and each
// device_intr_srq raises the event on the channel's thread.
//
// The core channel's port comes from the portmapper of the host (port 111
// unless visaconf.ini says otherwise):
//   [KXVISA-VXI11]
//   PortmapperPort=111   ; where to ask
//   CorePort=0           ; nonzero: connect there without asking
//
// Identity of a resource: the resolved address and the device name (case
// ignored), so that names of one device share one resource record.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "kxvisa/config.h"
#include "kxvisa/events.h"
#include "kxvisa/passport.h"
#include "kxvisa/platform.h"
#include "kxvisa/registry.h"
#include "link.h"
#include "visa.h"

namespace {

using kxvisa::vxi11::Link;

struct State {
  Link link;
  std::mutex lockMu;
  unsigned exclusiveDepth = 0;  // exclusive levels granted; the device lock is held while above 0
  unsigned sharedDepth = 0;     // shared levels granted (no device counterpart)
  std::atomic<bool> srqEvents{false};  // VI_EVENT_SERVICE_REQ enabled and not closing
};

kxvisaPassportSession *Session(kxvisaSession vi) { return reinterpret_cast<kxvisaPassportSession *>(vi); }
State *StateOf(kxvisaSession vi) { return static_cast<State *>(Session(vi)->data); }

std::string Lower(const char *text) {
  std::string out(text);
  for (char &c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

ViBoolean Serves(const kxvisaRsrcDesc *r) {
  if (r->intfType != VI_INTF_TCPIP || strcmp(r->rsrcClass, "INSTR") != 0) return VI_FALSE;
  // HiSLIP devices are another passport's.
  return Lower(r->parts[1]).rfind("hislip", 0) == 0 ? VI_FALSE : VI_TRUE;
}

std::string DeviceOf(const kxvisaRsrcDesc *r) { return r->parts[1][0] ? r->parts[1] : "inst0"; }

ViStatus Identify(const kxvisaRsrcDesc *r, ViUInt32 timeout, kxvisaRsrcIdentity *id) {
  kxvisa::net::Address a;
  ViStatus status = kxvisa::net::Resolve(r->parts[0], timeout, &a);
  if (status != VI_SUCCESS) return status;
  auto fnv = [](uint32_t h, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
  };
  uint32_t word = 0;
  if (!a.v6)
    memcpy(&word, a.bytes, 4);
  else
    word = fnv(2166136261u, a.bytes, 16);
  std::string device = Lower(DeviceOf(r).c_str());
  id->a = VI_INTF_TCPIP;
  id->b = a.v6 ? 0x5636 : 0x5634;  // "V6" / "V4": VXI-11 over IPv6 / IPv4
  id->c = word;
  id->d = fnv(2166136261u, reinterpret_cast<const uint8_t *>(device.data()), device.size());
  return VI_SUCCESS;
}

Link::Where WhereOf(const kxvisaRsrcDesc *r) {
  Link::Where where;
  where.host = r->parts[0];
  where.device = DeviceOf(r);
  char path[260] = {};
  visaConfigIniPath(path);
  ViInt32 portmapper = visaGetIniLong(path, "KXVISA-VXI11", "PortmapperPort", 111, nullptr);
  ViInt32 core = visaGetIniLong(path, "KXVISA-VXI11", "CorePort", 0, nullptr);
  if (portmapper > 0 && portmapper <= 0xFFFF) where.portmapper = uint16_t(portmapper);
  if (core > 0 && core <= 0xFFFF) where.corePort = uint16_t(core);
  return where;
}

ViStatus Open(kxvisaPassportSession *s, ViUInt32 timeout) {
  auto *st = new State;
  ViStatus status = st->link.Open(WhereOf(&s->rsrc), timeout);
  if (status != VI_SUCCESS) {
    delete st;
    return status;
  }
  s->data = st;
  return VI_SUCCESS;
}

void Cancel(kxvisaPassportSession *s) {
  auto *st = static_cast<State *>(s->data);
  st->srqEvents = false;  // no event is raised for a closing session
  st->link.Cancel();
}

// viTerminate: the device aborts the call in progress.
void Abort(kxvisaPassportSession *s) { static_cast<State *>(s->data)->link.Abort(); }

const ViEventType kEventTypes[] = {VI_EVENT_SERVICE_REQ};

ViStatus EnableEvent(kxvisaPassportSession *s, ViEventType type, ViBoolean on) {
  auto *st = static_cast<State *>(s->data);
  if (type != VI_EVENT_SERVICE_REQ) return VI_ERROR_INV_EVENT;
  if (!on) {
    st->srqEvents = false;
    ViStatus status = st->link.DisableSrq(s->timeout);
    return status == VI_ERROR_CONN_LOST ? VI_SUCCESS : status;  // nothing to stop
  }
  st->srqEvents = true;
  ViStatus status = st->link.EnableSrq(
      [s, st] {
        if (!st->srqEvents) return;
        kxvisaEventNode *queued = nullptr, *handled = nullptr;
        if (visaCreateEvent(s->io.handle, VI_EVENT_SERVICE_REQ, &queued, &handled) == VI_SUCCESS)
          visaRaiseEvent(&s->io, queued, handled);
      },
      s->timeout);
  if (status < 0) st->srqEvents = false;
  return status;
}

void Close(kxvisaPassportSession *s) {
  delete static_cast<State *>(s->data);
  s->data = nullptr;
}

ViStatus Read(kxvisaSession vi, ViByte *buf, ViUInt32 count, ViUInt32 *retCount) {
  const kxvisaPassportSession *s = Session(vi);
  return StateOf(vi)->link.Read(buf, count, s->termCharEn ? int(s->termChar) : -1, s->timeout, retCount);
}

ViStatus Write(kxvisaSession vi, const ViByte *buf, ViUInt32 count, ViUInt32 *retCount) {
  const kxvisaPassportSession *s = Session(vi);
  return StateOf(vi)->link.Write(buf, count, s->sendEndEn != VI_FALSE, s->timeout, retCount);
}

ViStatus Clear(kxvisaSession vi) { return StateOf(vi)->link.Clear(Session(vi)->timeout); }

ViStatus AssertTrigger(kxvisaSession vi, ViUInt16 protocol) {
  if (protocol != VI_TRIG_PROT_DEFAULT) return VI_ERROR_INV_PROT;
  return StateOf(vi)->link.Trigger(Session(vi)->timeout);
}

ViStatus ReadSTB(kxvisaSession vi, ViUInt16 *stb) { return StateOf(vi)->link.ReadStb(Session(vi)->timeout, stb); }

// A device link has no REN line of its own: every mode that asserts REN
// puts the device in remote (device_remote; the device is addressed by
// every call of the link, and device_remote disables its local controls,
// which is as far as the protocol goes towards a lockout), every mode
// that deasserts REN or sends go-to-local puts it in local (device_local).
ViStatus ControlRen(kxvisaSession vi, ViUInt16 mode) {
  Link &link = StateOf(vi)->link;
  ViUInt32 timeout = Session(vi)->timeout;
  switch (mode) {
    case VI_GPIB_REN_ASSERT:
    case VI_GPIB_REN_ASSERT_ADDRESS:
    case VI_GPIB_REN_ASSERT_LLO:
    case VI_GPIB_REN_ASSERT_ADDRESS_LLO:
      return link.Remote(timeout);
    case VI_GPIB_REN_DEASSERT:
    case VI_GPIB_REN_DEASSERT_GTL:
    case VI_GPIB_REN_ADDRESS_GTL:
      return link.Local(timeout);
    default:
      return VI_ERROR_INV_MODE;
  }
}

// Called by the core after each lock level it granted: the device lock
// goes with the session's first exclusive level (an error makes the core
// undo its level). Shared locks have no device counterpart.
ViStatus Lock(kxvisaSession vi, ViUInt32 type, ViUInt32 timeout, ViConstString, ViChar *) {
  State *st = StateOf(vi);
  std::lock_guard<std::mutex> lock(st->lockMu);
  if (type != VI_EXCLUSIVE_LOCK) {
    ++st->sharedDepth;
    return VI_SUCCESS;
  }
  if (st->exclusiveDepth == 0) {
    ViStatus status = st->link.Lock(timeout);
    if (status != VI_SUCCESS) return status;
  }
  ++st->exclusiveDepth;
  return VI_SUCCESS;
}

// Called by the core after each level it released, the exclusive ones
// first: the device lock goes with the last exclusive level.
ViStatus Unlock(kxvisaSession vi) {
  State *st = StateOf(vi);
  std::lock_guard<std::mutex> lock(st->lockMu);
  if (st->exclusiveDepth == 0) {
    if (st->sharedDepth) --st->sharedDepth;
    return VI_SUCCESS;
  }
  if (--st->exclusiveDepth) return VI_SUCCESS;
  return st->link.Unlock(Session(vi)->timeout);
}

ViStatus GetAttribute(kxvisaSession vi, ViAttr attr, void *value) {
  kxvisaPassportSession *s = Session(vi);
  State *st = StateOf(vi);
  auto text = [&](const std::string &t) {
    snprintf(static_cast<char *>(value), 256, "%s", t.c_str());
    return VI_SUCCESS;
  };
  switch (attr) {
    // The device's time-outs are whole milliseconds: VI_TMO_IMMEDIATE
    // is its shortest, 1 ms.
    case VI_ATTR_TMO_VALUE:
      *static_cast<ViUInt32 *>(value) = s->timeout == VI_TMO_IMMEDIATE ? 1 : s->timeout;
      return VI_SUCCESS;
    case VI_ATTR_TCPIP_ADDR: return text(st->link.address().text);
    case VI_ATTR_TCPIP_HOSTNAME: return text(s->rsrc.parts[0]);
    case VI_ATTR_TCPIP_DEVICE_NAME: return text(DeviceOf(&s->rsrc));
    case VI_ATTR_TCPIP_IS_HISLIP: *static_cast<ViBoolean *>(value) = VI_FALSE; return VI_SUCCESS;
    default: return KXVISA_ERROR_NSUP_ATTR;
  }
}

ViStatus SetAttribute(kxvisaSession, ViAttr attr, ViAttrState) {
  switch (attr) {
    case VI_ATTR_TCPIP_ADDR:
    case VI_ATTR_TCPIP_HOSTNAME:
    case VI_ATTR_TCPIP_DEVICE_NAME:
    case VI_ATTR_TCPIP_IS_HISLIP:
      return VI_ERROR_ATTR_READONLY;
    default:
      return KXVISA_ERROR_NSUP_ATTR;
  }
}

template <class F>
kxvisaOperProc Proc(F f) {
  return reinterpret_cast<kxvisaOperProc>(f);
}

kxvisaPassport MakePassport() {
  kxvisaPassport p{};
  p.version = KXVISA_PASSPORT_VERSION;
  p.name = "TCPIP INSTR (VXI-11)";
  p.serves = Serves;
  p.identify = Identify;
  p.open = Open;
  p.close = Close;
  p.cancel = Cancel;
  p.abort = Abort;
  p.eventTypes = kEventTypes;
  p.eventTypeCount = 1;
  p.enableEvent = EnableEvent;
  if (visaRegisterTable("KX-VISA TCPIP INSTR VXI-11", 0x00500800u, 0, &p.table) != VI_SUCCESS) return p;
  const std::pair<const char *, kxvisaOperProc> ops[] = {
      {"viRead", Proc(static_cast<kxvisaReadProc>(Read))},
      {"viWrite", Proc(static_cast<kxvisaWriteProc>(Write))},
      {"viClear", Proc(static_cast<kxvisaPassportClearProc>(Clear))},
      {"viAssertTrigger", Proc(static_cast<kxvisaPassportTriggerProc>(AssertTrigger))},
      {"viReadSTB", Proc(static_cast<kxvisaPassportReadSTBProc>(ReadSTB))},
      {"viGpibControlREN", Proc(static_cast<kxvisaPassportControlRenProc>(ControlRen))},
      {"viLock", Proc(static_cast<kxvisaPassportLockProc>(Lock))},
      {"viUnlock", Proc(static_cast<kxvisaPassportUnlockProc>(Unlock))},
      {"viGetAttribute", Proc(static_cast<kxvisaPassportGetAttrProc>(GetAttribute))},
      {"viSetAttribute", Proc(static_cast<kxvisaPassportSetAttrProc>(SetAttribute))},
  };
  for (const auto &[name, proc] : ops) {
    // A slot that holds another function (a table of an earlier load of
    // this library at another address) is never replaced: decline then.
    if (visaRegisterOper(p.table, name, proc) != VI_SUCCESS) {
      p.table = nullptr;
      return p;
    }
  }
  return p;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const kxvisaPassport *kxvisaPassportEntry(ViUInt32 coreVersion) {
  if (coreVersion != KXVISA_PASSPORT_VERSION) return nullptr;
  static const kxvisaPassport passport = MakePassport();
  return passport.table ? &passport : nullptr;
}
