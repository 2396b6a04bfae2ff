// SPDX-License-Identifier: MIT
#include "vxi11_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <list>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "rpc.h"
#include "vxi11_proto.h"

namespace instsim {

namespace rpc = kxvisa::rpc;
namespace v = kxvisa::vxi11;

namespace {

// The largest device_write data we take, announced as maxRecvSize.
constexpr uint32_t kMaxRecv = 1u << 20;
// Room for the call header and the other arguments around a full device_write: 1,048,576 bytes of
// data plus 1,024 make 1,049,600.
constexpr size_t kMaxRecord = kMaxRecv + 1024;

// Returns -1 with errno set and leaves the reaction to the caller, which turns it into its own
// message. Port 0 asks for a free port, and *bound receives the actual one; it is written only on
// success.
int Listen(int port, int *bound) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 || listen(fd, 16) < 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) < 0) {
    // close may change errno, so the value that explains the failure is kept across it.
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  *bound = ntohs(addr.sin_port);
  return fd;
}

// A loopback connection for an interrupt channel, within a second.
int ConnectLoopback(uint32_t host, uint16_t port) {
  if ((host >> 24) != 127) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(host);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    // A non-blocking connect normally returns EINPROGRESS. POLLOUT then says only that the attempt
    // is over, well or badly, so SO_ERROR has to be read for the result. The server's thread waits
    // here, and serves its other connections again once this returns.
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (errno != EINPROGRESS || poll(&p, 1, 1000) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
        err != 0) {
      close(fd);
      return -1;
    }
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Set per link by a SIM:FAULT message and acted on in device_read. Dropping and the bad length
// spoil one reply and are then cleared; the silent mode stops the whole connection from answering.
enum class Fault { kNone, kDrop, kBadLength, kSilent };

}  // namespace

// No mutex guards this state. The descriptors and devices are set up before Start; from then on
// the thread in Run works on it, until Stop has joined that thread. Connections point to devices,
// and links point to both, so a link must go before its connection does.
struct Vxi11Server::Impl {
  struct Device {
    Instrument *instrument;
    int core_fd = -1, abort_fd = -1;
    int core_port = 0, abort_port = 0;
    int32_t lock_holder = 0;  // the link holding the device lock, 0: none
  };
  enum class Kind { kCore, kAbort, kPortmap };
  struct Conn {
    int fd = -1;
    Kind kind = Kind::kCore;
    Device *device = nullptr;  // null for the portmapper
    rpc::RecordReader reader{kMaxRecord};
    std::string in;   // received, not yet given to the reader
    std::string out;  // to send
    std::string parked;  // a call waiting for data, a lock or its time-out
    // Set when a call is first tried and kept over its retries, so the I/O and lock time-outs both
    // count from the arrival of the call and not from the latest attempt.
    Clock::time_point parked_since;
    bool silent = false;       // never replies again
    bool close_after = false;  // closes once out is sent
    bool dead = false;
    int intr_fd = -1;
  };
  struct Link {
    Device *device;
    Conn *conn;
    std::unique_ptr<Session> session;
    std::deque<std::string> output;  // replies due, one message each
    // Belongs to the front message only, so it must return to 0 whenever that message is removed
    // or the queue is cleared; otherwise the next reply would lose its first bytes.
    size_t head = 0;                 // bytes of output.front() already read
    bool srq_enabled = false;
    std::string srq_handle;
    Fault fault = Fault::kNone;
    bool aborted = false;
  };

  // Lists, here and for conns, because links, connections and the service request listeners keep
  // plain pointers to elements. A vector would move them as it grows.
  std::list<Device> devices;
  int portmap_fd = -1;
  std::list<Conn> conns;
  std::map<int32_t, Link> links;
  // Starts at 1 because 0 in lock_holder means that nobody holds the lock. Numbers only count up,
  // so a stale one does not come to mean a newer link.
  int32_t next_lid = 1;
  uint32_t next_xid = 1;
  // A pipe: Stop writes to the second end, and Run polls the first one to learn that it must
  // return.
  int wake[2] = {-1, -1};
  std::thread thread;

  void Run();
  void Pump(Clock::time_point now);
  void Accept(int fd, Kind kind, Device *device);
  void Receive(Conn &c);
  void Process(Conn &c, Clock::time_point now);
  // Handles one call record; false when it must wait (parked).
  bool Dispatch(Conn &c, const std::string &record, bool first, Clock::time_point now);
  bool Core(Conn &c, rpc::Call &call, bool first, Clock::time_point now);
  void Abort(Conn &c, rpc::Call &call);
  void Portmap(Conn &c, rpc::Call &call);
  void Reply(Conn &c, uint32_t xid, const std::string &results);
  void Drop(Conn &c);
  void SendSrq(Device &d);
};

namespace {

// Whether a wait that started at `since` with a time-out in ms is over.
bool Expired(Clock::time_point since, uint32_t timeout, Clock::time_point now) {
  // With >= a time-out of 0 is over on the first try, when since equals now, so such a call fails
  // at once instead of being parked.
  return now - since >= Millis(timeout);
}

std::string Upper(std::string_view s) {
  std::string out(s);
  // Message bytes can be above 0x7F, which is negative where char is signed, and toupper is
  // undefined for negative values other than EOF; hence the step through unsigned char.
  for (char &ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// A device name this server answers to: instN, gpibN,M and the like.
bool KnownDevice(std::string_view name) {
  // Compares prefixes only and ignores case: "inst0" and "gpib0,5" pass, "com1" does not. The name
  // does not choose the instrument; the port the client connected to does.
  std::string n = Upper(name);
  return n.rfind("INST", 0) == 0 || n.rfind("GPIB", 0) == 0 || n.rfind("HPIB", 0) == 0;
}

}  // namespace

// Only appends to the connection's buffer. Run sends it after Process returns, so several replies
// may leave together.
void Vxi11Server::Impl::Reply(Conn &c, uint32_t xid, const std::string &results) {
  c.out += rpc::Frame(rpc::EncodeReply(xid, rpc::kSuccess, results));
}

// Removes what the connection owned but leaves its descriptor and list entry to Run, since the
// callers still hold a reference to it. Calling it twice does no harm: the second time there are
// no links and no interrupt channel left.
void Vxi11Server::Impl::Drop(Conn &c) {
  c.dead = true;
  for (auto it = links.begin(); it != links.end();) {
    if (it->second.conn == &c) {
      // The lock has to be freed along with its link. The link number is not given out again, so
      // nobody could unlock the device afterwards.
      if (it->second.device->lock_holder == it->first) it->second.device->lock_holder = 0;
      it = links.erase(it);
    } else {
      ++it;
    }
  }
  if (c.intr_fd >= 0) close(c.intr_fd);
  c.intr_fd = -1;
}

void Vxi11Server::Impl::SendSrq(Device &d) {
  // Goes to each link of this device that enabled requests and whose connection has an interrupt
  // channel. The handle is the one the client supplied with that link, which lets it tell its
  // links apart on a shared channel.
  for (auto &[lid, link] : links) {
    if (link.device != &d || !link.srq_enabled || link.conn->intr_fd < 0) continue;
    rpc::XdrWriter args;
    args.Opaque(link.srq_handle);
    std::string msg = rpc::Frame(rpc::EncodeCall(next_xid++, v::kIntrProgram, v::kVersion, v::kDeviceIntrSrq,
                                                 args.bytes()));
    // One-way: nobody waits for a reply. A client too slow to take it
    // loses the request, as an instrument's would.
    ssize_t n = send(link.conn->intr_fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)n;
  }
}

// Returns false when the call must wait. Process then keeps the record and runs this again from
// the start with first false, decoding the arguments anew. A path that returns false must
// therefore not have queued a reply, taken a lock or consumed output.
bool Vxi11Server::Impl::Core(Conn &c, rpc::Call &call, bool first, Clock::time_point now) {
  rpc::XdrReader &r = call.args;
  rpc::XdrWriter w;
  Device &d = *c.device;
  // A reply with the error and the procedure's other results empty.
  auto error_only = [&](int32_t error) {
    // Also used with kNoError by the procedures whose only result is the error. The extra fields
    // keep the reply in the shape that the client decodes for this procedure even on failure. It
    // returns true so that callers can answer and finish in one statement.
    w.I32(error);
    if (call.proc == v::kDeviceWrite) w.U32(0);  // size
    if (call.proc == v::kDeviceRead) {
      w.U32(0);  // reason
      w.Opaque({});
    }
    if (call.proc == v::kDeviceReadStb) w.U32(0);
    if (call.proc == v::kCreateLink) {
      w.I32(0);  // lid, abortPort, maxRecvSize
      w.U32(static_cast<uint32_t>(d.abort_port));
      w.U32(kMaxRecv);
    }
    Reply(c, call.xid, w.bytes());
    return true;
  };
  auto garbage = [&] {
    // Arguments that do not decode are an RPC-level error, without a VXI-11 error code, since no
    // valid call was received.
    c.out += rpc::Frame(rpc::EncodeReply(call.xid, rpc::kGarbageArgs, {}));
    return true;
  };
  // The link of a call, or null.
  auto link_of = [&](int32_t lid) -> Link * {
    // A link number that belongs to another instrument counts as invalid here, because each core
    // port serves one device.
    auto it = links.find(lid);
    return it != links.end() && it->second.device == &d ? &it->second : nullptr;
  };
  // Whether the device's lock keeps this link out: waits while the caller
  // asked to (waitlock) and the lock time-out runs.
  enum class Gate { kPass, kWait, kLocked };
  auto gate = [&](int32_t lid, uint32_t flags, uint32_t lock_timeout) {
    // If link 3 holds the lock and link 5 calls with the wait flag and a lock time-out of 2000 ms,
    // link 5 gets kWait until 2000 ms after its call came in, then kLocked. Without the flag it
    // gets kLocked at once. The holder itself passes.
    if (d.lock_holder == 0 || d.lock_holder == lid) return Gate::kPass;
    if ((flags & v::kFlagWaitLock) && !Expired(c.parked_since, lock_timeout, now)) return Gate::kWait;
    return Gate::kLocked;
  };
  if (first) c.parked_since = now;

  switch (call.proc) {
    case v::kCreateLink: {
      int32_t client;
      bool lock;
      uint32_t lock_timeout;
      std::string_view device;
      if (!r.I32(&client) || !r.Bool(&lock) || !r.U32(&lock_timeout) || !r.Opaque(&device, v::kMaxDeviceName))
        return garbage();
      int32_t error = v::kNoError;
      if (!KnownDevice(device)) {
        error = v::kDeviceNotAccessible;
      } else if (lock && d.lock_holder != 0) {
        // create_link has no flags word, so asking for the lock is itself the wish to wait for it.
        // Nothing has been created yet, so the retries use up no link numbers.
        if (!Expired(c.parked_since, lock_timeout, now)) return false;
        error = v::kDeviceLockedByAnotherLink;
      }
      if (error != v::kNoError) return error_only(error);
      int32_t lid = 0;
      {
        lid = next_lid++;
        // operator[] creates the link with an empty session pointer. It has to be filled before
        // this returns, because Pump and Run dereference the session of every link.
        Link &link = links[lid];
        link.device = &d;
        link.conn = &c;
        link.session = std::make_unique<Session>(*d.instrument);
        if (lock) d.lock_holder = lid;
      }
      w.I32(error);
      w.I32(lid);
      w.U32(static_cast<uint32_t>(d.abort_port));
      w.U32(kMaxRecv);
      Reply(c, call.xid, w.bytes());
      return true;
    }
    case v::kDeviceWrite: {
      int32_t lid;
      uint32_t io_timeout, lock_timeout, flags;
      std::string_view data;
      if (!r.I32(&lid) || !r.U32(&io_timeout) || !r.U32(&lock_timeout) || !r.U32(&flags) || !r.Opaque(&data, kMaxRecv))
        return garbage();
      Link *link = link_of(lid);
      if (!link) return error_only(v::kInvalidLinkIdentifier);
      Gate g = gate(lid, flags, lock_timeout);
      if (g == Gate::kWait) return false;
      if (g == Gate::kLocked) return error_only(v::kDeviceLockedByAnotherLink);
      // A new message while a reply is unread interrupts the query, as
      // IEEE 488.2 devices do: the rest of the reply is gone.
      if (!link->output.empty()) {
        link->output.clear();
        link->head = 0;
        d.instrument->PushError("-410,\"Query INTERRUPTED\"");
      }
      std::string message(data);
      std::string upper = Upper(message);
      // Handled here and not passed to the session, since the faults concern the transport.
      // "sim:fault drop" with a newline becomes "DROP" after upper-casing, cutting the
      // 10-character prefix and trimming the end. A word that is not one of the three modes clears
      // the fault.
      if (upper.rfind("SIM:FAULT ", 0) == 0) {
        std::string mode = upper.substr(10);
        while (!mode.empty() && std::isspace(static_cast<unsigned char>(mode.back()))) mode.pop_back();
        link->fault = mode == "DROP" ? Fault::kDrop : mode == "BADLEN" ? Fault::kBadLength
                    : mode == "SILENT" ? Fault::kSilent : Fault::kNone;
      } else {
        // END ends a message as the termination character would.
        const char term = d.instrument->settings().term_in;
        // With the terminator \n, "*IDN?" sent with END becomes "*IDN?\n", while a message that
        // already ends in \n is left alone, as a second one would add an empty message. Without
        // END nothing is added, so a long message can come in several writes.
        if ((flags & v::kFlagEnd) && (message.empty() || message.back() != term)) message += term;
        link->session->Feed(message, now);
      }
      w.I32(v::kNoError);
      // Reports the client's own byte count, not the terminator added above: 5 for "*IDN?",
      // although 6 bytes were fed.
      w.U32(static_cast<uint32_t>(data.size()));
      Reply(c, call.xid, w.bytes());
      return true;
    }
    case v::kDeviceRead: {
      int32_t lid;
      uint32_t size, io_timeout, lock_timeout, flags, term;
      if (!r.I32(&lid) || !r.U32(&size) || !r.U32(&io_timeout) || !r.U32(&lock_timeout) || !r.U32(&flags) ||
          !r.U32(&term))
        return garbage();
      // Looked up again on every retry, because the link may have been destroyed while the read
      // was parked; the read then ends with an invalid link error.
      Link *link = link_of(lid);
      if (!link) return error_only(v::kInvalidLinkIdentifier);
      // An abort that came before this read must not end it. Later tries leave the flag alone, so
      // one that arrives while the read waits is noticed.
      if (first) link->aborted = false;
      if (link->fault == Fault::kSilent) {
        // Returning true without queuing a reply ends the call, so it is not parked. From here on
        // Process handles no more records of this connection, and Receive discards what arrives.
        c.silent = true;
        return true;
      }
      Gate g = gate(lid, flags, lock_timeout);
      if (g == Gate::kWait) return false;
      if (g == Gate::kLocked) return error_only(v::kDeviceLockedByAnotherLink);
      // Comes before the look at the output, so an aborted read reports the abort even if a reply
      // turned up in the same pass. That reply stays queued for the next read.
      if (link->aborted) {
        link->aborted = false;
        return error_only(v::kAbort);
      }
      if (link->output.empty()) {
        // The read is parked until Pump queues a reply or the I/O time-out is over.
        if (!Expired(c.parked_since, io_timeout, now)) return false;
        return error_only(v::kIoTimeout);
      }
      const std::string &msg = link->output.front();
      size_t avail = msg.size() - link->head;
      // A 100-byte reply read with size 40 comes as 40, 40 and 20 bytes. The first two carry the
      // requested-count reason, the last one the end reason. For an 80-byte reply the second read
      // carries both.
      size_t n = std::min<size_t>({avail, size, kMaxRecv});
      uint32_t reason = 0;
      if (flags & v::kFlagTermCharSet) {
        size_t at = msg.find(static_cast<char>(term & 0xFF), link->head);
        if (at != std::string::npos && at - link->head < n) {
          // The cut includes the termination character: for "12,34" with ',' and size 10, it is
          // found at 2, so n becomes 3 and "12," is returned. A character beyond the requested
          // size changes nothing.
          n = at - link->head + 1;
          reason |= v::kReasonChr;
        }
      }
      // Copied out before pop_front below, which destroys the string that msg refers to.
      std::string data = msg.substr(link->head, n);
      link->head += n;
      if (link->head == msg.size()) {
        reason |= v::kReasonEnd;
        link->output.pop_front();
        link->head = 0;
      }
      if (n == size) reason |= v::kReasonReqCnt;
      w.I32(v::kNoError);
      w.U32(reason);
      // Takes the fault and clears it in one step, so one read is spoiled and the next is normal.
      // Reads that ended earlier with an error or time-out do not use it up.
      Fault fault = std::exchange(link->fault, Fault::kNone);
      if (fault == Fault::kBadLength) {
        // Only the count inside the results is false. The framing is put around the bytes that are
        // really there, so the client receives the whole record and meets the bad length while
        // decoding it.
        w.U32(0x7FFFFFF0u);  // claims far more than follows
        w.bytes() += data;
      } else {
        w.Opaque(data);
      }
      std::string framed = rpc::Frame(rpc::EncodeReply(call.xid, rpc::kSuccess, w.bytes()));
      if (fault == Fault::kDrop) {
        // Half of the framed bytes leaves the client in the middle of a record. Run closes the
        // connection after sending them, and Process takes no further call from it.
        c.out += framed.substr(0, framed.size() / 2);
        c.close_after = true;
      } else {
        c.out += framed;
      }
      return true;
    }
    case v::kDeviceReadStb:
    case v::kDeviceTrigger:
    case v::kDeviceClear:
    case v::kDeviceRemote:
    case v::kDeviceLocal: {
      int32_t lid;
      uint32_t flags, lock_timeout, io_timeout;
      if (!r.I32(&lid) || !r.U32(&flags) || !r.U32(&lock_timeout) || !r.U32(&io_timeout)) return garbage();
      Link *link = link_of(lid);
      if (!link) return error_only(v::kInvalidLinkIdentifier);
      Gate g = gate(lid, flags, lock_timeout);
      if (g == Gate::kWait) return false;
      if (g == Gate::kLocked) return error_only(v::kDeviceLockedByAnotherLink);
      w.I32(v::kNoError);
      if (call.proc == v::kDeviceReadStb) {
        uint8_t stb = d.instrument->SerialPoll();
        // The message-available bit is added here because replies wait in the link, not in the
        // instrument. Two links to one device can therefore read different status bytes.
        if (!link->output.empty()) stb |= kStbMav;
        w.U32(stb);
      } else if (call.proc == v::kDeviceTrigger) {
        d.instrument->Trigger();
      } else if (call.proc == v::kDeviceRemote) {
        d.instrument->RemoteLocal(kRenAssertAddress);
      } else if (call.proc == v::kDeviceLocal) {
        d.instrument->RemoteLocal(kRenAddressGtl);
      } else if (call.proc == v::kDeviceClear) {
        // The link's input and output go; the instrument's status stays.
        link->session = std::make_unique<Session>(*d.instrument);
        link->output.clear();
        link->head = 0;
      }
      Reply(c, call.xid, w.bytes());
      return true;
    }
    case v::kDeviceLock: {
      int32_t lid;
      uint32_t flags, lock_timeout;
      if (!r.I32(&lid) || !r.U32(&flags) || !r.U32(&lock_timeout)) return garbage();
      if (!link_of(lid)) return error_only(v::kInvalidLinkIdentifier);
      // A link that already holds the lock gets success again. Locks are not counted, so a single
      // unlock frees the device however often it was locked.
      if (d.lock_holder != 0 && d.lock_holder != lid) {
        if ((flags & v::kFlagWaitLock) && !Expired(c.parked_since, lock_timeout, now)) return false;
        return error_only(v::kDeviceLockedByAnotherLink);
      }
      d.lock_holder = lid;
      return error_only(v::kNoError);
    }
    case v::kDeviceUnlock: {
      int32_t lid;
      if (!r.I32(&lid)) return garbage();
      if (!link_of(lid)) return error_only(v::kInvalidLinkIdentifier);
      if (d.lock_holder != lid) return error_only(v::kNoLockHeldByThisLink);
      d.lock_holder = 0;
      return error_only(v::kNoError);
    }
    case v::kDeviceEnableSrq: {
      int32_t lid;
      bool enable;
      std::string_view handle;
      if (!r.I32(&lid) || !r.Bool(&enable) || !r.Opaque(&handle, v::kMaxSrqHandle)) return garbage();
      Link *link = link_of(lid);
      if (!link) return error_only(v::kInvalidLinkIdentifier);
      link->srq_enabled = enable;
      // The view points into the call record, which is gone after this call, so the handle is
      // copied for later service requests.
      link->srq_handle = std::string(handle);
      return error_only(v::kNoError);
    }
    case v::kDestroyLink: {
      int32_t lid;
      if (!r.I32(&lid)) return garbage();
      if (!link_of(lid)) return error_only(v::kInvalidLinkIdentifier);
      // Frees the lock before the link disappears, for the same reason as in Drop.
      if (d.lock_holder == lid) d.lock_holder = 0;
      links.erase(lid);
      return error_only(v::kNoError);
    }
    case v::kCreateIntrChan: {
      uint32_t host, port, prog, vers, family;
      if (!r.U32(&host) || !r.U32(&port) || !r.U32(&prog) || !r.U32(&vers) || !r.U32(&family)) return garbage();
      // One interrupt channel per connection, shared by its links; the client has to destroy it
      // before creating another.
      if (c.intr_fd >= 0) return error_only(v::kChannelAlreadyEstablished);
      if (family != 0) return error_only(v::kOperationNotSupported);  // TCP only
      if ((host >> 24) != 127 || port == 0 || port > 0xFFFF) return error_only(v::kInvalidAddress);
      c.intr_fd = ConnectLoopback(host, static_cast<uint16_t>(port));
      return error_only(c.intr_fd >= 0 ? v::kNoError : v::kChannelNotEstablished);
    }
    case v::kDestroyIntrChan: {
      if (c.intr_fd < 0) return error_only(v::kChannelNotEstablished);
      close(c.intr_fd);
      c.intr_fd = -1;
      return error_only(v::kNoError);
    }
    case v::kDeviceDocmd: {
      // Device_DocmdResp: error and empty data out.
      w.I32(v::kOperationNotSupported);
      w.Opaque({});
      Reply(c, call.xid, w.bytes());
      return true;
    }
    default:
      c.out += rpc::Frame(rpc::EncodeReply(call.xid, rpc::kProcUnavail, {}));
      return true;
  }
}

// Sets a flag and answers at once; the waiting read sees the flag when Run next retries its parked
// call. Both channels are served by the same thread, so the flag needs no lock. Only device_read
// looks at it: calls waiting for a lock go on waiting.
void Vxi11Server::Impl::Abort(Conn &c, rpc::Call &call) {
  rpc::XdrWriter w;
  int32_t lid;
  if (call.proc != v::kDeviceAbort) {
    c.out += rpc::Frame(rpc::EncodeReply(call.xid, rpc::kProcUnavail, {}));
    return;
  }
  if (!call.args.I32(&lid)) {
    c.out += rpc::Frame(rpc::EncodeReply(call.xid, rpc::kGarbageArgs, {}));
    return;
  }
  auto it = links.find(lid);
  if (it == links.end() || it->second.device != c.device) {
    w.I32(v::kInvalidLinkIdentifier);
  } else {
    it->second.aborted = true;
    w.I32(v::kNoError);
  }
  Reply(c, call.xid, w.bytes());
}

void Vxi11Server::Impl::Portmap(Conn &c, rpc::Call &call) {
  rpc::XdrWriter w;
  if (call.proc == 0) {  // NULL
    Reply(c, call.xid, {});
    return;
  }
  uint32_t prog, vers, prot, port;
  if (call.proc != rpc::kPortmapGetPort) {
    c.out += rpc::Frame(rpc::EncodeReply(call.xid, rpc::kProcUnavail, {}));
    return;
  }
  if (!call.args.U32(&prog) || !call.args.U32(&vers) || !call.args.U32(&prot) || !call.args.U32(&port)) {
    c.out += rpc::Frame(rpc::EncodeReply(call.xid, rpc::kGarbageArgs, {}));
    return;
  }
  // In the portmapper protocol port 0 means that the program is not registered. That is the answer
  // for another program, version or transport, and also when there is no VXI-11 instrument.
  uint32_t found = 0;
  if (!devices.empty() && prot == rpc::kIpProtoTcp && vers == v::kVersion) {
    if (prog == v::kCoreProgram) found = static_cast<uint32_t>(devices.front().core_port);
    if (prog == v::kAsyncProgram) found = static_cast<uint32_t>(devices.front().abort_port);
  }
  w.U32(found);
  Reply(c, call.xid, w.bytes());
}

bool Vxi11Server::Impl::Dispatch(Conn &c, const std::string &record, bool first, Clock::time_point now) {
  rpc::Call call;
  if (!rpc::DecodeCall(record, &call)) {
    // Returns true although nothing is answered, as false would park the record. The dead flag set
    // by Drop ends the loop in Process.
    Drop(c);  // not RPC: nothing sensible can follow
    return true;
  }
  // Each kind of port serves a single RPC program. The program is checked before the version,
  // because a version number means something only within its program; the mismatch reply names the
  // one supported version as both lowest and highest.
  uint32_t prog = c.kind == Kind::kCore ? v::kCoreProgram : c.kind == Kind::kAbort ? v::kAsyncProgram
                                                                                   : rpc::kPortmapProgram;
  uint32_t vers = c.kind == Kind::kPortmap ? rpc::kPortmapVersion : v::kVersion;
  if (call.prog != prog) {
    c.out += rpc::Frame(rpc::EncodeReply(call.xid, rpc::kProgUnavail, {}));
    return true;
  }
  if (call.vers != vers) {
    c.out += rpc::Frame(rpc::EncodeProgMismatch(call.xid, vers, vers));
    return true;
  }
  switch (c.kind) {
    case Kind::kCore: return Core(c, call, first, now);
    case Kind::kAbort: Abort(c, call); return true;
    case Kind::kPortmap: Portmap(c, call); return true;
  }
  return true;
}

void Vxi11Server::Impl::Process(Conn &c, Clock::time_point now) {
  if (!c.parked.empty()) {
    // The parked call goes first, and while it still waits nothing further is taken from the
    // input. Calls of one connection are thus answered in the order they came.
    if (!Dispatch(c, c.parked, false, now)) return;
    c.parked.clear();
  }
  while (!c.dead && !c.silent && !c.close_after) {
    // The reader takes what it can use and reports how much; the rest stays in c.in. The loop goes
    // on as long as full records come out, so calls sent back to back are handled in one pass.
    size_t used = c.reader.Feed(c.in);
    c.in.erase(0, used);
    if (c.reader.failed()) {
      Drop(c);
      return;
    }
    if (!c.reader.complete()) return;
    std::string record = c.reader.TakeRecord();
    if (!Dispatch(c, record, true, now)) {
      c.parked = std::move(record);
      return;
    }
  }
}

void Vxi11Server::Impl::Pump(Clock::time_point now) {
  // What one TakeDue yields becomes one message, and a read reports its end as the end of the
  // message. Run calls this before Process, so a parked read finds a reply that has just become
  // due in the same pass.
  for (auto &[lid, link] : links) {
    std::string out;
    link.session->TakeDue(now, out);
    if (!out.empty()) link.output.push_back(std::move(out));
  }
}

void Vxi11Server::Impl::Accept(int fd, Kind kind, Device *device) {
  int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (client < 0) return;
  int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Appending to the list leaves the other connections where they are, so the pointers Run
  // collected for polling stay valid.
  Conn &c = conns.emplace_back();
  c.fd = client;
  c.kind = kind;
  c.device = device;
}

void Vxi11Server::Impl::Receive(Conn &c) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(c.fd, buf, sizeof buf);
    if (n > 0) {
      if (c.silent) continue;  // it answers nothing: what comes is dropped
      c.in.append(buf, static_cast<size_t>(n));
      // A peer that sends faster than we answer is held back by TCP, not
      // by our memory.
      if (c.in.size() > 2 * kMaxRecord) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // Reached at end of stream or on a lasting read error. The connection is only marked here; Run
    // closes and erases it in its next pass.
    Drop(c);
    return;
  }
}

void Vxi11Server::Impl::Run() {
  std::vector<pollfd> fds;
  // Built once, before the loop, so instruments and the portmapper have to be added before Start.
  // The two vectors run in parallel, with a null device for the portmapper.
  std::vector<std::pair<int, Kind>> listeners;
  std::vector<Device *> listener_devices;
  for (auto &d : devices) {
    listeners.push_back({d.core_fd, Kind::kCore});
    listener_devices.push_back(&d);
    listeners.push_back({d.abort_fd, Kind::kAbort});
    listener_devices.push_back(&d);
  }
  if (portmap_fd >= 0) {
    listeners.push_back({portmap_fd, Kind::kPortmap});
    listener_devices.push_back(nullptr);
  }
  std::vector<Conn *> polled;
  for (;;) {
    Clock::time_point now = Clock::now();
    Pump(now);
    int timeout = -1;
    for (auto it = conns.begin(); it != conns.end();) {
      Conn &c = *it;
      if (!c.dead) Process(c, now);
      while (!c.dead && !c.out.empty()) {
        ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n > 0) {
          c.out.erase(0, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          // EAGAIN leaves the rest in c.out, and POLLOUT is requested below to continue later. On
          // other errors the peer is gone.
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) Drop(c);
          break;
        }
      }
      if (c.dead || (c.close_after && c.out.empty())) {
        // Removes the links before the Conn they point to is erased. A dead connection has been
        // through Drop already.
        if (!c.dead) Drop(c);
        close(c.fd);
        it = conns.erase(it);
        continue;
      }
      // What ends the wait may come without an event on this connection, for instance when another
      // one frees the lock later in the same pass. Trying again every 5 ms finds this out, so a
      // time-out is noticed about 5 ms late at most.
      if (!c.parked.empty()) timeout = 5;  // waits for data, a lock or a time-out
      ++it;
    }
    for (auto &[lid, link] : links) {
      if (auto due = link.session->NextDue()) {
        long long wait = std::max<long long>(std::chrono::ceil<Millis>(*due - now).count(), 0);
        // A value of -1 means no limit so far, so it is tested separately from the comparison.
        // With a call parked at 5 and a reply due in 2.3 ms, the wait becomes 3.
        if (timeout < 0 || wait < timeout) timeout = static_cast<int>(std::min<long long>(wait, 60'000));
      }
    }
    fds.clear();
    polled.clear();
    fds.push_back({wake[0], POLLIN, 0});
    for (auto &[fd, kind] : listeners) fds.push_back({fd, POLLIN, 0});
    for (auto &c : conns) {
      fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
      polled.push_back(&c);
    }
    // After EINTR the pass goes on harmlessly: the entries were rebuilt with revents 0, so nothing
    // is accepted or read.
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    for (size_t i = 0; i < listeners.size(); ++i)
      if (fds[1 + i].revents & POLLIN) Accept(listeners[i].first, listeners[i].second, listener_devices[i]);
    // Connections accepted just above are not in polled, so its indices still match the entries in
    // fds.
    size_t base = 1 + listeners.size();
    for (size_t i = 0; i < polled.size(); ++i)
      if (fds[base + i].revents & (POLLIN | POLLHUP | POLLERR)) Receive(*polled[i]);
  }
}

Vxi11Server::Vxi11Server() : impl_(std::make_unique<Impl>()) {}

Vxi11Server::~Vxi11Server() {
  // The thread must have ended before its descriptors are closed under it.
  Stop();
  for (auto &c : impl_->conns) {
    if (c.intr_fd >= 0) close(c.intr_fd);
    close(c.fd);
  }
  for (auto &d : impl_->devices) {
    close(d.core_fd);
    close(d.abort_fd);
  }
  if (impl_->portmap_fd >= 0) close(impl_->portmap_fd);
}

int Vxi11Server::AddInstrument(Instrument &instrument, int port) {
  Impl::Device d;
  d.instrument = &instrument;
  d.core_fd = Listen(port, &d.core_port);
  if (d.core_fd < 0) return -1;
  // The abort channel can use any free port, because create_link tells the client which one it is.
  d.abort_fd = Listen(0, &d.abort_port);
  if (d.abort_fd < 0) {
    close(d.core_fd);
    return -1;
  }
  impl_->devices.push_back(d);
  Impl::Device *device = &impl_->devices.back();
  Impl *impl = impl_.get();
  // Captures plain pointers. The device stays in place in the list, and both remain valid only as
  // long as this server exists.
  instrument.AddSrqListener([impl, device](Instrument &) { impl->SendSrq(*device); });
  return d.core_port;
}

int Vxi11Server::AddPortmapper(int port) {
  int bound = 0;
  impl_->portmap_fd = Listen(port, &bound);
  return impl_->portmap_fd < 0 ? -1 : bound;
}

void Vxi11Server::Start() {
  if (pipe2(impl_->wake, O_CLOEXEC) != 0) return;
  impl_->thread = std::thread([this] { impl_->Run(); });
}

void Vxi11Server::Stop() {
  // Makes a second call harmless: after the join the thread is no longer joinable, so the pipe is
  // closed once only. The destructor relies on this when Stop was called before.
  if (!impl_->thread.joinable()) return;
  char b = 1;
  ssize_t n = write(impl_->wake[1], &b, 1);
  (void)n;
  impl_->thread.join();
  // Closed only after the join, because Run polls this end until it returns.
  close(impl_->wake[0]);
  close(impl_->wake[1]);
}

}  // namespace instsim
