// SPDX-License-Identifier: MIT
#include "rpc_client.h"

#include <random>

#include "kxvisa/platform.h"
#include "visa.h"

namespace kxvisa::rpc {

namespace {
// The part of timeout left since start, for a later wait within the same call. Unsigned
// subtraction stays right when the tick count wraps: start 0xFFFFFFF0 and now 0x10 give 32 ms
// used. Once the time is used up the result is 0, not a wrapped, huge wait.
uint32_t Remaining(uint32_t timeout, uint32_t start) {
  if (timeout == VI_TMO_INFINITE) return timeout;
  uint32_t used = visaGetTickCount() - start;
  return used >= timeout ? 0 : timeout - used;
}
}  // namespace

ViStatus Client::Connect(const net::Address &address, uint16_t port, uint32_t timeout) {
  // Transaction ids start at a random point, so that two connections of
  // one process are not mistaken for each other by a server.
  nextXid_ = std::random_device()();
  return socket_.Connect(address, port, timeout);
}

// Nothing here sets broken_ back, so every later Send and Await returns VI_ERROR_CONN_LOST at
// once.
void Client::GiveUp() {
  broken_ = true;
  socket_.Shutdown();
}

ViStatus Client::Send(uint32_t prog, uint32_t vers, uint32_t proc, const std::string &args, uint32_t timeout,
                      uint32_t *xid) {
  if (broken_) return VI_ERROR_CONN_LOST;
  *xid = nextXid_++;
  out_.clear();
  AppendFramedCall(out_, *xid, prog, vers, proc, args);
  size_t sent = 0;
  ViStatus status = socket_.SendAll(out_.data(), out_.size(), timeout, &sent);
  // A call sent in part leaves the stream out of step.
  if (status != VI_SUCCESS) {
    if (sent) GiveUp();
    return sent || status == VI_ERROR_CONN_LOST ? VI_ERROR_CONN_LOST : status;
  }
  return VI_SUCCESS;
}

ViStatus Client::Await(uint32_t xid, uint32_t timeout, std::string *results) {
  uint32_t start = visaGetTickCount();
  for (;;) {
    if (broken_) return VI_ERROR_CONN_LOST;
    // One chunk can hold several replies: Feed stops after a complete record, and the bytes behind
    // it stay in pending_ for the next round or the next call.
    size_t used = reader_.Feed(pending_);
    pending_.erase(0, used);
    if (reader_.failed()) {
      GiveUp();
      return VI_ERROR_IO;
    }
    if (reader_.complete()) {
      reader_.TakeRecord(&record_);
      Reply reply;
      if (!DecodeReply(record_, &reply)) {
        GiveUp();
        return VI_ERROR_IO;
      }
      if (reply.xid != xid) continue;  // the late reply to an abandoned call
      // The refusal was itself a well-formed record, so the stream is still in step and the client
      // stays usable.
      if (!reply.accepted) return VI_ERROR_IO;
      // Copied out, because reply.results points into record_, which the next reply overwrites.
      results->assign(reply.results.rest());
      return VI_SUCCESS;
    }
    char chunk[65536];
    size_t got = 0;
    // The timeout covers the whole wait: skipped replies and partial records do not restart it.
    ViStatus status = socket_.Receive(chunk, sizeof chunk, Remaining(timeout, start), &got);
    if (status == VI_ERROR_CONN_LOST) broken_ = true;
    if (status != VI_SUCCESS) return status;
    pending_.append(chunk, got);
  }
}

ViStatus Client::Call(uint32_t prog, uint32_t vers, uint32_t proc, const std::string &args, uint32_t timeout,
                      std::string *results) {
  uint32_t start = visaGetTickCount();
  uint32_t xid = 0;
  ViStatus status = Send(prog, vers, proc, args, timeout, &xid);
  if (status != VI_SUCCESS) return status;
  return Await(xid, Remaining(timeout, start), results);
}

}  // namespace kxvisa::rpc
