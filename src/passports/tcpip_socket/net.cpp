// SPDX-License-Identifier: MIT
#include "net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "visa.h"

namespace kxvisa::net {

namespace {

// Monotonic time, so that setting the wall clock neither stretches nor cuts a time-out. Only
// differences between two results mean anything. 12 s and 345678901 ns give 12345.
uint64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// Waits for events on fd until the deadline; 1 ready, 0 timed out, -1 error.
int WaitFor(int fd, short events, uint32_t timeout, uint64_t start) {
  // Each pass works the wait out again from start, so signals that interrupt poll do not lengthen
  // it: with timeout 500 and 200 ms used, the next poll gets 300. Once the time is up, poll still
  // looks once with 0.
  for (;;) {
    int ms = -1;
    if (timeout != 0xFFFFFFFFu) {
      uint64_t used = NowMs() - start;
      ms = used >= timeout ? 0 : int(timeout - used);
    }
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, ms);
    // Ready also covers an error or hang-up on fd, which poll reports unasked; the caller has to
    // find out which it was.
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Call it with errno as the failed call left it. ETIMEDOUT here is TCP giving up on the peer; an
// expired socket time-out shows as EAGAIN, which the callers handle before they come here.
ViStatus LostOrSystem(int err) {
  return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ETIMEDOUT || err == EHOSTUNREACH
             ? VI_ERROR_CONN_LOST
             : VI_ERROR_SYSTEM_ERROR;
}

}  // namespace

namespace {

// Picks the first IPv4 address of a list, else its first address.
Address Pick(const addrinfo *list) {
  // The list must hold at least one entry. Starting from its head gives the fallback when the loop
  // meets no IPv4 address.
  const addrinfo *pick = list;
  for (const addrinfo *a = list; a; a = a->ai_next)
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  Address addr;
  char text[INET6_ADDRSTRLEN] = {};
  if (pick->ai_family == AF_INET) {
    auto *sin = reinterpret_cast<const sockaddr_in *>(pick->ai_addr);
    // The bytes stay in network order. IPv4 fills the first 4 and leaves the other 12 zero;
    // IdentifyHost reads them by the same layout.
    memcpy(addr.bytes, &sin->sin_addr, 4);
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
  } else {
    auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(pick->ai_addr);
    addr.v6 = true;
    memcpy(addr.bytes, &sin6->sin6_addr, 16);
    inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
  }
  addr.text = text;
  return addr;
}

// A name lookup that its caller may give up on: the lookup runs on in the
// resolver's thread, and whichever of the two ends last frees the request.
struct Lookup {
  // The request points at this name and at the hints below, so they live in the same heap object
  // and stay valid when Resolve returns before the resolver is done.
  std::string name;
  addrinfo hints{};
  gaicb request{};
  std::mutex mu;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;
};

// Runs on a thread of the C library when the lookup ends, whether it found anything or not. done
// and abandoned are exchanged under mu, so exactly one side sees that the other has finished and
// frees the request.
void LookupDone(sigval value) {
  auto *lookup = static_cast<Lookup *>(value.sival_ptr);
  bool free;
  {
    std::lock_guard<std::mutex> lock(lookup->mu);
    lookup->done = true;
    // Copied while mu is held: if the caller is still waiting, it may delete lookup as soon as it
    // gets the mutex, so nothing after the block may touch lookup unless it was abandoned.
    free = lookup->abandoned;
    // Notifies before mu is released, because the woken caller deletes the condition variable
    // along with the rest.
    lookup->finished.notify_all();
  }
  if (free) {
    if (lookup->request.ar_result) freeaddrinfo(lookup->request.ar_result);
    delete lookup;
  }
}

}  // namespace

// Works in two stages: a numeric parse that never leaves the process, then a resolver request
// waited for up to timeout. *out is written only on success.
ViStatus Resolve(const std::string &host, uint32_t timeout, Address *out) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  // Numeric addresses need no lookup.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo *list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0 && list) {
    *out = Pick(list);
    freeaddrinfo(list);
    return VI_SUCCESS;
  }
  // On the heap because the lookup can outlive this call. From a successful getaddrinfo_a on,
  // LookupDone shares it; before that it is deleted here directly.
  auto *lookup = new Lookup;
  lookup->name = host;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->request.ar_name = lookup->name.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb *requests[1] = {&lookup->request};
  sigevent done{};
  done.sigev_notify = SIGEV_THREAD;
  done.sigev_notify_function = LookupDone;
  done.sigev_value.sival_ptr = lookup;
  if (getaddrinfo_a(GAI_NOWAIT, requests, 1, &done) != 0) {
    delete lookup;
    return VI_ERROR_SYSTEM_ERROR;
  }
  std::unique_lock<std::mutex> lock(lookup->mu);
  // Checking done in the wait covers spurious wake-ups and a lookup that ended before the wait
  // began.
  auto ready = [&] { return lookup->done; };
  if (timeout == 0xFFFFFFFFu)
    lookup->finished.wait(lock, ready);
  else
    lookup->finished.wait_for(lock, std::chrono::milliseconds(timeout), ready);
  // mu is still held here, so LookupDone has either set done already or will find abandoned set
  // when it gets the mutex.
  if (!lookup->done) {
    lookup->abandoned = true;  // LookupDone frees it
    return VI_ERROR_TMO;
  }
  // The mutex is part of lookup and must be unlocked before the delete below. With done set,
  // LookupDone no longer uses the object.
  lock.unlock();
  ViStatus status = VI_ERROR_RSRC_NFOUND;
  if (gai_error(&lookup->request) == 0 && lookup->request.ar_result) {
    *out = Pick(lookup->request.ar_result);
    status = VI_SUCCESS;
  }
  if (lookup->request.ar_result) freeaddrinfo(lookup->request.ar_result);
  delete lookup;
  return status;
}

// No other thread may still be in a call on this socket: once closed, the descriptor numbers can
// be given to something else.
Socket::~Socket() {
  if (fd_ >= 0) close(fd_);
  if (abortFd_ >= 0) close(abortFd_);
}

ViStatus Socket::Connect(const Address &address, uint16_t port, uint32_t timeout) {
  uint64_t start = NowMs();
  sockaddr_storage ss{};
  socklen_t len;
  if (address.v6) {
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    memcpy(&sin6->sin6_addr, address.bytes, 16);
    len = sizeof *sin6;
  } else {
    auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    memcpy(&sin->sin_addr, address.bytes, 4);
    len = sizeof *sin;
  }
  // Non-blocking for the connect only, so that the wait happens in poll, where timeout can bound
  // it.
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return VI_ERROR_SYSTEM_ERROR;
  ViStatus status = VI_SUCCESS;
  if (connect(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
    if (errno != EINPROGRESS) {
      status = VI_ERROR_RSRC_NFOUND;
    } else {
      int r = WaitFor(fd, POLLOUT, timeout, start);
      // Writable means only that the attempt has ended. SO_ERROR tells how: 0 for connected,
      // otherwise the error of the failed connect.
      int err = 0;
      socklen_t errLen = sizeof err;
      if (r == 0)
        status = VI_ERROR_TMO;
      else if (r < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0 || err != 0)
        status = VI_ERROR_RSRC_NFOUND;
    }
  }
  if (status != VI_SUCCESS) {
    close(fd);
    return status;
  }
  // Back to blocking, since SendAll and the plain Receive rely on the socket's own time-outs to
  // wait.
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    close(fd);
    return VI_ERROR_SYSTEM_ERROR;
  }
  // Stored only now, so a failed attempt leaves no descriptor in the object; until here each error
  // path closes fd itself.
  fd_ = fd;
  if (abortable_) abortFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // without one, reads cannot be aborted
  SetNoDelay(true);
  return VI_SUCCESS;
}

// After the connection is made the socket blocks, with the time-outs as
// socket options (set again only when they change). An abortable socket's
// receive waits in poll, on the socket and on the abort event, then takes
// what has come without blocking.
bool Socket::SetTimeout(int option, uint32_t timeout, uint32_t *cached) {
  // The cache starts at "forever", which is what a new socket does, so endless waits cost no
  // system call.
  if (timeout == *cached) return true;
  timeval tv{};  // zero: wait forever
  // 2500 ms become 2 s and 500000 us. A timeout of 0 would come out as the zero that means
  // forever, so callers must use MSG_DONTWAIT for it and not call this.
  if (timeout != 0xFFFFFFFFu) {
    tv.tv_sec = time_t(timeout / 1000);
    tv.tv_usec = suseconds_t(timeout % 1000) * 1000;
  }
  // The cache changes only after the option was set; after a failure the next call tries again.
  if (setsockopt(fd_, SOL_SOCKET, option, &tv, sizeof tv) != 0) return false;
  *cached = timeout;
  return true;
}

ViStatus Socket::SendAll(const void *data, size_t n, uint32_t timeout, size_t *sent) {
  return SendAll(nullptr, 0, data, n, timeout, sent);
}

ViStatus Socket::SendAll(const void *head, size_t headLength, const void *data, size_t n, uint32_t timeout,
                         size_t *sent) {
  uint64_t start = NowMs();
  iovec iov[2] = {{const_cast<void *>(head), headLength}, {const_cast<void *>(data), n}};
  // An empty header is left out, so first points at the payload and count is 1.
  iovec *first = headLength ? iov : iov + 1;
  int count = int(iov + 2 - first);
  const size_t total = headLength + n;
  size_t done = 0;
  ViStatus status = VI_SUCCESS;
  while (done < total) {
    uint32_t left = timeout;
    if (timeout != 0xFFFFFFFFu) {
      uint64_t used = NowMs() - start;
      // Time running out ends the loop only after something was sent. With nothing sent yet, one
      // attempt without waiting is still made, which is also how a timeout of 0 sends what fits.
      if (used >= timeout && done) {
        status = VI_ERROR_TMO;
        break;
      }
      left = used >= timeout ? 0 : uint32_t(timeout - used);
    }
    // A connection the peer has closed then gives EPIPE here; without the flag, SIGPIPE would by
    // default end the process.
    int flags = MSG_NOSIGNAL;
    if (left == 0)
      flags |= MSG_DONTWAIT;
    else if (!SetTimeout(SO_SNDTIMEO, left, &sendTimeout_))
      return VI_ERROR_SYSTEM_ERROR;
    msghdr msg{};
    msg.msg_iov = first;
    msg.msg_iovlen = size_t(count);
    ssize_t r = sendmsg(fd_, &msg, flags);
    if (r > 0) {
      done += size_t(r);
      // Steps past what went: whole pieces, then into the next one.
      size_t k = size_t(r);
      // With a header of 12, a payload of 100 and 50 bytes sent, the header is passed, k drops to
      // 38, and the payail continues at byte 38 with 62 left. A piece of length 0 is passed as
      // well.
      while (count && k >= first->iov_len) {
        k -= first->iov_len;
        ++first;
        --count;
      }
      if (count) {
        first->iov_base = static_cast<char *>(first->iov_base) + k;
        first->iov_len -= k;
      }
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      status = VI_ERROR_TMO;
      break;
    }
    status = LostOrSystem(errno);
    break;
  }
  *sent = done;
  return status;
}

ViStatus Socket::Receive(void *data, size_t n, uint32_t timeout, size_t *got) {
  // The abort event exists only after Connect made one, so this test and not abortable_ picks the
  // way to wait.
  if (abortFd_ >= 0) return ReceiveAbortable(data, n, timeout, got);
  *got = 0;
  const uint32_t total = timeout;
  uint64_t start = total != 0xFFFFFFFFu ? NowMs() : 0;
  for (;;) {
    int flags = 0;
    if (timeout == 0)
      flags = MSG_DONTWAIT;
    else if (!SetTimeout(SO_RCVTIMEO, timeout, &receiveTimeout_))
      return VI_ERROR_SYSTEM_ERROR;
    ssize_t k = recv(fd_, data, n, flags);
    if (k > 0) {
      *got = size_t(k);
      return VI_SUCCESS;
    }
    // recv gives 0 when the peer has closed its side in order; that counts as lost, like a reset.
    // It also gives 0 for n of 0, so n must be positive.
    if (k == 0) return VI_ERROR_CONN_LOST;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return VI_ERROR_TMO;
    if (errno != EINTR) return LostOrSystem(errno);
    // Interrupted: wait again for what is left of the time-out.
    if (total != 0xFFFFFFFFu) {
      uint64_t used = NowMs() - start;
      // Counted from total, not from the last value, so repeated signals do not add up: with 1000
      // in all and 400 used, 600 remain. At 0 the next pass only looks.
      timeout = used >= total ? 0 : uint32_t(total - used);
    }
  }
}

ViStatus Socket::ReceiveAbortable(void *data, size_t n, uint32_t timeout, size_t *got) {
  *got = 0;
  uint64_t start = NowMs();
  for (;;) {
    // Waits for input or an abort; a time-out of 0 only looks.
    int ms = -1;
    if (timeout != 0xFFFFFFFFu) {
      uint64_t used = NowMs() - start;
      ms = used >= timeout ? 0 : int(timeout - used);
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {abortFd_, POLLIN, 0}};
    int r = poll(p, abortFd_ >= 0 ? 2 : 1, ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return VI_ERROR_SYSTEM_ERROR;
    }
    // The abort is checked before the input, so it wins when both are ready; the input stays in
    // the socket for the next Receive. Clearing it here makes one abort end one Receive.
    if (abortFd_ >= 0 && (p[1].revents & POLLIN)) {
      ClearAbort();
      return VI_ERROR_ABORT;
    }
    // Tried even when poll timed out, so bytes that came at the last moment are still taken. It
    // also picks up errors and hang-ups that poll reported.
    ssize_t k = recv(fd_, data, n, MSG_DONTWAIT);
    if (k > 0) {
      *got = size_t(k);
      return VI_SUCCESS;
    }
    if (k == 0) return VI_ERROR_CONN_LOST;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Without input, only a poll that timed out ends the call. If poll reported the socket ready
      // but recv found nothing, the wait goes on with the time left.
      if (r == 0) return VI_ERROR_TMO;
      continue;
    }
    return LostOrSystem(errno);
  }
}

void Socket::Abort() {
  if (abortFd_ < 0) return;
  // Adds 1 to the event's counter, which stays readable until it is read. An abort raised before
  // Receive starts is therefore not lost.
  uint64_t one = 1;
  if (write(abortFd_, &one, sizeof one) < 0) {
    // The counter is full: an abort is pending already.
  }
}

void Socket::ClearAbort() {
  // One read takes the whole counter and resets it to 0, so several aborts in a row count as one.
  // The event is non-blocking, so the read returns at once when there is none.
  uint64_t value;
  if (abortFd_ >= 0 && read(abortFd_, &value, sizeof value) < 0) {
    // Nothing was pending.
  }
}

void Socket::Shutdown() {
  // Leaves the descriptor open, so its number cannot be reused while another thread is still in a
  // call on it.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

void Socket::DiscardInput() {
  char scratch[4096];
  while (recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
  }
}

// On false, neither output has been touched. On success *address is reset first, so nothing of an
// earlier address remains in it.
bool Socket::LocalAddress(Address *address, uint16_t *port) const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  *address = Address();
  if (ss.ss_family == AF_INET) {
    auto *sin = reinterpret_cast<const sockaddr_in *>(&ss);
    memcpy(address->bytes, &sin->sin_addr, 4);
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    *port = ntohs(sin->sin_port);
  } else {
    auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
    address->v6 = true;
    memcpy(address->bytes, &sin6->sin6_addr, 16);
    inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    *port = ntohs(sin6->sin6_port);
  }
  address->text = text;
  return true;
}

ViStatus Socket::SetNoDelay(bool on) {
  int v = on;
  if (setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) return VI_ERROR_SYSTEM_ERROR;
  // The remembered value follows the socket: it changes only when the option was set, and
  // noDelay() answers from it without a system call.
  noDelay_ = on;
  return VI_SUCCESS;
}

ViStatus Socket::SetKeepAlive(bool on) {
  int v = on;
  if (setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v) != 0) return VI_ERROR_SYSTEM_ERROR;
  keepAlive_ = on;
  return VI_SUCCESS;
}

ViStatus IdentifyHost(const std::string &host, uint32_t timeout, char passport, uint32_t d, kxvisaRsrcIdentity *id) {
  Address a;
  ViStatus status = Resolve(host, timeout, &a);
  if (status != VI_SUCCESS) return status;
  uint32_t word = 0;
  if (!a.v6) {
    memcpy(&word, a.bytes, 4);
  } else {
    word = 2166136261u;
    // Runs over all 16 bytes. Different IPv6 addresses can fold to the same word.
    for (uint8_t b : a.bytes) word = (word ^ b) * 16777619u;
  }
  id->a = VI_INTF_TCPIP;
  // The letter goes in the high byte, the family in the low one: 'A' with IPv4 gives 0x4134. The
  // cast to uint8_t keeps a negative char from spreading into the upper bits.
  id->b = ViUInt16(uint8_t(passport) << 8 | (a.v6 ? '6' : '4'));
  id->c = word;
  id->d = d;
  return VI_SUCCESS;
}

ViStatus GetTcpOption(const Socket &socket, ViAttr attribute, void *value) {
  if (!value) return VI_ERROR_USER_BUF;
  // Any attribute other than VI_ATTR_TCPIP_NODELAY is answered as keep-alive, so the caller must
  // pass only these two. value must point to a ViBoolean.
  bool on = attribute == VI_ATTR_TCPIP_NODELAY ? socket.noDelay() : socket.keepAlive();
  *static_cast<ViBoolean *>(value) = on ? VI_TRUE : VI_FALSE;
  return VI_SUCCESS;
}

ViStatus SetTcpOption(std::initializer_list<Socket *> sockets, ViAttr attribute, ViAttrState value) {
  // Only the low 16 bits count, so 0x10001 is taken as VI_TRUE while 2 is refused before any
  // socket is changed.
  ViAttrState b = value & 0xFFFF;
  if (b != VI_TRUE && b != VI_FALSE) return VI_ERROR_NSUP_ATTR_STATE;
  ViStatus status = VI_SUCCESS;
  for (Socket *socket : sockets) {
    ViStatus one = attribute == VI_ATTR_TCPIP_NODELAY ? socket->SetNoDelay(b) : socket->SetKeepAlive(b);
    // A failure does not stop the loop: the remaining sockets are still set, and those already set
    // keep the new value. An empty list gives VI_SUCCESS.
    if (one != VI_SUCCESS) status = one;
  }
  return status;
}

}  // namespace kxvisa::net
