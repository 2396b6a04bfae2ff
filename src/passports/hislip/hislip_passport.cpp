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
#include "framework.h"
#include "kxvisa/platform.h"
#include "visa.h"

namespace {

using kxvisa::hislip::Client;
using kxvisa::net::Address;
using namespace kxvisa::passport;

struct State {
  Client client;
  Address address;
  uint16_t port = 0;
  std::string subAddress;
  // The device lock as this session holds it.
  LockLevels locks;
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
  return kxvisa::net::IdentifyHost(r->parts[0], timeout, 'H', (uint32_t(port) << 16) | number, id);
}

ViStatus Open(kxvisaPassportSession *s, ViUInt32 timeout) {
  return OpenState<State>(s, [&](State &st) {
    ParseDevice(s->rsrc.parts[1], &st.subAddress, nullptr, &st.port);
    st.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    st.client.SetServiceRequestSink([st = &st](uint8_t stb) {
      {
        std::lock_guard<std::mutex> lock(st->srqMu);
        ++st->srqCount;
        st->srqStatus = stb;
      }
      uint64_t one = 1;
      if (st->watching) (void)!write(st->wake, &one, sizeof one);
    });
    ViUInt32 start = visaGetTickCount();
    ViStatus status = kxvisa::net::Resolve(s->rsrc.parts[0], timeout, &st.address);
    return status == VI_SUCCESS ? st.client.Open(st.address, st.port, st.subAddress, Remaining(timeout, start))
                                : status;
  });
}

// Takes the service requests counted so far.
unsigned TakeRequests(State *st) {
  std::lock_guard<std::mutex> lock(st->srqMu);
  unsigned n = st->srqCount;
  st->srqCount = 0;
  return n;
}

void Watch(kxvisaPassportSession *s) {
  State *st = StateOf<State>(s);
  while (st->watching) {
    if (st->client.WaitAsync(st->wake, 1000)) {
      // Lost or broken: no more requests will come.
      if (st->client.PollServiceRequests() != VI_SUCCESS) break;
    }
    uint64_t drained;
    while (read(st->wake, &drained, sizeof drained) > 0) {
    }
    for (unsigned n = TakeRequests(st); n && st->watching; --n) {
      Raise(&s->io, VI_EVENT_SERVICE_REQ);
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
  State *st = StateOf<State>(s);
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
  State *st = StateOf<State>(s);
  if (StopWatching(st)) st->closedByHandler = true;
  st->client.Shutdown();
}

void Close(kxvisaPassportSession *s) {
  State *st = StateOf<State>(s);
  s->data = nullptr;
  // A watcher already stopped by cancel on this thread has been detached.
  if (StopWatching(st) || (!st->watcher.joinable() && !st->watching && st->closedByHandler)) return;
  delete st;  // closing the channels ends the device lock
}

ViStatus Read(kxvisaSession vi, ViByte *buf, ViUInt32 count, ViUInt32 *retCount) {
  const kxvisaPassportSession *s = SessionOf(vi);
  kxvisa::hislip::ReadEnd end{s->termCharEn != VI_FALSE, s->termChar, s->timeout};
  size_t got = 0;
  ViStatus status = StateOf<State>(vi)->client.Read(buf, count, end, &got);
  *retCount = ViUInt32(got);
  return status;
}

ViStatus Write(kxvisaSession vi, const ViByte *buf, ViUInt32 count, ViUInt32 *retCount) {
  const kxvisaPassportSession *s = SessionOf(vi);
  size_t sent = 0;
  ViStatus status = StateOf<State>(vi)->client.Write(buf, count, s->sendEndEn != VI_FALSE, s->timeout, &sent);
  *retCount = ViUInt32(sent);
  return status;
}

ViStatus Clear(kxvisaSession vi) { return StateOf<State>(vi)->client.DeviceClear(SessionOf(vi)->timeout); }

ViStatus ReadSTB(kxvisaSession vi, ViUInt16 *stb) {
  uint8_t value = 0;
  ViStatus status = StateOf<State>(vi)->client.StatusQuery(SessionOf(vi)->timeout, &value);
  if (status == VI_SUCCESS) *stb = value;
  return status;
}

ViStatus AssertTrigger(kxvisaSession vi, ViUInt16 protocol) {
  if (protocol != VI_TRIG_PROT_DEFAULT) return VI_ERROR_INV_PROT;
  return StateOf<State>(vi)->client.Trigger(SessionOf(vi)->timeout);
}

ViStatus ControlRen(kxvisaSession vi, ViUInt16 mode) {
  if (mode > VI_GPIB_REN_ADDRESS_GTL) return VI_ERROR_INV_MODE;
  return StateOf<State>(vi)->client.RemoteLocal(uint8_t(mode), SessionOf(vi)->timeout);
}

// Called by the core once its own lock is granted; an error makes the core
// undo that.
ViStatus Lock(kxvisaSession vi, ViUInt32 type, ViUInt32 timeout, ViConstString, ViChar *accessKey) {
  State *st = StateOf<State>(vi);
  return st->locks.Lock(type == VI_EXCLUSIVE_LOCK, [&](bool exclusive) {
    std::string text = exclusive || !accessKey ? std::string() : std::string(accessKey);
    if (!exclusive && text.empty()) return VI_ERROR_INV_ACCESS_KEY;
    return st->client.Lock(text, timeout, SessionOf(vi)->timeout);
  });
}

// Called by the core once it has released one level of its lock: the
// exclusive one first, as the core does.
ViStatus Unlock(kxvisaSession vi) {
  State *st = StateOf<State>(vi);
  return st->locks.Unlock([&](bool) { return st->client.Unlock(SessionOf(vi)->timeout); });
}

ViStatus GetAttribute(kxvisaSession vi, ViAttr attr, void *value) {
  kxvisaPassportSession *s = SessionOf(vi);
  State *st = StateOf<State>(vi);
  switch (attr) {
    case VI_ATTR_TCPIP_ADDR: return PutText(value, st->address.text);
    case VI_ATTR_TCPIP_HOSTNAME: return PutText(value, s->rsrc.parts[0]);
    case VI_ATTR_TCPIP_DEVICE_NAME: return PutText(value, s->rsrc.parts[1]);
    case VI_ATTR_TCPIP_PORT: return Put<ViUInt16>(value, st->port);
    case VI_ATTR_TCPIP_IS_HISLIP: return PutBoolean(value, true);
    case VI_ATTR_TCPIP_HISLIP_OVERLAP_EN: return PutBoolean(value, st->client.overlapped());
    case VI_ATTR_TCPIP_HISLIP_VERSION: return Put<ViVersion>(value, ViVersion(st->client.serverVersion()) << 16);
    case VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB: return Put<ViUInt32>(value, ViUInt32(st->client.maxMessage() / 1024));
    case VI_ATTR_TCPIP_NODELAY:
    case VI_ATTR_TCPIP_KEEPALIVE: return kxvisa::net::GetTcpOption(st->client.syncSocket(), attr, value);
    default: return KXVISA_ERROR_NSUP_ATTR;
  }
}

ViStatus SetAttribute(kxvisaSession vi, ViAttr attr, ViAttrState value) {
  State *st = StateOf<State>(vi);
  ViAttrState b = value & 0xFFFF;
  switch (attr) {
    case VI_ATTR_TCPIP_NODELAY:
    case VI_ATTR_TCPIP_KEEPALIVE:
      return kxvisa::net::SetTcpOption({&st->client.syncSocket(), &st->client.asyncSocket()}, attr, value);
    case VI_ATTR_TCPIP_HISLIP_MAX_MESSAGE_KB: {
      ViUInt32 kb = ViUInt32(value);
      if (kb == 0 || kb > (1u << 20)) return VI_ERROR_NSUP_ATTR_STATE;  // up to 1 GiB
      return st->client.SetMaxMessage(uint64_t(kb) * 1024, SessionOf(vi)->timeout);
    }
    case VI_ATTR_TCPIP_HISLIP_OVERLAP_EN:
      // Only the synchronized mode is spoken.
      return b == VI_FALSE ? VI_SUCCESS : VI_ERROR_NSUP_ATTR_STATE;
    default:
      return ReadOnlyOrUnknown(attr, {VI_ATTR_TCPIP_ADDR, VI_ATTR_TCPIP_HOSTNAME, VI_ATTR_TCPIP_DEVICE_NAME,
                                      VI_ATTR_TCPIP_PORT, VI_ATTR_TCPIP_IS_HISLIP, VI_ATTR_TCPIP_HISLIP_VERSION});
  }
}

const Description kPassport = {
    .name = "TCPIP HiSLIP", .table = "KX-VISA TCPIP HISLIP", .serves = Serves, .identify = Identify, .open = Open,
    .close = Close, .cancel = Cancel, .events = {VI_EVENT_SERVICE_REQ}, .enableEvent = EnableEvent,
    .ops = {.read = Read, .write = Write, .getAttribute = GetAttribute, .setAttribute = SetAttribute, .clear = Clear,
            .readSTB = ReadSTB, .assertTrigger = AssertTrigger, .gpibControlREN = ControlRen, .lock = Lock,
            .unlock = Unlock}};

}  // namespace

KXVISA_PASSPORT_EXPORT const kxvisaPassport *kxvisaPassportEntry(ViUInt32 coreVersion) {
  return Enter(coreVersion, kPassport);
}
