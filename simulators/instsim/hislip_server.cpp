// SPDX-License-Identifier: MIT
#include "hislip_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <list>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "message.h"

namespace instsim {

namespace hs = kxvisa::hislip;
using hs::Type;

namespace {

// Serves one simulated instrument to several HiSLIP clients from a single thread. Run polls the
// sockets and appends what arrives to a connection's in buffer; Process cuts whole messages from
// it and hands them to Initialize, SyncMessage or AsyncMessage. Data goes to the client's Session,
// and replies that have come due pass through SendReply into an out buffer, which Flush sends.
// Handlers append to out or set flags and leave closing sockets to Run. Clients, locks and buffers
// have no mutex, because once Start has been called they belong to that thread until the
// destructor joins it.
constexpr uint64_t kServerMaxMessage = uint64_t(1) << 20;  // payload bytes we accept per message
// Floor for the size a client announces. SendReply cuts replies by that size, and a size of 0
// would keep its loop from advancing.
constexpr uint64_t kSmallestPeerMax = 256;
// Counts clients, not sockets: a connection that has not yet sent Initialize is not included.
constexpr std::size_t kMaxClients = 64;
constexpr uint16_t kVendorId = 0x4B58;  // "KX"

// A mode stays with its client until another fault message or DeviceClearComplete sets it anew;
// SendReply applies it.
enum class Fault { kNone, kDrop, kBadLength, kMute };

struct Client;

// One accepted socket with its buffers. Conns live in a std::list, so the pointers held by Client
// and by Run's polled vector survive the adding and erasing of other connections.
struct Conn {
  int fd;
  // in holds bytes not yet decoded, including messages held back by a lock; out holds bytes the
  // socket has not taken yet.
  std::string in, out;
  // Null until Initialize or AsyncInitialize succeeds, and null again once DropClient has run.
  Client *client = nullptr;
  bool is_async = false;
  bool closing = false;  // close once out is sent
  // Set when read reports the end or an error. Unlike closing, it makes Run close the socket
  // without sending the rest of out.
  bool dead = false;
  explicit Conn(int f) : fd(f) {}
};

// One client, created by Initialize on the synchronous channel. async stays null until
// AsyncInitialize arrives, so code reached from the synchronous side must check it before use.
struct Client {
  uint16_t id = 0;
  Conn *sync = nullptr;
  Conn *async = nullptr;
  std::unique_ptr<Session> session;
  uint64_t peer_max = kServerMaxMessage;  // largest payload the client takes
  // Replies carry this number, which tells the client the message they answer.
  uint32_t message_id = hs::kFirstMessageId;  // the latest received
  // Last byte given to the session, kept across messages so that Feed can tell whether the
  // terminator has already been sent. 0 after a device clear.
  char last_fed = 0;
  // True from AsyncDeviceClear to DeviceClearComplete. Data and triggers arriving in between are
  // read and thrown away.
  bool clearing = false;
  // Both can be true at once: a holder of the shared lock may take the exclusive one on top.
  bool exclusive = false, shared = false;
  // A lock request waiting for its time-out.
  bool waiting = false, want_exclusive = false;
  std::string want_text;
  Clock::time_point deadline;
  Fault fault = Fault::kNone;
};

// The cast to unsigned char matters, since toupper is undefined for negative char values.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

struct HislipServer::Impl {
  Instrument &instrument;
  int listen_fd;
  std::string sub_address;
  int wake_fd = -1;
  std::thread thread;
  std::list<Conn> conns;
  // Keyed by session id. Map nodes do not move, so Conn::client stays valid until that client is
  // erased.
  std::map<uint16_t, Client> clients;
  uint16_t next_id = 1;
  std::string shared_text;  // the text of the shared lock while anyone holds it
  bool recheck = false;     // a lock went: kept-out clients may go on

  Impl(Instrument &inst, int fd, std::string sub) : instrument(inst), listen_fd(fd), sub_address(std::move(sub)) {
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // RaiseSrq calls this from inside TakeDue, while Run is walking clients. It therefore only
    // appends to out buffers and must not drop a client. Clients without an asynchronous channel
    // miss the request.
    instrument.AddSrqListener([this](Instrument &i) {
      for (auto &[id, c] : clients)
        if (c.async) hs::Append(c.async->out, Type::kAsyncServiceRequest, i.status_byte(), 0);
    });
  }

  ~Impl() {
    // The thread has to be joined before the sockets are closed, because Run still polls and reads
    // them. A server that was never started has nothing to join.
    if (thread.joinable()) {
      uint64_t one = 1;
      (void)!write(wake_fd, &one, sizeof one);
      thread.join();
    }
    for (Conn &c : conns) close(c.fd);
    close(listen_fd);
    if (wake_fd >= 0) close(wake_fd);
  }

  // ---- locks

  bool MayAccess(const Client &c) const {
    for (const auto &[id, o] : clients)
      if (&o != &c && o.exclusive) return false;
    if (c.exclusive || c.shared) return true;
    for (const auto &[id, o] : clients)
      if (o.shared) return false;
    return true;
  }

  // Looks at the other clients' locks. With A and B sharing "x", A may become exclusive, C may
  // join with "x", but C gets neither "y" nor the exclusive lock.
  bool Grantable(const Client &c, bool exclusive, const std::string &text) const {
    bool others_shared = false;
    for (const auto &[id, o] : clients) {
      if (&o == &c) continue;
      if (o.exclusive) return false;
      others_shared |= o.shared;
    }
    if (exclusive) return !others_shared || c.shared;
    return !others_shared || shared_text == text;
  }

  // Callers check Grantable first. Overwriting shared_text is harmless then: either nobody else
  // shares, or the text is the same.
  void Grant(Client &c, bool exclusive, const std::string &text) {
    if (exclusive) {
      c.exclusive = true;
    } else {
      c.shared = true;
      shared_text = text;
    }
    hs::Append(c.async->out, Type::kAsyncLockResponse, hs::kLockSuccess, 0);
  }

  // After a lock went away: waiting requests that may now be granted are,
  // and the loop serves the clients that may now go on (not from here:
  // serving them may end clients while the caller walks the list).
  void LocksChanged() {
    // Requests are tried in order of session id, and each grant counts for the next. If 2 wants
    // "a", 3 wants "b" and 4 wants "a", then 2 and 4 get the lock and 3 goes on waiting.
    for (auto &[id, c] : clients)
      if (c.waiting && c.async && Grantable(c, c.want_exclusive, c.want_text)) {
        c.waiting = false;
        Grant(c, c.want_exclusive, c.want_text);
      }
    recheck = true;
  }

  // Each request gets one AsyncLockResponse: at once, or later from LocksChanged or from the
  // deadline check in Run when it has to wait.
  void LockRequest(Client &c, const hs::Header &h, std::string_view payload) {
    if (h.control == hs::kLockRequest) {
      bool exclusive = payload.empty();
      std::string text(payload);
      // A second request while one is waiting, or for a kind of lock already held, is an error and
      // leaves the first as it was.
      if (c.waiting || (exclusive ? c.exclusive : c.shared)) {
        hs::Append(c.async->out, Type::kAsyncLockResponse, hs::kLockError, 0);
      } else if (Grantable(c, exclusive, text)) {
        // A time-out of 0 means the client does not want to wait, so refusal is immediate.
        Grant(c, exclusive, text);
      } else if (h.parameter == 0) {
        hs::Append(c.async->out, Type::kAsyncLockResponse, hs::kLockFailure, 0);
      } else {
        c.waiting = true;
        c.want_exclusive = exclusive;
        c.want_text = text;
        c.deadline = Clock::now() + Millis(h.parameter);
      }
    } else if (h.control == hs::kLockRelease) {
      uint8_t result = hs::kLockError;
      // One release gives up one lock, the exclusive first. A client holding both needs two
      // releases, and the second is answered with kLockSharedReleased.
      if (c.exclusive) {
        c.exclusive = false;
        result = hs::kLockSuccess;
      } else if (c.shared) {
        c.shared = false;
        result = hs::kLockSharedReleased;
      }
      hs::Append(c.async->out, Type::kAsyncLockResponse, result, 0);
      if (result != hs::kLockError) LocksChanged();
    } else {
      Error(*c.async, hs::ErrorCode::kBadControlCode, "AsyncLock control code");
    }
  }

  // ---- messages

  void Fatal(Conn &conn, hs::FatalCode code, std::string_view text) {
    hs::Append(conn.out, Type::kFatalError, uint8_t(code), 0, text);
    conn.closing = true;
    if (conn.client) DropClient(*conn.client, &conn);
  }

  void Error(Conn &conn, hs::ErrorCode code, std::string_view text) {
    hs::Append(conn.out, Type::kError, uint8_t(code), 0, text);
  }

  // Ends a client: both channels close once what they hold is sent, and
  // its locks go.
  void DropClient(Client &c, Conn *except = nullptr) {
    for (Conn *conn : {c.sync, c.async})
      if (conn) {
        // Cleared before the erase below, which would leave the pointer dangling.
        conn->client = nullptr;
        if (conn != except) conn->closing = true;
      }
    // Read before the erase destroys c. LocksChanged comes after it, so the dropped client's locks
    // no longer stand in the way of waiting requests.
    bool held = c.exclusive || c.shared;
    clients.erase(c.id);
    if (held) LocksChanged();
  }

  // Handles the first message of a connection, which decides its channel. Anything other than the
  // two initialization messages is fatal.
  void Initialize(Conn &conn, const hs::Header &h, std::string_view payload) {
    if (h.type == uint8_t(Type::kInitialize)) {
      // The sub-address is compared without regard to case.
      if (Upper(payload) != Upper(sub_address))
        return Fatal(conn, hs::FatalCode::kUnidentified, "no such sub-address");
      if (clients.size() >= kMaxClients) return Fatal(conn, hs::FatalCode::kTooManyClients, "too many clients");
      while (next_id == 0 || clients.count(next_id)) ++next_id;
      Client &c = clients[next_id];
      c.id = next_id++;
      c.sync = &conn;
      c.session = std::make_unique<Session>(instrument);
      conn.client = &c;
      // The upper 16 bits carry the protocol version, the lower 16 the session id that the client
      // sends back in AsyncInitialize.
      hs::Append(conn.out, Type::kInitializeResponse, 0, (uint32_t(hs::kProtocolVersion) << 16) | c.id);
    } else if (h.type == uint8_t(Type::kAsyncInitialize)) {
      auto it = clients.find(uint16_t(h.parameter & 0xFFFF));
      // A session takes one asynchronous channel; a second attempt fails and leaves the existing
      // pair alone.
      if (it == clients.end() || it->second.async)
        return Fatal(conn, hs::FatalCode::kBadInitSequence, "no such session");
      it->second.async = &conn;
      conn.client = &it->second;
      conn.is_async = true;
      hs::Append(conn.out, Type::kAsyncInitializeResponse, 0, kVendorId);
    } else {
      Fatal(conn, hs::FatalCode::kBadInitSequence, "Initialize or AsyncInitialize expected");
    }
  }

  void Feed(Client &c, std::string_view data, bool end) {
    if (end) {
      std::string_view command = Trim(data);
      // The prefix is 13 characters with its space, so a bare "HISLIP:FAULT", trimmed to 12, goes
      // to the instrument. Only the payload of a DataEnd is examined. A mode not listed here
      // counts as NONE.
      if (Upper(command.substr(0, 13)) == "HISLIP:FAULT ") {
        std::string mode = Upper(Trim(command.substr(13)));
        c.fault = mode == "DROP" ? Fault::kDrop
                  : mode == "BADLEN" ? Fault::kBadLength
                  : mode == "MUTE" ? Fault::kMute
                                   : Fault::kNone;
        return;
      }
    }
    Clock::time_point now = Clock::now();
    if (!data.empty()) {
      c.session->Feed(data, now);
      c.last_fed = data.back();
    }
    // The END of a message ends the instrument's message too.
    char term = instrument.settings().term_in;
    // "*IDN?" sent with END gets a terminator added, while "*IDN?\n" with '\n' as terminator does
    // not, which would otherwise make a second, empty message. An empty DataEnd can still complete
    // data sent earlier.
    if (end && c.last_fed != term) {
      c.session->Feed(std::string_view(&term, 1), now);
      c.last_fed = term;
    }
  }

  void SyncMessage(Client &c, const hs::Header &h, std::string_view payload) {
    Conn &conn = *c.sync;
    switch (Type(h.type)) {
      case Type::kData:
      case Type::kDataEnd:
        c.message_id = h.parameter;
        if (!c.clearing) Feed(c, payload, h.type == uint8_t(Type::kDataEnd));
        break;
      case Type::kTrigger:
        c.message_id = h.parameter;
        if (!c.clearing) instrument.Trigger();
        break;
      case Type::kDeviceClearComplete:
        c.clearing = false;
        // The second half of a device clear. It starts from a fresh session and resets the message
        // number, and clearing must be false again for later data to be fed.
        c.session = std::make_unique<Session>(instrument);
        c.last_fed = 0;
        c.fault = Fault::kNone;
        c.message_id = hs::kFirstMessageId;
        hs::Append(conn.out, Type::kDeviceClearAcknowledge, 0, 0);
        break;
      case Type::kError:
      case Type::kFatalError:
        if (h.type == uint8_t(Type::kFatalError)) DropClient(c);
        break;
      default:
        Error(conn, hs::ErrorCode::kBadMessageType, "not a synchronous channel message");
    }
  }

  void AsyncMessage(Client &c, const hs::Header &h, std::string_view payload) {
    Conn &conn = *c.async;
    switch (Type(h.type)) {
      case Type::kAsyncMaximumMessageSize: {
        uint64_t size = 0;
        if (!hs::DecodeU64(payload, &size)) return Error(conn, hs::ErrorCode::kUnidentified, "size is 8 bytes");
        // A client announcing 100 bytes is treated as taking 256.
        c.peer_max = std::max(size, kSmallestPeerMax);
        hs::Append(conn.out, Type::kAsyncMaximumMessageSizeResponse, 0, 0, hs::EncodeU64(kServerMaxMessage));
        break;
      }
      case Type::kAsyncLock: LockRequest(c, h, payload); break;
      case Type::kAsyncLockInfo: {
        uint32_t holders = 0;
        bool exclusive = false;
        for (const auto &[id, o] : clients) {
          // A client holding both locks counts as one holder.
          holders += o.exclusive || o.shared;
          exclusive |= o.exclusive;
        }
        hs::Append(conn.out, Type::kAsyncLockInfoResponse, exclusive, holders);
        break;
      }
      case Type::kAsyncDeviceClear:
        c.clearing = true;
        // Replacing the session drops partial input, stored messages and queued replies together.
        c.session = std::make_unique<Session>(instrument);
        hs::Append(conn.out, Type::kAsyncDeviceClearAcknowledge, 0, 0);
        break;
      case Type::kAsyncStatusQuery: {
        // The poll clears the pending service request for all clients, since they share the
        // instrument. The message-available bit is set from this client's own queue, even for a
        // reply whose delay is still running.
        uint8_t stb = instrument.SerialPoll();
        if (c.session->NextDue()) stb |= kStbMav;
        hs::Append(conn.out, Type::kAsyncStatusResponse, stb, 0);
        break;
      }
      case Type::kAsyncRemoteLocalControl:
        if (!instrument.RemoteLocal(h.control))
          return Error(conn, hs::ErrorCode::kBadControlCode, "remote/local control code");
        hs::Append(conn.out, Type::kAsyncRemoteLocalResponse, 0, 0);
        break;
      case Type::kError: break;
      case Type::kFatalError: DropClient(c); break;
      default: Error(conn, hs::ErrorCode::kBadMessageType, "not an asynchronous channel message");
    }
  }

  // Takes the whole messages a connection has received, as far as the
  // client may go on.
  void Process(Conn &conn) {
    while (!conn.closing && !conn.dead) {
      Client *c = conn.client;
      // Only an initialized synchronous channel may send large payloads; everything else is held
      // to the control limit.
      uint64_t bound = c && !conn.is_async ? kServerMaxMessage : hs::kControlPayloadMax;
      hs::Header h;
      std::string_view payload;
      std::size_t used = 0;
      hs::DecodeStatus status = hs::Decode(conn.in, bound, &h, &payload, &used);
      if (status == hs::DecodeStatus::kNeedMore) return;
      if (status == hs::DecodeStatus::kBadPrologue) return Fatal(conn, hs::FatalCode::kBadHeader, "bad prologue");
      if (status == hs::DecodeStatus::kTooLarge) return Fatal(conn, hs::FatalCode::kBadHeader, "payload too large");
      bool io = h.type == uint8_t(Type::kData) || h.type == uint8_t(Type::kDataEnd) ||
                h.type == uint8_t(Type::kTrigger);
      if (c && !conn.is_async && io) {
        if (!c->async) return Fatal(conn, hs::FatalCode::kNoChannelPair, "asynchronous channel missing");
        // Returns before anything is erased from in, so the message is decoded again on the next
        // call. During a device clear it passes, to be discarded.
        if (!c->clearing && !MayAccess(*c)) return;  // waits for the lock holder
      }
      // payload points into conn.in, which the erase changes, so it is copied first.
      std::string payload_copy(payload);
      conn.in.erase(0, used);
      if (!c)
        Initialize(conn, h, payload_copy);
      else if (conn.is_async)
        AsyncMessage(*c, h, payload_copy);
      else
        SyncMessage(*c, h, payload_copy);
    }
  }

  // Turns one batch of due replies into messages on the synchronous channel, or spoils it as the
  // client's fault mode says.
  void SendReply(Client &c, const std::string &bytes) {
    Conn &conn = *c.sync;
    switch (c.fault) {
      case Fault::kMute: return;
      case Fault::kDrop: {
        uint8_t header[hs::kHeaderSize];
        // The header claims 64 bytes more than the reply has and only half of it follows: for 10
        // bytes it announces 74 and sends 5. DropClient then closes the channels after out is
        // sent.
        hs::EncodeHeader({uint8_t(Type::kDataEnd), 0, c.message_id, bytes.size() + 64}, header);
        conn.out.append(reinterpret_cast<char *>(header), sizeof header);
        conn.out.append(bytes.substr(0, bytes.size() / 2));
        DropClient(c);
        return;
      }
      case Fault::kBadLength: {
        uint8_t header[hs::kHeaderSize];
        hs::EncodeHeader({uint8_t(Type::kDataEnd), 0, c.message_id, ~uint64_t(0)}, header);
        conn.out.append(reinterpret_cast<char *>(header), sizeof header);
        conn.out.append(bytes);
        return;
      }
      case Fault::kNone: break;
    }
    // With a limit of 256, a reply of 600 bytes leaves as Data 256, Data 256 and DataEnd 88; one
    // of 512 as Data 256 and DataEnd 256.
    std::size_t chunk = std::size_t(std::min<uint64_t>(c.peer_max, kServerMaxMessage));
    for (std::size_t at = 0;;) {
      std::size_t n = std::min(chunk, bytes.size() - at);
      bool last = at + n == bytes.size();
      hs::Append(conn.out, last ? Type::kDataEnd : Type::kData, 0, c.message_id, std::string_view(bytes).substr(at, n));
      at += n;
      if (last) break;
    }
  }

  // False means the connection is lost. A full socket buffer returns true with the rest left in
  // out, and Run then asks poll for POLLOUT.
  static bool Flush(Conn &conn) {
    while (!conn.out.empty()) {
      ssize_t n = send(conn.fd, conn.out.data(), conn.out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        conn.out.erase(0, std::size_t(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      }
    }
    return true;
  }

  void Run() {
    std::vector<pollfd> fds;
    std::vector<Conn *> polled;
    for (;;) {
      // Loops because processing a connection may release another lock and set recheck again. Only
      // synchronous channels hold messages back for a lock.
      while (recheck) {
        recheck = false;
        for (Conn &conn : conns)
          if (conn.client && !conn.is_async) Process(conn);
      }
      Clock::time_point now = Clock::now();
      int timeout = -1;
      auto bound = [&](Clock::time_point due) {
        // Rounded up, so that poll does not return just before the due time and spin: 1.2 ms left
        // gives 2. A wait above 60000 is cut short and worked out again on the next pass.
        long long wait = std::max<long long>(std::chrono::ceil<Millis>(due - now).count(), 0);
        if (timeout < 0 || wait < timeout) timeout = int(std::min<long long>(wait, 60'000));
      };
      for (auto it = clients.begin(); it != clients.end();) {
        Client &c = it->second;
        ++it;  // DropClient (a fault) may erase c
        if (c.waiting && now >= c.deadline) {
          c.waiting = false;
          hs::Append(c.async->out, Type::kAsyncLockResponse, hs::kLockFailure, 0);
        }
        if (c.waiting) bound(c.deadline);
        std::string reply;
        c.session->TakeDue(now, reply);
        if (!reply.empty() && c.sync) SendReply(c, reply);
        if (clients.count(c.id) && c.session->close_requested()) DropClient(c);
        else if (clients.count(c.id))
          if (auto due = c.session->NextDue()) bound(*due);
      }
      for (auto it = conns.begin(); it != conns.end();) {
        if (it->dead || !Flush(*it) || (it->closing && it->out.empty())) {
          if (it->client) DropClient(*it->client, &*it);
          close(it->fd);
          it = conns.erase(it);
        } else {
          ++it;
        }
      }

      fds.clear();
      polled.clear();
      // Slots 0 and 1 are fixed, so polled[i] belongs to fds[2 + i]. A connection accepted below
      // is not in polled and is first read on the next pass.
      fds.push_back({wake_fd, POLLIN, 0});
      fds.push_back({listen_fd, POLLIN, 0});
      for (Conn &conn : conns) {
        // A client kept out by a lock is not read past a few messages.
        bool full = conn.in.size() > 2 * (kServerMaxMessage + hs::kHeaderSize);
        short events = short((conn.closing || full ? 0 : POLLIN) | (conn.out.empty() ? 0 : POLLOUT));
        fds.push_back({conn.fd, events, 0});
        polled.push_back(&conn);
      }
      if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
      // The destructor writes to wake_fd to end the loop.
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
          int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          conns.emplace_back(fd);
        }
      }
      for (std::size_t i = 0; i < polled.size(); ++i) {
        Conn &conn = *polled[i];
        short revents = fds[2 + i].revents;
        if (!(revents & (POLLIN | POLLHUP | POLLERR)) || conn.closing) continue;
        char buf[65536];
        ssize_t n = read(conn.fd, buf, sizeof buf);
        if (n > 0) {
          conn.in.append(buf, std::size_t(n));
          Process(conn);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          conn.dead = true;
        }
      }
    }
  }
};

HislipServer::HislipServer(Instrument &instrument, int listen_fd, std::string sub_address)
    : impl_(std::make_unique<Impl>(instrument, listen_fd, std::move(sub_address))) {}

HislipServer::~HislipServer() = default;

void HislipServer::Start() {
  impl_->thread = std::thread([this] { impl_->Run(); });
}

}  // namespace instsim
