// SPDX-License-Identifier: MIT
// A passport for tests of service requests through the core: it serves
// TCPIP SOCKET names with the host "kx-srq-test" and connects nowhere. A
// write of "SRQ" requests service: the passport raises VI_EVENT_SERVICE_REQ
// for the session, and the next viReadSTB gives 0x40 (then 0). Writing
// "ENABLED?" makes the next read answer how often the passport was told to
// start and to stop its service requests ("<on> <off>\n").
#include <atomic>
#include <cstdio>
#include <cstring>

#include "framework.h"
#include "visa.h"

namespace {

using namespace kxvisa::passport;

struct State {
  std::atomic<int> on{0}, off{0};
  std::atomic<bool> stbPending{false};
  char reply[32] = {};
};

ViBoolean Serves(const kxvisaRsrcDesc *r) {
  return strcmp(r->rsrcClass, "SOCKET") == 0 && strcmp(r->parts[0], "kx-srq-test") == 0 ? VI_TRUE : VI_FALSE;
}

ViStatus Identify(const kxvisaRsrcDesc *r, ViUInt32, kxvisaRsrcIdentity *id) {
  *id = kxvisaRsrcIdentity{VI_INTF_TCPIP, 0x5351, 0, ViUInt32(strtoul(r->parts[1], nullptr, 10))};
  return VI_SUCCESS;
}

ViStatus Open(kxvisaPassportSession *s, ViUInt32) {
  s->data = new State;
  return VI_SUCCESS;
}

ViStatus EnableEvent(kxvisaPassportSession *s, ViEventType type, ViBoolean on) {
  if (type != VI_EVENT_SERVICE_REQ) return VI_ERROR_INV_EVENT;
  ++(on ? static_cast<State *>(s->data)->on : static_cast<State *>(s->data)->off);
  return VI_SUCCESS;
}

ViStatus Write(kxvisaSession vi, const ViByte *buf, ViUInt32 count, ViUInt32 *ret) {
  State *st = StateOf<State>(vi);
  *ret = count;
  if (count >= 3 && memcmp(buf, "SRQ", 3) == 0) {
    st->stbPending = true;
    // Not enabled: the request is only in the status byte.
    Raise(&SessionOf(vi)->io, VI_EVENT_SERVICE_REQ);
  } else if (count >= 8 && memcmp(buf, "ENABLED?", 8) == 0) {
    snprintf(st->reply, sizeof st->reply, "%d %d\n", st->on.load(), st->off.load());
  }
  return VI_SUCCESS;
}

ViStatus Read(kxvisaSession vi, ViByte *buf, ViUInt32 count, ViUInt32 *ret) {
  State *st = StateOf<State>(vi);
  size_t n = strlen(st->reply);
  if (n > count) n = count;
  memcpy(buf, st->reply, n);
  st->reply[0] = 0;
  *ret = ViUInt32(n);
  return n ? VI_SUCCESS_TERM_CHAR : VI_ERROR_TMO;
}

ViStatus ReadSTB(kxvisaSession vi, ViUInt16 *stb) {
  *stb = StateOf<State>(vi)->stbPending.exchange(false) ? 0x40 : 0;
  return VI_SUCCESS;
}

const Description kPassport = {
    .name = "TEST SRQ", .table = "KX-VISA TEST SRQ", .serves = Serves, .identify = Identify, .open = Open,
    .close = CloseState<State>, .events = {VI_EVENT_SERVICE_REQ}, .enableEvent = EnableEvent,
    .ops = {.read = Read, .write = Write, .readSTB = ReadSTB}};

}  // namespace

KXVISA_PASSPORT_EXPORT const kxvisaPassport *kxvisaPassportEntry(ViUInt32 coreVersion) {
  return Enter(coreVersion, kPassport);
}
