// SPDX-License-Identifier: MIT
#include "client.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstring>

#include "visa.h"

namespace kxvisa::hislip {

namespace {

// Speaks the HiSLIP protocol to an instrument over two sockets: a synchronous one for data and
// triggers, and an asynchronous one for requests such as locks and status queries. Open must come
// first; it ties the two together with the session id from the first handshake. Messages leave
// through Send and arrive through Next, which gathers bytes in the channel's buffer until a whole
// message is there. writeMu_ orders outgoing messages and their ids, readMu_ guards the response
// being read, and asyncMu_ keeps asynchronous exchanges apart. After a framing error Broken shuts
// both sockets, and later calls fail with VI_ERROR_CONN_LOST.
constexpr uint32_t kInfinite = 0xFFFFFFFFu;
constexpr uint16_t kVendorId = 0x4B58;  // "KX"
// The smallest maximum message size either side may state; below it a
// server could not even send an error text.
constexpr uint64_t kSmallestMax = 256;

// The monotonic clock keeps a running time-out unaffected when the system's time of day is
// changed.
uint64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// One time budget shared by the steps of an operation: each step asks left() and gets what the
// earlier ones did not use. Of 2000 ms, 500 are left after 1500; after 2500 the result is 0 rather
// than a wrapped, huge number.
class Deadline {
 public:
  explicit Deadline(uint32_t timeout) : timeout_(timeout), start_(NowMs()) {}
  uint32_t left() const {
    if (timeout_ == kInfinite) return kInfinite;
    uint64_t used = NowMs() - start_;
    return used >= timeout_ ? 0 : uint32_t(timeout_ - used);
  }

 private:
  uint32_t timeout_;
  uint64_t start_;
};

// Adds two time-outs. A finite sum stops one short of kInfinite, so 0xFFFFFFF0 + 0x20 gives
// 0xFFFFFFFE and is not mistaken for waiting for ever.
uint32_t Sum(uint32_t a, uint32_t b) {
  if (a == kInfinite || b == kInfinite) return kInfinite;
  uint64_t s = uint64_t(a) + b;
  return s >= kInfinite ? kInfinite - 1 : uint32_t(s);
}

bool IsAnswer(uint8_t type) {
  switch (Type(type)) {
    case Type::kAsyncLockResponse:
    case Type::kAsyncRemoteLocalResponse:
    case Type::kAsyncMaximumMessageSizeResponse:
    case Type::kAsyncInitializeResponse:
    case Type::kAsyncStatusResponse:
    case Type::kAsyncDeviceClearAcknowledge:
    case Type::kAsyncLockInfoResponse:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Both sockets go down together because neither channel is of use without the other. It hands back
// why, so a caller can return the result directly.
ViStatus Client::Broken(ViStatus why) {
  broken_ = true;
  sync_.socket.Shutdown();
  async_.socket.Shutdown();
  return why;
}

ViStatus Client::Send(Channel &ch, Type type, uint8_t control, uint32_t parameter, std::string_view payload,
                      uint32_t timeout) {
  if (broken_) return VI_ERROR_CONN_LOST;
  uint8_t header[kHeaderSize];
  EncodeHeader(Header{uint8_t(type), control, parameter, payload.size()}, header);
  size_t sent = 0;
  ViStatus status = ch.socket.SendAll(header, sizeof header, payload.data(), payload.size(), timeout, &sent);
  if (status == VI_ERROR_CONN_LOST) return Broken(status);
  // Half a message would leave the channel out of step for good.
  if (status != VI_SUCCESS && sent != 0) return Broken(VI_ERROR_CONN_LOST);
  return status;
}

// Decodes before receiving, since one receive may bring several messages. On a time-out the bytes
// of an unfinished message stay in ch.in and the next call carries on from there. The caller must
// keep other readers off the channel. After a FatalError h and payload are filled although the
// call fails, which Open uses.
ViStatus Client::Next(Channel &ch, uint64_t bound, uint32_t timeout, Header *h, std::string *payload) {
  Deadline deadline(timeout);
  for (;;) {
    if (broken_) return VI_ERROR_CONN_LOST;
    std::string_view body;
    size_t used = 0;
    DecodeStatus status = Decode(ch.in, bound, h, &body, &used);
    if (status == DecodeStatus::kOk) {
      // body points into ch.in, so it must be copied before the erase.
      payload->assign(body);
      ch.in.erase(0, used);
      if (h->type == uint8_t(Type::kFatalError)) return Broken(VI_ERROR_IO);
      return VI_SUCCESS;
    }
    if (status != DecodeStatus::kNeedMore) return Broken(VI_ERROR_IO);
    char chunk[65536];
    size_t got = 0;
    ViStatus r = ch.socket.Receive(chunk, sizeof chunk, deadline.left(), &got);
    if (r == VI_ERROR_CONN_LOST) return Broken(r);
    if (r != VI_SUCCESS) return r;
    ch.in.append(chunk, got);
  }
}

ViStatus Client::Open(const net::Address &address, uint16_t port, const std::string &subAddress, uint32_t timeout) {
  Deadline deadline(timeout);
  ViStatus status = sync_.socket.Connect(address, port, deadline.left());
  if (status != VI_SUCCESS) return status;
  Header h;
  std::string payload;
  // The parameter holds the version in its upper half and the vendor in its lower: version 0x0100
  // would give 0x01004B58.
  if ((status = Send(sync_, Type::kInitialize, 0, (uint32_t(kProtocolVersion) << 16) | kVendorId, subAddress,
                     deadline.left())) != VI_SUCCESS ||
      (status = Next(sync_, kControlPayloadMax, deadline.left(), &h, &payload)) != VI_SUCCESS)
    // A FatalError here is the server refusing the sub-address.
    return h.type == uint8_t(Type::kFatalError) && status == VI_ERROR_IO ? VI_ERROR_RSRC_NFOUND : status;
  if (h.type != uint8_t(Type::kInitializeResponse)) return Broken(VI_ERROR_IO);
  // The answer is split the same way: 0x01000007 means version 0x0100 and session id 7.
  serverVersion_ = uint16_t(h.parameter >> 16);
  sessionId_ = uint16_t(h.parameter & 0xFFFF);
  overlapped_ = (h.control & kOverlapMode) != 0;

  if ((status = async_.socket.Connect(address, port, deadline.left())) != VI_SUCCESS) return status;
  // The session id tells the server which synchronous connection this one belongs to, so the
  // second handshake cannot start before the first is answered.
  if ((status = Send(async_, Type::kAsyncInitialize, 0, sessionId_, {}, deadline.left())) != VI_SUCCESS ||
      (status = Next(async_, kControlPayloadMax, deadline.left(), &h, &payload)) != VI_SUCCESS)
    return status;
  if (h.type != uint8_t(Type::kAsyncInitializeResponse)) return Broken(VI_ERROR_IO);
  serverVendor_ = uint16_t(h.parameter & 0xFFFF);
  return SetMaxMessage(maxMessage_, deadline.left());
}

// Decides whether a message may be passed over while waiting for an answer; false leaves it to the
// caller. Its callers hold asyncMu_, so srqSink_ runs under that lock and must not call a method
// that takes it, such as StatusQuery.
bool Client::Unsolicited(const Header &h) {
  if (h.type == uint8_t(Type::kAsyncServiceRequest)) {
    if (srqSink_) srqSink_(h.control);
    return true;
  }
  // Say a status query timed out and asyncOwed_ is 1. The next request then meets the old answer
  // first, drops it here, brings the count to 0 and goes on waiting for its own.
  if (IsAnswer(h.type) && asyncOwed_) {
    --asyncOwed_;  // the late answer of a request given up on
    return true;
  }
  // AsyncInterrupted and vendor messages need nothing here.
  return h.type != uint8_t(Type::kError) && !IsAnswer(h.type);
}

// Sends one request and waits for its answer; the caller must hold asyncMu_, or two threads could
// take each other's answers.
ViStatus Client::Exchange(Type request, uint8_t control, uint32_t parameter, std::string_view payload, Type answer,
                          uint32_t timeout, Header *h, std::string *reply) {
  Deadline deadline(timeout);
  ViStatus status = Send(async_, request, control, parameter, payload, deadline.left());
  if (status != VI_SUCCESS) return status;
  std::string body;
  for (;;) {
    status = Next(async_, kControlPayloadMax, deadline.left(), h, &body);
    // The request is already out, so its answer may still come and has to be skipped later. A
    // failed Send returns earlier and owes nothing.
    if (status == VI_ERROR_TMO) ++asyncOwed_;
    if (status != VI_SUCCESS) return status;
    if (h->type == uint8_t(Type::kError)) return VI_ERROR_IO;  // the server did not take the request
    if (Unsolicited(*h)) continue;
    // An answer of another kind with none owed means requests and answers no longer match up.
    if (h->type != uint8_t(answer)) return Broken(VI_ERROR_IO);
    if (reply) *reply = std::move(body);
    return VI_SUCCESS;
  }
}

ViStatus Client::AsyncRequest(Type request, uint8_t control, uint32_t parameter, std::string_view payload,
                              Type answer, uint32_t timeout, Header *h, std::string *reply) {
  // The time-out starts inside Exchange, so waiting for this mutex is not counted against it.
  std::lock_guard<std::mutex> lock(asyncMu_);
  return Exchange(request, control, parameter, payload, answer, timeout, h, reply);
}

ViStatus Client::SetMaxMessage(uint64_t size, uint32_t timeout) {
  if (size < kSmallestMax) return VI_ERROR_NSUP_ATTR_STATE;
  Header h;
  std::string reply;
  ViStatus status = AsyncRequest(Type::kAsyncMaximumMessageSize, 0, 0, EncodeU64(size),
                                 Type::kAsyncMaximumMessageSizeResponse, timeout, &h, &reply);
  if (status != VI_SUCCESS) return status;
  uint64_t server = 0;
  if (!DecodeU64(reply, &server)) return Broken(VI_ERROR_IO);
  maxMessage_ = size;
  // The lower limit also keeps the chunk size in Write above zero: a server stating 0 counts as
  // 256, and the loop there still advances.
  serverMaxMessage_ = std::max(server, kSmallestMax);
  return VI_SUCCESS;
}

ViStatus Client::Write(const void *data, size_t n, bool end, uint32_t timeout, size_t *sent) {
  *sent = 0;
  std::lock_guard<std::mutex> lock(writeMu_);
  Deadline deadline(timeout);
  const char *p = static_cast<const char *>(data);
  // Payloads are capped at 64 MiB even if the server takes more. With a server limit of 1000, 2500
  // bytes go as 1000, 1000 and 500, and only the last can be DataEnd.
  size_t chunk = size_t(std::min<uint64_t>(serverMaxMessage_, uint64_t(1) << 26));
  size_t done = 0;
  // The body runs at least once, so a write of no bytes still sends one message and can carry the
  // end.
  do {
    size_t len = std::min(chunk, n - done);
    bool last = done + len == n;
    uint32_t id = nextId_;
    // exchange(false) reads and clears the flag in one step, so a delivered response is reported
    // on one message and not on those after it.
    ViStatus status = Send(sync_, last && end ? Type::kDataEnd : Type::kData,
                           rmtDelivered_.exchange(false) ? kRmtDelivered : 0, id, std::string_view(p + done, len),
                           deadline.left());
    if (status != VI_SUCCESS) return status;
    // Ids move on only after a complete send; a message of which nothing went out leaves its id
    // for the next attempt.
    lastSentId_ = id;
    nextId_ = NextMessageId(id);
    done += len;
    *sent = done;
  } while (done < n);
  return VI_SUCCESS;
}

ViStatus Client::Read(void *buf, size_t count, const ReadEnd &end, size_t *got) {
  *got = 0;
  std::lock_guard<std::mutex> lock(readMu_);
  Deadline deadline(end.timeout);
  auto *out = static_cast<uint8_t *>(buf);
  size_t done = 0;
  for (;;) {
    size_t avail = pending_.size() - pendingAt_;
    if (avail) {
      // For example, "ab\ncd" pending with '\n' as termination character and room for 10 gives n =
      // 3; "cd" stays for the next Read.
      size_t n = std::min(avail, count - done);
      bool term = false;
      if (end.termCharEn && n) {
        const void *hit = memchr(pending_.data() + pendingAt_, end.termChar, n);
        if (hit) {
          n = size_t(static_cast<const char *>(hit) - (pending_.data() + pendingAt_)) + 1;
          term = true;
        }
      }
      if (n) memcpy(out + done, pending_.data() + pendingAt_, n);
      done += n;
      pendingAt_ += n;
      *got = done;
      // Worked out before the reset below, which clears pendingEnd_.
      bool endOfResponse = pendingEnd_ && pendingAt_ == pending_.size();
      if (pendingAt_ == pending_.size()) {
        pending_.clear();
        pendingAt_ = 0;
        pendingEnd_ = false;
      }
      // The response was delivered whole: the next message says so.
      if (endOfResponse) rmtDelivered_ = true;
      // The order ranks the reasons for stopping: termination character, then end of response,
      // then full buffer. If none applies, the loop fetches the next message.
      if (term) return VI_SUCCESS_TERM_CHAR;
      if (endOfResponse) return VI_SUCCESS;
      if (done == count) return VI_SUCCESS_MAX_CNT;
    } else if (done == count) {
      return VI_SUCCESS_MAX_CNT;
    }
    // pending_ is empty here: the next message's payload goes straight in,
    // into the capacity it kept.
    Header h;
    // If this times out, *got still tells how many bytes earlier messages put into buf.
    ViStatus status = Next(sync_, maxMessage_, deadline.left(), &h, &pending_);
    if (status != VI_SUCCESS) {
      pending_.clear();
      return status;
    }
    switch (Type(h.type)) {
      case Type::kData:
      case Type::kDataEnd:
        pendingAt_ = 0;
        pendingEnd_ = h.type == uint8_t(Type::kDataEnd);
        if (pendingEnd_ && pending_.empty()) {
          rmtDelivered_ = true;
          return VI_SUCCESS;  // an empty response
        }
        // Nothing is copied yet; the next round of the loop serves the payload from pending_.
        break;
      case Type::kInterrupted:
        pending_.clear();  // the server dropped the rest of that response
        pendingAt_ = 0;
        pendingEnd_ = false;
        break;
      case Type::kError:
        pending_.clear();
        return VI_ERROR_IO;
      default:
        pending_.clear();  // a late DeviceClearAcknowledge or a vendor message
        break;
    }
  }
}

// A trigger takes an id from the same sequence as data, hence writeMu_ and the same rule of
// advancing only after success.
ViStatus Client::Trigger(uint32_t timeout) {
  std::lock_guard<std::mutex> lock(writeMu_);
  uint32_t id = nextId_;
  ViStatus status = Send(sync_, Type::kTrigger, rmtDelivered_.exchange(false) ? kRmtDelivered : 0, id, {}, timeout);
  if (status != VI_SUCCESS) return status;
  lastSentId_ = id;
  nextId_ = NextMessageId(id);
  return VI_SUCCESS;
}

ViStatus Client::StatusQuery(uint32_t timeout, uint8_t *stb) {
  // The delivered flag is only read here, not cleared: the next data or trigger message still has
  // to carry it.
  Header h;
  ViStatus status = AsyncRequest(Type::kAsyncStatusQuery, rmtDelivered_ ? kRmtDelivered : 0, lastSentId_,
                                 {}, Type::kAsyncStatusResponse, timeout, &h);
  if (status == VI_SUCCESS) *stb = h.control;
  return status;
}

// Clears in two phases: first agreed on the asynchronous channel, then completed on the
// synchronous one. Holding both mutexes throughout keeps Write and Read out until ids and buffers
// are reset, and means a call already running finishes first. Code that needs several of these
// mutexes must keep the order write, read, async.
ViStatus Client::DeviceClear(uint32_t timeout) {
  std::lock_guard<std::mutex> w(writeMu_);
  std::lock_guard<std::mutex> r(readMu_);
  Deadline deadline(timeout);
  Header h;
  ViStatus status;
  {
    // Released before the synchronous phase, so other asynchronous requests need not wait for it.
    std::lock_guard<std::mutex> a(asyncMu_);
    status = Exchange(Type::kAsyncDeviceClear, 0, 0, {}, Type::kAsyncDeviceClearAcknowledge, deadline.left(), &h);
  }
  if (status != VI_SUCCESS) return status;
  // Synchronized mode: control code 0.
  if ((status = Send(sync_, Type::kDeviceClearComplete, 0, 0, {}, deadline.left())) != VI_SUCCESS) return status;
  // What the server sent before it saw the clear is dropped with it.
  std::string payload;
  // Old data messages may still precede the acknowledgement; they are read and discarded, within
  // what is left of the time-out.
  do {
    if ((status = Next(sync_, maxMessage_, deadline.left(), &h, &payload)) != VI_SUCCESS) return status;
  } while (h.type != uint8_t(Type::kDeviceClearAcknowledge));
  overlapped_ = (h.control & kOverlapMode) != 0;
  pending_.clear();
  pendingAt_ = 0;
  pendingEnd_ = false;
  rmtDelivered_ = false;
  nextId_ = kFirstMessageId;
  // HiSLIP ids advance by two, so this is the one before the first: nothing has been sent since
  // the clear.
  lastSentId_ = kFirstMessageId - 2;
  return VI_SUCCESS;
}

ViStatus Client::Lock(const std::string &text, uint32_t lockTimeout, uint32_t ioTimeout) {
  if (text.size() > kControlPayloadMax) return VI_ERROR_INV_ACCESS_KEY;
  Header h;
  // The server waits up to lockTimeout before it answers.
  ViStatus status = AsyncRequest(Type::kAsyncLock, kLockRequest, lockTimeout == kInfinite ? kInfinite - 1 : lockTimeout,
                                 text, Type::kAsyncLockResponse, Sum(lockTimeout, ioTimeout), &h);
  if (status != VI_SUCCESS) return status;
  switch (h.control) {
    case kLockSuccess: return VI_SUCCESS;
    case kLockFailure: return VI_ERROR_TMO;
    default: return VI_ERROR_RSRC_LOCKED;
  }
}

ViStatus Client::Unlock(uint32_t timeout) {
  Header h;
  // lastSentId_ tells the server which message the release comes after.
  ViStatus status = AsyncRequest(Type::kAsyncLock, kLockRelease, lastSentId_, {}, Type::kAsyncLockResponse,
                                 timeout, &h);
  if (status != VI_SUCCESS) return status;
  return h.control == kLockSuccess || h.control == kLockSharedReleased ? VI_SUCCESS : VI_ERROR_SESN_NLOCKED;
}

ViStatus Client::LockInfo(uint32_t timeout, bool *exclusive, uint32_t *holders) {
  Header h;
  ViStatus status = AsyncRequest(Type::kAsyncLockInfo, 0, 0, {}, Type::kAsyncLockInfoResponse, timeout, &h);
  if (status != VI_SUCCESS) return status;
  *exclusive = h.control != 0;
  *holders = h.parameter;
  return VI_SUCCESS;
}

ViStatus Client::RemoteLocal(uint8_t mode, uint32_t timeout) {
  Header h;
  return AsyncRequest(Type::kAsyncRemoteLocalControl, mode, lastSentId_, {}, Type::kAsyncRemoteLocalResponse,
                      timeout, &h);
}

// Takes what has already arrived and hands service requests to srqSink_ without waiting. If
// another thread's exchange has read the message first, this finds nothing and still succeeds.
ViStatus Client::PollServiceRequests() {
  std::lock_guard<std::mutex> lock(asyncMu_);
  for (;;) {
    Header h;
    std::string payload;
    ViStatus status = Next(async_, kControlPayloadMax, 0, &h, &payload);
    if (status == VI_ERROR_TMO) return VI_SUCCESS;  // nothing more there
    if (status != VI_SUCCESS) return status;
    Unsolicited(h);
  }
}

// Only watches the socket: it reads nothing and takes no mutex, so requests can go on meanwhile.
// False means a time-out, a poll error or activity on wake alone.
bool Client::WaitAsync(int wake, uint32_t timeout) {
  pollfd fds[2] = {{async_.socket.fd(), POLLIN, 0}, {wake, POLLIN, 0}};
  // poll takes a signed int, and a large time-out such as 3000000000 would turn negative and wait
  // for ever; the cap is 2^30 ms.
  int ms = timeout == kInfinite ? -1 : int(std::min<uint32_t>(timeout, 1u << 30));
  if (poll(fds, 2, ms) <= 0) return false;
  // Hang-up and error bits count too, so a lost connection also gives true and shows up in the
  // read that follows.
  return fds[0].revents != 0;
}

// Takes no mutex, so it does not wait for a Read or exchange that is holding one.
void Client::Shutdown() {
  sync_.socket.Shutdown();
  async_.socket.Shutdown();
}

}  // namespace kxvisa::hislip
