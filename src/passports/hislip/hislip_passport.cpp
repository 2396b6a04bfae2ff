// SPDX-License-Identifier: MIT
// The HiSLIP passport: TCPIP[n]::host::hislipN[,port]::INSTR.
//
// A session is one HiSLIP client (client.h): its synchronous channel
// carries viWrite (Data, and DataEnd when VI_ATTR_SEND_END_EN is set),
// viRead (to the END of a response, the termination character or the
// count) and viAssertTrigger; the asynchronous one carries viReadSTB
// (AsyncStatusQuery), viClear (AsyncDeviceClear, then DeviceClearComplete),
// viGpibControlREN (AsyncRemoteLocalControl), the device's lock and the
// instrument's service requests (AsyncServiceRequest, raised as
// VI_EVENT_SERVICE_REQ on a thread of the session's while that event is
// enabled). viLock
// takes the device's lock too, once the core's lock is granted: exclusive,
// or shared with the access key as the lock string, so that clients on
// other machines are kept out as well; nested locks take it once.
//
// Identity of a resource: the resolved address, the port and the
// sub-address number, so that "localhost" and "127.0.0.1" meet.
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "../tcpip_socket/net.h"
#include "client.h"
#include "kxvisa/events.h"
#include "kxvisa/passport.h"
#include "kxvisa/platform.h"
#include "kxvisa/registry.h"
#include "visa.h"

namespace {

using kxvisa::hislip::Client;
using kxvisa::net::Address;

struct State {
  Client client;
  Address address;
  uint16_t port = 0;
  std::string subAddress;
  // The device lock as this session holds it (lockMu).
  std::mutex lockMu;
  unsigned exclusiveDepth = 0, sharedDepth = 0;
  // Service requests received and not yet taken (srqMu).
  std::mutex srqMu;
  unsigned srqCount = 0;
  uint8_t srqStatus = 0;
  // While VI_EVENT_SERVICE_REQ is enabled: a thread that waits on the
  // asynchronous channel and raises the event for every request, outside
  // the client's locks (handlers run on it and may call the passport).
  // wake is written by the sink (a request read by another thread) and
  // to stop the thread. watcherMu guards starting and stopping it.
  std::mutex watcherMu;
  std::thread watcher;
  std::atomic<bool> watching{false};
  // A handler on the watcher closed the session: the watcher frees the
  // state once the handler has returned.
  bool closedByHandler = false;
  int wake = -1;
  ~State() {
    if (wake >= 0) close(wake);
  }
};

kxvisaPassportSession *Session(kxvisaSession vi) { return reinterpret_cast<kxvisaPassportSession *>(vi); }
State *StateOf(kxvisaSession vi) { return static_cast<State *>(Session(vi)->data); }

// "hislipN" or "hislipN,port", case ignored.
bool ParseDevice(const char *device, std::string *sub, unsigned *number, uint16_t *port) {
  if (strncasecmp(device, "hislip", 6) != 0) return false;
  const char *p = device + 6;
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  unsigned long n = 0;
  while (isdigit(static_cast<unsigned char>(*p))) {
    n = n * 10 + unsigned(*p++ - '0');
    if (n > 0xFFFF) return false;
  }
  unsigned long portNumber = kxvisa::hislip::kDefaultPort;
  if (*p == ',') {
    char *end = nullptr;
    if (!isdigit(static_cast<unsigned char>(p[1]))) return false;
    portNumber = strtoul(p + 1, &end, 10);
    if (*end || portNumber == 0 || portNumber > 0xFFFF) return false;
  } else if (*p) {
    return false;
  }
  if (sub) sub->assign(device, size_t(p - device));
  if (number) *number = unsigned(n);
  if (port) *port = uint16_t(portNumber);
  return true;
}

ViBoolean Serves(const kxvisaRsrcDesc *r) {
  return r->intfType == VI_INTF_TCPIP && strcmp(r->rsrcClass, "INSTR") == 0 && strncasecmp(r->parts[1], "hislip", 6) == 0
             ? VI_TRUE
             : VI_FALSE;
}

ViStatus Identify(const kxvisaRsrcDesc *r, ViUInt32 timeout, kxvisaRsrcIdentity *id) {
  unsigned number = 0;
  uint16_t port = 0;
  if (!ParseDevice(r->parts[1], nullptr, &number, &port)) return VI_ERROR_INV_RSRC_NAME;
  Address a;
  ViStatus status = kxvisa::net::Resolve(r->parts[0], timeout, &a);
  if (status != VI_SUCCESS) return status;
  uint32_t word = 0;
  if (!a.v6) {
    memcpy(&word, a.bytes, 4);
  } else {
    word = 2166136261u;  // FNV-1a of the IPv6 address
    for (uint8_t b : a.bytes) word = (word ^ b) * 16777619u;
  }
  id->a = VI_INTF_TCPIP;
  id->b = a.v6 ? 0x4836 : 0x4834;  // "H6" / "H4": HiSLIP over IPv6 / IPv4
  id->c = word;
  id->d = (uint32_t(port) << 16) | number;
  return VI_SUCCESS;
}

ViStatus Open(kxvisaPassportSession *s, ViUInt32 timeout) {
  auto *st = new State;
  ParseDevice(s->rsrc.parts[1], &st->subAddress, nullptr, &st->port);
  st->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  st->client.SetServiceRequestSink([st](uint8_t stb) {
    {
      std::lock_guard<std::mutex> lock(st->srqMu);
      ++st->srqCount;
      st->srqStatus = stb;
    }
    uint64_t one = 1;
    if (st->watching) (void)!write(st->wake, &one, sizeof one);
  });
  ViUInt32 start = visaGetTickCount();
  ViStatus status = kxvisa::net::Resolve(s->rsrc.parts[0], timeout, &st->address);
  if (status == VI_SUCCESS) {
    ViUInt32 used = visaGetTickCount() - start;
    ViUInt32 left = timeout == VI_TMO_INFINITE ? timeout : used >= timeout ? 0 : timeout - used;
    status = st->client.Open(st->address, st->port, st->subAddress, left);
  }
  if (status != VI_SUCCESS) {
    delete st;
    return status;
  }
  s->data = st;
  return VI_SUCCESS;
}

// Takes the service requests counted so far.
unsigned TakeRequests(State *st) {
  std::lock_guard<std::mutex> lock(st->srqMu);
  unsigned n = st->srqCount;
  st->srqCount = 0;
  return n;
}

void Watch(kxvisaPassportSession *s) {
  State *st = static_cast<State *>(s->data);
  while (st->watching) {
    if (st->client.WaitAsync(st->wake, 1000)) {
      // Lost or broken: no more requests will come.
      if (st->client.PollServiceRequests() != VI_SUCCESS) break;
    }
    uint64_t drained;
    while (read(st->wake, &drained, sizeof drained) > 0) {
    }
    for (unsigned n = TakeRequests(st); n && st->watching; --n) {
      kxvisaEventNode *q = nullptr, *h = nullptr;
      if (visaCreateEvent(s->io.handle, VI_EVENT_SERVICE_REQ, &q, &h) == VI_SUCCESS)
        visaRaiseEvent(&s->io, q, h);
      if (st->closedByHandler) {
        delete st;  // s is gone too
        return;
      }
    }
  }
}

// Stops the watcher; true when called on the watcher itself (by a handler
// that closes its session), which then ends on its own.
bool StopWatching(State *st) {
  std::lock_guard<std::mutex> lock(st->watcherMu);
  if (!st->watcher.joinable()) return false;
  st->watching = false;
  if (st->watcher.get_id() == std::this_thread::get_id()) {
    st->watcher.detach();
    return true;
  }
  uint64_t one = 1;
  (void)!write(st->wake, &one, sizeof one);
  st->watcher.join();
  return false;
}

ViStatus EnableEvent(kxvisaPassportSession *s, ViEventType type, ViBoolean on) {
  State *st = static_cast<State *>(s->data);
  if (type != VI_EVENT_SERVICE_REQ) return VI_ERROR_INV_EVENT;
  if (!on) {
    StopWatching(st);
    return VI_SUCCESS;
  }
  std::lock_guard<std::mutex> lock(st->watcherMu);
  if (st->watcher.joinable()) return VI_SUCCESS;
  if (st->wake < 0) return VI_ERROR_SYSTEM_ERROR;
  // Requests from before the enable are no events, also those still unread.
  st->client.PollServiceRequests();
  TakeRequests(st);
  st->watching = true;
  st->watcher = std::thread(Watch, s);
  return VI_SUCCESS;
}

void Cancel(kxvisaPassportSession *s) {
  State *st = static_cast<State *>(s->data);
  if (StopWatching(st)) st->closedByHandler = true;
  st->client.Shutdown();
}

void Close(kxvisaPassportSession *s) {
  State *st = static_cast<State *>(s->data);
  s->data = nullptr;
  // A watcher already stopped by cancel on this thread has been detached.
  if (StopWatching(st) || (!st->watcher.joinable() && !st->watching && st->closedByHandler)) return;
  delete st;  // closing the channels ends the device lock
}

ViStatus Read(kxvisaSession vi, ViByte *buf, ViUInt32 count, ViUInt32 *retCount) {
  const kxvisaPassportSession *s = Session(vi);
  kxvisa::hislip::ReadEnd end{s->termCharEn != VI_FALSE, s->termChar, s->timeout};
  size_t got = 0;
  ViStatus status = StateOf(vi)->client.Read(buf, count, end, &got);
  *retCount = ViUInt32(got);
  return status;
}

ViStatus Write(kxvisaSession vi, const ViByte *buf, ViUInt32 count, ViUInt32 *retCount) {
  const kxvisaPassportSession *s = Session(vi);
  size_t sent = 0;
  ViStatus status = StateOf(vi)->client.Write(buf, count, s->sendEndEn != VI_FALSE, s->timeout, &sent);
  *retCount = ViUInt32(sent);
  return status;
}

ViStatus Clear(kxvisaSession vi) { return StateOf(vi)->client.DeviceClear(Session(vi)->timeout); }

ViStatus ReadSTB(kxvisaSession vi, ViUInt16 *stb) {
  uint8_t value = 0;
  ViStatus status = StateOf(vi)->client.StatusQuery(Session(vi)->timeout, &value);
  if (status == VI_SUCCESS) *stb = value;
  return status;
}

ViStatus AssertTrigger(kxvisaSession vi, ViUInt16 protocol) {
  if (protocol != VI_TRIG_PROT_DEFAULT) return VI_ERROR_INV_PROT;
  return StateOf(vi)->client.Trigger(Session(vi)->timeout);
}

ViStatus ControlRen(kxvisaSession vi, ViUInt16 mode) {
  if (mode > VI_GPIB_REN_ADDRESS_GTL) return VI_ERROR_INV_MODE;
  return StateOf(vi)->client.RemoteLocal(uint8_t(mode), Session(vi)->timeout);
}

// Called by the core once its own lock is granted; an error makes the core
// undo that.
ViStatus Lock(kxvisaSession vi, ViUInt32 type, ViUInt32 timeout, ViConstString, ViChar *accessKey) {
  State *st = StateOf(vi);
  std::lock_guard<std::mutex> lock(st->lockMu);
  bool exclusive = type == VI_EXCLUSIVE_LOCK;
  unsigned &depth = exclusive ? st->exclusiveDepth : st->sharedDepth;
  if (depth == 0) {
    std::string text = exclusive || !accessKey ? std::string() : std::string(accessKey);
    if (!exclusive && text.empty()) return VI_ERROR_INV_ACCESS_KEY;
    ViStatus status = st->client.Lock(text, timeout, Session(vi)->timeout);
    if (status != VI_SUCCESS) return status;
  }
  ++depth;
  return VI_SUCCESS;
}

// Called by the core once it has released one level of its lock: the
// exclusive one first, as the core does.
ViStatus Unlock(kxvisaSession vi) {
  State *st = StateOf(vi);
  std::lock_guard<std::mutex> lock(st->lockMu);
  unsigned &depth = st->exclusiveDepth ? st->exclusiveDepth : st->sharedDepth;
  if (depth == 0) return VI_SUCCESS;
  if (--depth) return VI_SUCCESS;
  return st->client.Unlock(Session(vi)->timeout);
}

ViStatus GetAttribute(kxvisaSession vi, ViAttr attr, void *value) {
  kxvisaPassportSession *s = Session(vi);
  State *st = StateOf(vi);
  auto str = [&](const std::string &text) {
    snprintf(static_cast<char *>(value), 256, "%s", text.c_str());
    return VI_SUCCESS;
  };
  auto boolean = [&](bool b) {
    *static_cast<ViBoolean *>(value) = b ? VI_TRUE : VI_FALSE;
    return VI_SUCCESS;
  };
  switch (attr) {
    case VI_ATTR_TCPIP_ADDR: return str(st->address.text);
    case VI_ATTR_TCPIP_HOSTNAME: return str(s->rsrc.parts[0]);
    case VI_ATTR_TCPIP_DEVICE_NAME: return str(s->rsrc.parts[1]);
    case VI_ATTR_TCPIP_PORT: *static_cast<ViUInt16 *>(value) = st->port; return VI_SUCCESS;
    case VI_ATTR_TCPIP_IS_HISLIP: return boolean(true);
    case VI_ATTR_TCPIP_HISLIP_OVERLAP_EN: return boolean(st->client.overlapped());
    case VI_ATTR_TCPIP_HISLIP_VERSION: *static_cast<ViVersion *>(value) = ViVersion(st->client.serverVersion()) << 16; return VI_SUCCESS;
    case VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB:
      *static_cast<ViUInt32 *>(value) = ViUInt32(st->client.maxMessage() / 1024);
      return VI_SUCCESS;
    case VI_ATTR_TCPIP_NODELAY: return boolean(st->client.syncSocket().noDelay());
    case VI_ATTR_TCPIP_KEEPALIVE: return boolean(st->client.syncSocket().keepAlive());
    default: return KXVISA_ERROR_NSUP_ATTR;
  }
}

ViStatus SetAttribute(kxvisaSession vi, ViAttr attr, ViAttrState value) {
  State *st = StateOf(vi);
  ViAttrState b = value & 0xFFFF;
  switch (attr) {
    case VI_ATTR_TCPIP_NODELAY:
    case VI_ATTR_TCPIP_KEEPALIVE: {
      if (b != VI_TRUE && b != VI_FALSE) return VI_ERROR_NSUP_ATTR_STATE;
      bool nodelay = attr == VI_ATTR_TCPIP_NODELAY;
      ViStatus status = VI_SUCCESS;
      for (kxvisa::net::Socket *sock : {&st->client.syncSocket(), &st->client.asyncSocket()}) {
        ViStatus one = nodelay ? sock->SetNoDelay(b) : sock->SetKeepAlive(b);
        if (one != VI_SUCCESS) status = one;
      }
      return status;
    }
    case VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB: {
      ViUInt32 kb = ViUInt32(value);
      if (kb == 0 || kb > (1u << 20)) return VI_ERROR_NSUP_ATTR_STATE;  // up to 1 GiB
      return st->client.SetMaxMessage(uint64_t(kb) * 1024, Session(vi)->timeout);
    }
    case VI_ATTR_TCPIP_HISLIP_OVERLAP_EN:
      // Only the synchronized mode is spoken.
      return b == VI_FALSE ? VI_SUCCESS : VI_ERROR_NSUP_ATTR_STATE;
    case VI_ATTR_TCPIP_ADDR:
    case VI_ATTR_TCPIP_HOSTNAME:
    case VI_ATTR_TCPIP_DEVICE_NAME:
    case VI_ATTR_TCPIP_PORT:
    case VI_ATTR_TCPIP_IS_HISLIP:
    case VI_ATTR_TCPIP_HISLIP_VERSION:
      return VI_ERROR_ATTR_READONLY;
    default:
      return KXVISA_ERROR_NSUP_ATTR;
  }
}

template <class F>
kxvisaOperProc Proc(F f) {
  return reinterpret_cast<kxvisaOperProc>(f);
}

const ViEventType kEventTypes[] = {VI_EVENT_SERVICE_REQ};

kxvisaPassport g_passport = {KXVISA_PASSPORT_VERSION, "TCPIP HiSLIP", nullptr, Serves, Identify, Open, Close,
                             nullptr, Cancel, nullptr, kEventTypes, 1, EnableEvent};

}  // namespace

extern "C" __attribute__((visibility("default"))) const kxvisaPassport *kxvisaPassportEntry(ViUInt32 coreVersion) {
  if (coreVersion != KXVISA_PASSPORT_VERSION) return nullptr;
  kxvisaVectorTable *table = nullptr;
  if (visaRegisterTable("KX-VISA TCPIP HISLIP", 0x00500800u, 0, &table) != VI_SUCCESS) return nullptr;
  visaRegisterOper(table, "viRead", Proc(Read));
  visaRegisterOper(table, "viWrite", Proc(Write));
  visaRegisterOper(table, "viClear", Proc(Clear));
  visaRegisterOper(table, "viAssertTrigger", Proc(AssertTrigger));
  visaRegisterOper(table, "viReadSTB", Proc(ReadSTB));
  visaRegisterOper(table, "viGpibControlREN", Proc(ControlRen));
  visaRegisterOper(table, "viLock", Proc(Lock));
  visaRegisterOper(table, "viUnlock", Proc(Unlock));
  visaRegisterOper(table, "viGetAttribute", Proc(GetAttribute));
  visaRegisterOper(table, "viSetAttribute", Proc(SetAttribute));
  g_passport.table = table;
  return &g_passport;
}
