// SPDX-License-Identifier: MIT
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

#include "framework.h"
#include "kxvisa/config.h"
#include "link.h"
#include "visa.h"

namespace {

using kxvisa::vxi11::Link;
using namespace kxvisa::passport;

struct State {
  Link link;
  LockLevels locks;  // the device lock is held while an exclusive level is
  std::atomic<bool> srqEvents{false};  // VI_EVENT_SERVICE_REQ enabled and not closing
};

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
  std::string device = Lower(DeviceOf(r).c_str());
  uint32_t h = 2166136261u;  // FNV-1a of the device name
  for (unsigned char c : device) h = (h ^ c) * 16777619u;
  return kxvisa::net::IdentifyHost(r->parts[0], timeout, 'V', h, id);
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
  return OpenState<State>(s, [&](State &st) { return st.link.Open(WhereOf(&s->rsrc), timeout); });
}

void Cancel(kxvisaPassportSession *s) {
  auto *st = StateOf<State>(s);
  st->srqEvents = false;  // no event is raised for a closing session
  st->link.Cancel();
}

// viTerminate: the device aborts the call in progress.
void Abort(kxvisaPassportSession *s) { StateOf<State>(s)->link.Abort(); }

ViStatus EnableEvent(kxvisaPassportSession *s, ViEventType type, ViBoolean on) {
  auto *st = StateOf<State>(s);
  if (type != VI_EVENT_SERVICE_REQ) return VI_ERROR_INV_EVENT;
  if (!on) {
    st->srqEvents = false;
    ViStatus status = st->link.DisableSrq(s->timeout);
    return status == VI_ERROR_CONN_LOST ? VI_SUCCESS : status;  // nothing to stop
  }
  st->srqEvents = true;
  ViStatus status = st->link.EnableSrq(
      [s, st] {
        if (st->srqEvents) Raise(&s->io, VI_EVENT_SERVICE_REQ);
      },
      s->timeout);
  if (status < 0) st->srqEvents = false;
  return status;
}

ViStatus Read(kxvisaSession vi, ViByte *buf, ViUInt32 count, ViUInt32 *retCount) {
  const kxvisaPassportSession *s = SessionOf(vi);
  return StateOf<State>(vi)->link.Read(buf, count, s->termCharEn ? int(s->termChar) : -1, s->timeout, retCount);
}

ViStatus Write(kxvisaSession vi, const ViByte *buf, ViUInt32 count, ViUInt32 *retCount) {
  const kxvisaPassportSession *s = SessionOf(vi);
  return StateOf<State>(vi)->link.Write(buf, count, s->sendEndEn != VI_FALSE, s->timeout, retCount);
}

ViStatus Clear(kxvisaSession vi) { return StateOf<State>(vi)->link.Clear(SessionOf(vi)->timeout); }

ViStatus AssertTrigger(kxvisaSession vi, ViUInt16 protocol) {
  if (protocol != VI_TRIG_PROT_DEFAULT) return VI_ERROR_INV_PROT;
  return StateOf<State>(vi)->link.Trigger(SessionOf(vi)->timeout);
}

ViStatus ReadSTB(kxvisaSession vi, ViUInt16 *stb) {
  return StateOf<State>(vi)->link.ReadStb(SessionOf(vi)->timeout, stb);
}

// A device link has no REN line of its own: every mode that asserts REN
// puts the device in remote (device_remote; the device is addressed by
// every call of the link, and device_remote disables its local controls,
// which is as far as the protocol goes towards a lockout), every mode
// that deasserts REN or sends go-to-local puts it in local (device_local).
ViStatus ControlRen(kxvisaSession vi, ViUInt16 mode) {
  Link &link = StateOf<State>(vi)->link;
  ViUInt32 timeout = SessionOf(vi)->timeout;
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
  State *st = StateOf<State>(vi);
  return st->locks.Lock(type == VI_EXCLUSIVE_LOCK,
                        [&](bool exclusive) { return exclusive ? st->link.Lock(timeout) : VI_SUCCESS; });
}

// Called by the core after each level it released, the exclusive ones
// first: the device lock goes with the last exclusive level.
ViStatus Unlock(kxvisaSession vi) {
  State *st = StateOf<State>(vi);
  return st->locks.Unlock(
      [&](bool exclusive) { return exclusive ? st->link.Unlock(SessionOf(vi)->timeout) : VI_SUCCESS; });
}

ViStatus GetAttribute(kxvisaSession vi, ViAttr attr, void *value) {
  kxvisaPassportSession *s = SessionOf(vi);
  State *st = StateOf<State>(vi);
  switch (attr) {
    // The device's time-outs are whole milliseconds: VI_TMO_IMMEDIATE
    // is its shortest, 1 ms.
    case VI_ATTR_TMO_VALUE: return Put<ViUInt32>(value, NetworkTimeout(s));
    case VI_ATTR_TCPIP_ADDR: return PutText(value, st->link.address().text);
    case VI_ATTR_TCPIP_HOSTNAME: return PutText(value, s->rsrc.parts[0]);
    case VI_ATTR_TCPIP_DEVICE_NAME: return PutText(value, DeviceOf(&s->rsrc));
    case VI_ATTR_TCPIP_IS_HISLIP: return PutBoolean(value, false);
    default: return KXVISA_ERROR_NSUP_ATTR;
  }
}

ViStatus SetAttribute(kxvisaSession, ViAttr attr, ViAttrState) {
  return ReadOnlyOrUnknown(
      attr, {VI_ATTR_TCPIP_ADDR, VI_ATTR_TCPIP_HOSTNAME, VI_ATTR_TCPIP_DEVICE_NAME, VI_ATTR_TCPIP_IS_HISLIP});
}

const Description kPassport = {
    .name = "TCPIP INSTR (VXI-11)", .table = "KX-VISA TCPIP INSTR VXI-11", .serves = Serves, .identify = Identify,
    .open = Open, .close = CloseState<State>, .cancel = Cancel, .abort = Abort, .events = {VI_EVENT_SERVICE_REQ},
    .enableEvent = EnableEvent,
    .ops = {.read = Read, .write = Write, .getAttribute = GetAttribute, .setAttribute = SetAttribute, .clear = Clear,
            .readSTB = ReadSTB, .assertTrigger = AssertTrigger, .gpibControlREN = ControlRen, .lock = Lock,
            .unlock = Unlock}};

}  // namespace

KXVISA_PASSPORT_EXPORT const kxvisaPassport *kxvisaPassportEntry(ViUInt32 coreVersion) {
  return Enter(coreVersion, kPassport);
}
