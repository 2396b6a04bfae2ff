// SPDX-License-Identifier: MIT
// The TCPIP SOCKET passport: raw TCP to host::port.
//
// Reads end on the termination character (when VI_ATTR_TERMCHAR_EN is
// set), on the requested count (VI_SUCCESS_MAX_CNT) or on the time-out
// (VI_ERROR_TMO, with the bytes received so far delivered and counted).
// Bytes received beyond what a read delivers stay for the next read;
// viClear discards them and whatever else has arrived. A peer that closed
// gives VI_ERROR_CONN_LOST once its last bytes are delivered.
//
// Identity of a resource: its resolved address and port, so that names
// that resolve alike ("localhost", "127.0.0.1") share one resource record
// and their locks meet.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "framework.h"
#include "kxvisa/platform.h"
#include "net.h"
#include "visa.h"

namespace {

using kxvisa::net::Address;
using namespace kxvisa::passport;

struct State {
  kxvisa::net::Socket socket{true};  // viTerminate aborts a read
  Address address;
  uint16_t port = 0;
  std::mutex readMu;  // guards the input buffer
  std::vector<char> input;
  size_t head = 0;  // first unread byte of input
  bool peerClosed = false;
  std::atomic<bool> abortPending{false};
  std::mutex writeMu;
};

ViBoolean Serves(const kxvisaRsrcDesc *r) {
  return r->intfType == VI_INTF_TCPIP && strcmp(r->rsrcClass, "SOCKET") == 0 ? VI_TRUE : VI_FALSE;
}

uint16_t PortOf(const kxvisaRsrcDesc *r) { return uint16_t(strtoul(r->parts[1], nullptr, 10)); }

ViStatus Identify(const kxvisaRsrcDesc *r, ViUInt32 timeout, kxvisaRsrcIdentity *id) {
  unsigned long port = strtoul(r->parts[1], nullptr, 10);
  if (port == 0 || port > 0xFFFF) return VI_ERROR_INV_RSRC_NAME;
  return kxvisa::net::IdentifyHost(r->parts[0], timeout, 'S', uint32_t(port), id);
}

ViStatus Open(kxvisaPassportSession *s, ViUInt32 timeout) {
  return OpenState<State>(s, [&](State &st) {
    st.port = PortOf(&s->rsrc);
    ViUInt32 start = visaGetTickCount();
    ViStatus status = kxvisa::net::Resolve(s->rsrc.parts[0], timeout, &st.address);
    return status == VI_SUCCESS ? st.socket.Connect(st.address, st.port, Remaining(timeout, start)) : status;
  });
}

void Cancel(kxvisaPassportSession *s) { StateOf<State>(s)->socket.Shutdown(); }

// viTerminate: the read in progress ends with VI_ERROR_ABORT, what it got
// so far delivered. An abort that no read met is forgotten when the next
// read starts.
void Abort(kxvisaPassportSession *s) {
  State *st = StateOf<State>(s);
  st->abortPending.store(true);
  st->socket.Abort();
}

// How a read ends: the session's termination settings and time-out, read
// once at its start.
struct ReadEnd {
  bool termCharEn;
  ViUInt8 termChar;
  ViUInt32 timeout;
};

// Where in the unread input a read may stop: after the termination
// character when enabled, or after count bytes; npos when neither yet.
size_t StopAt(const ReadEnd &end, const State *st, ViUInt32 count, bool *termChar) {
  size_t avail = st->input.size() - st->head;
  size_t limit = avail < count ? avail : count;
  *termChar = false;
  if (end.termCharEn && limit) {
    const void *hit = memchr(st->input.data() + st->head, end.termChar, limit);
    if (hit) {
      *termChar = true;
      return size_t(static_cast<const char *>(hit) - (st->input.data() + st->head)) + 1;
    }
  }
  return avail >= count ? count : std::string::npos;
}

ViStatus Deliver(State *st, ViByte *buf, size_t n, ViUInt32 *retCount) {
  if (n) memcpy(buf, st->input.data() + st->head, n);
  st->head += n;
  if (st->head == st->input.size()) {
    st->input.clear();
    st->head = 0;
  }
  *retCount = ViUInt32(n);
  return VI_SUCCESS;
}

ViStatus ReadWith(kxvisaSession vi, const ReadEnd &end, ViByte *buf, ViUInt32 count, ViUInt32 *retCount) {
  State *st = StateOf<State>(vi);
  *retCount = 0;
  std::lock_guard<std::mutex> lock(st->readMu);
  if (st->abortPending.exchange(false)) st->socket.ClearAbort();
  ViUInt32 start = visaGetTickCount();
  for (;;) {
    bool termChar = false;
    size_t stop = StopAt(end, st, count, &termChar);
    if (stop != std::string::npos) {
      Deliver(st, buf, stop, retCount);
      return termChar ? VI_SUCCESS_TERM_CHAR : VI_SUCCESS_MAX_CNT;
    }
    size_t avail = st->input.size() - st->head;
    if (st->peerClosed) {
      if (avail == 0) return VI_ERROR_CONN_LOST;
      Deliver(st, buf, avail, retCount);
      return VI_SUCCESS;
    }
    ViUInt32 timeout = end.timeout;
    if (timeout != VI_TMO_INFINITE) {
      ViUInt32 used = visaGetTickCount() - start;
      timeout = used >= timeout ? 0 : timeout - used;
    }
    char chunk[65536];
    size_t got = 0;
    ViStatus status = st->socket.Receive(chunk, sizeof chunk, timeout, &got);
    if (status == VI_ERROR_CONN_LOST) {
      st->peerClosed = true;
      continue;
    }
    if (status != VI_SUCCESS) {
      // The bytes received so far go to the caller with the error.
      size_t n = avail < count ? avail : count;
      Deliver(st, buf, n, retCount);
      return status;
    }
    st->input.insert(st->input.end(), chunk, chunk + got);
  }
}

ViUInt32 Timeout(const kxvisaPassportSession *s) { return NetworkTimeout(s); }

ViStatus Read(kxvisaSession vi, ViByte *buf, ViUInt32 count, ViUInt32 *retCount) {
  const kxvisaPassportSession *s = SessionOf(vi);
  return ReadWith(vi, ReadEnd{s->termCharEn != VI_FALSE, s->termChar, Timeout(s)}, buf, count, retCount);
}

ViStatus Write(kxvisaSession vi, const ViByte *buf, ViUInt32 count, ViUInt32 *retCount) {
  kxvisaPassportSession *s = SessionOf(vi);
  State *st = StateOf<State>(vi);
  std::lock_guard<std::mutex> lock(st->writeMu);
  size_t sent = 0;
  ViStatus status = st->socket.SendAll(buf, count, Timeout(s), &sent);
  *retCount = ViUInt32(sent);
  return status;
}

// A raw socket has no signals of its own: the status byte is always read
// with the 488.2 query, which instruments on raw sockets answer; a trigger
// is sent as "*TRG" only with VI_ATTR_IO_PROT set to VI_PROT_4882_STRS, as
// it is a command the device's data stream would otherwise not carry.
ViStatus SendCommand(kxvisaSession vi, const char *command) {
  ViUInt32 n = 0;
  return Write(vi, reinterpret_cast<const ViByte *>(command), ViUInt32(strlen(command)), &n);
}

// A raw socket has no device clear: the input received is discarded and,
// with the 488.2 protocol, the device is sent "*CLS". A reply the device
// sends after this is read as any other.
ViStatus Clear(kxvisaSession vi) {
  State *st = StateOf<State>(vi);
  {
    std::lock_guard<std::mutex> lock(st->readMu);
    st->input.clear();
    st->head = 0;
    st->socket.DiscardInput();
  }
  return SessionOf(vi)->ioProt == VI_PROT_4882_STRS ? SendCommand(vi, "*CLS\n") : VI_SUCCESS;
}

ViStatus AssertTrigger(kxvisaSession vi, ViUInt16 protocol) {
  if (SessionOf(vi)->ioProt != VI_PROT_4882_STRS) return VI_ERROR_NSUP_OPER;
  if (protocol != VI_TRIG_PROT_DEFAULT) return VI_ERROR_INV_PROT;
  return SendCommand(vi, "*TRG\n");
}

ViStatus ReadSTB(kxvisaSession vi, ViUInt16 *stb) {
  kxvisaPassportSession *s = SessionOf(vi);
  ViStatus status = SendCommand(vi, "*STB?\n");
  if (status < 0) return status;
  ViByte line[64];
  ViUInt32 n = 0;
  status = ReadWith(vi, ReadEnd{true, '\n', Timeout(s)}, line, sizeof line - 1, &n);
  if (status < 0) return status;
  line[n] = 0;
  // A reply that is not a number in range is not a status byte.
  char *end = nullptr;
  unsigned long value = strtoul(reinterpret_cast<char *>(line), &end, 10);
  if (end == reinterpret_cast<char *>(line) || value > 0xFF) return VI_ERROR_IO;
  *stb = ViUInt16(value);
  return VI_SUCCESS;
}

ViStatus GetAttribute(kxvisaSession vi, ViAttr attr, void *value) {
  kxvisaPassportSession *s = SessionOf(vi);
  State *st = StateOf<State>(vi);
  switch (attr) {
    case VI_ATTR_TCPIP_ADDR: return PutText(value, st->address.text);
    case VI_ATTR_TCPIP_HOSTNAME: return PutText(value, s->rsrc.parts[0]);
    case VI_ATTR_TCPIP_PORT: return Put<ViUInt16>(value, st->port);
    case VI_ATTR_TCPIP_NODELAY:
    case VI_ATTR_TCPIP_KEEPALIVE: return kxvisa::net::GetTcpOption(st->socket, attr, value);
    case VI_ATTR_TMO_VALUE: return Put<ViUInt32>(value, Timeout(s));
    default: return KXVISA_ERROR_NSUP_ATTR;
  }
}

ViStatus SetAttribute(kxvisaSession vi, ViAttr attr, ViAttrState value) {
  switch (attr) {
    case VI_ATTR_TCPIP_NODELAY:
    case VI_ATTR_TCPIP_KEEPALIVE: return kxvisa::net::SetTcpOption({&StateOf<State>(vi)->socket}, attr, value);
    default:
      return ReadOnlyOrUnknown(attr, {VI_ATTR_TCPIP_ADDR, VI_ATTR_TCPIP_HOSTNAME, VI_ATTR_TCPIP_PORT});
  }
}

const Description kPassport = {
    .name = "TCPIP SOCKET", .table = "KX-VISA TCPIP SOCKET", .serves = Serves, .identify = Identify, .open = Open,
    .close = CloseState<State>, .cancel = Cancel, .abort = Abort,
    .ops = {.read = Read, .write = Write, .getAttribute = GetAttribute, .setAttribute = SetAttribute, .clear = Clear,
            .readSTB = ReadSTB, .assertTrigger = AssertTrigger}};

}  // namespace

KXVISA_PASSPORT_EXPORT const kxvisaPassport *kxvisaPassportEntry(ViUInt32 coreVersion) {
  return Enter(coreVersion, kPassport);
}
