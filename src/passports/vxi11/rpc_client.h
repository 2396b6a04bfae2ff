// SPDX-License-Identifier: MIT
// An ONC RPC client over one TCP connection: calls go out one at a time,
// and a reply is matched to its call by transaction id, so that a reply
// that arrives after its caller gave up is skipped by the next call.
// Results are VISA statuses: VI_ERROR_TMO (no reply in time; the
// connection stays usable), VI_ERROR_CONN_LOST (the peer closed, or an
// earlier reply was malformed and the connection was given up),
// VI_ERROR_IO (a malformed or refused reply).
#ifndef KXVISA_PASSPORTS_VXI11_RPC_CLIENT_H
#define KXVISA_PASSPORTS_VXI11_RPC_CLIENT_H

#include <cstdint>
#include <string>

#include "../tcpip_socket/net.h"
#include "rpc.h"

namespace kxvisa::rpc {

class Client {
 public:
  // maxRecord bounds every reply record.
  explicit Client(size_t maxRecord) : reader_(maxRecord) {}
  ViStatus Connect(const net::Address &address, uint16_t port, uint32_t timeout);
  // Sends a call; *xid identifies it for Await.
  ViStatus Send(uint32_t prog, uint32_t vers, uint32_t proc, const std::string &args, uint32_t timeout, uint32_t *xid);
  // Waits up to timeout for the reply to call xid; *results gets the
  // procedure's results of an accepted call.
  ViStatus Await(uint32_t xid, uint32_t timeout, std::string *results);
  ViStatus Call(uint32_t prog, uint32_t vers, uint32_t proc, const std::string &args, uint32_t timeout,
                std::string *results);
  // The results did not decode: the peer does not speak our protocol, and
  // nothing more is read from it.
  void GiveUp();
  // Ends the connection; calls waiting in other threads return.
  void Shutdown() { socket_.Shutdown(); }
  bool broken() const { return broken_; }
  // The local address of the connection (for an interrupt channel).
  net::Socket &socket() { return socket_; }

 private:
  net::Socket socket_;
  RecordReader reader_;
  std::string pending_;  // received bytes not yet given to the reader
  // The call being sent and the reply record being decoded, kept with
  // their capacity so that calls allocate nothing once warmed up.
  std::string out_;
  std::string record_;
  uint32_t nextXid_ = 0;
  bool broken_ = false;
};

}  // namespace kxvisa::rpc

#endif
