// SPDX-License-Identifier: MIT
// The TCPIP SOCKET passport's view of the operating system: name
// resolution and TCP connections with time-outs. The only file of the
// passport that calls the socket API. Results are VISA statuses; time-outs
// are milliseconds, 0xFFFFFFFF waits forever.
#ifndef KXVISA_PASSPORTS_TCPIP_SOCKET_NET_H
#define KXVISA_PASSPORTS_TCPIP_SOCKET_NET_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "kxvisa/passport.h"
#include "kxvisa/types.h"

namespace kxvisa::net {

struct Address {
  bool v6 = false;
  uint8_t bytes[16] = {};
  std::string text;  // numeric form
};

// The first address of host (IPv4 preferred), within timeout: numeric
// addresses at once, names through the resolver. VI_ERROR_RSRC_NFOUND when
// the name does not resolve, VI_ERROR_TMO when the resolver has not
// answered in time (the lookup is left to finish on its own).
ViStatus Resolve(const std::string &host, uint32_t timeout, Address *out);

// The identity of a resource on host (kxvisaRsrcIdentity), resolved within
// timeout as Resolve does: the interface TCPIP; the passport's letter with
// '4' or '6' for the address family; the address (an IPv4 address is its
// own word, an IPv6 one is folded into 32 bits, FNV-1a); and d, the
// passport's word for the rest of the name. Names that resolve alike
// ("localhost", "127.0.0.1") get one identity, so their locks meet.
ViStatus IdentifyHost(const std::string &host, uint32_t timeout, char passport, uint32_t d, kxvisaRsrcIdentity *id);

class Socket {
 public:
  // An abortable socket's Receive waits in poll on the socket and on an
  // abort event (Abort), then takes what came: two system calls. Without
  // abort a Receive is one blocking recv, its time-out a socket option set
  // again only when it changes; Shutdown still ends it.
  explicit Socket(bool abortable = false) : abortable_(abortable) {}
  ~Socket();
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;

  // Connects to address:port within timeout: VI_SUCCESS, VI_ERROR_TMO,
  // VI_ERROR_RSRC_NFOUND (refused, unreachable). TCP_NODELAY is on.
  ViStatus Connect(const Address &address, uint16_t port, uint32_t timeout);
  // Sends all n bytes unless the time runs out or the peer is gone;
  // *sent counts what went. VI_SUCCESS, VI_ERROR_TMO, VI_ERROR_CONN_LOST.
  ViStatus SendAll(const void *data, size_t n, uint32_t timeout, size_t *sent);
  // The same for a header and a payload, sent as one stream without
  // copying them together (one system call while the socket takes both).
  ViStatus SendAll(const void *head, size_t headLength, const void *data, size_t n, uint32_t timeout, size_t *sent);
  // Receives what is there, at most n bytes, waiting up to timeout for the
  // first: VI_SUCCESS with *got > 0, VI_ERROR_TMO, VI_ERROR_CONN_LOST (the
  // peer closed or reset), VI_ERROR_ABORT (see Abort).
  ViStatus Receive(void *data, size_t n, uint32_t timeout, size_t *got);
  // Makes a Receive in progress (or the next one) return VI_ERROR_ABORT;
  // the connection stays. ClearAbort forgets an abort nobody met. Both do
  // nothing on a socket made without abort.
  void Abort();
  void ClearAbort();
  // Ends the connection in both directions: calls waiting on it in other
  // threads return (VI_ERROR_CONN_LOST). The descriptor stays open until
  // the Socket is destroyed.
  void Shutdown();
  // Throws away input already received, without waiting.
  void DiscardInput();
  // The local end of the connection (its address and port).
  bool LocalAddress(Address *address, uint16_t *port) const;
  ViStatus SetNoDelay(bool on);
  ViStatus SetKeepAlive(bool on);
  bool noDelay() const { return noDelay_; }
  // The descriptor, for waiting on it with others (-1 before Connect).
  int fd() const { return fd_; }
  bool keepAlive() const { return keepAlive_; }

 private:
  bool SetTimeout(int option, uint32_t timeout, uint32_t *cached);
  ViStatus ReceiveAbortable(void *data, size_t n, uint32_t timeout, size_t *got);

  bool abortable_;

  int fd_ = -1;
  int abortFd_ = -1;  // eventfd that Abort raises
  uint32_t receiveTimeout_ = 0xFFFFFFFFu;  // as set on the socket
  uint32_t sendTimeout_ = 0xFFFFFFFFu;
  bool noDelay_ = false;
  bool keepAlive_ = false;
};

// The TCP options of a session as attributes: VI_ATTR_TCPIP_NODELAY and
// VI_ATTR_TCPIP_KEEPALIVE. Get reads them from one socket; Set takes
// VI_TRUE or VI_FALSE (else VI_ERROR_NSUP_ATTR_STATE) and sets them on every
// socket of the session, returning the last error.
ViStatus GetTcpOption(const Socket &socket, ViAttr attribute, void *value);
ViStatus SetTcpOption(std::initializer_list<Socket *> sockets, ViAttr attribute, ViAttrState value);

}  // namespace kxvisa::net

#endif
