// SPDX-License-Identifier: MIT
// A VXI-11 link to one device of a network instrument: the core channel
// (found through the portmapper unless its port is given), the abort
// channel, and the interrupt channel on which the instrument reports
// service requests. Results are VISA statuses; device errors are mapped
// to them (DeviceStatus). Time-outs are milliseconds, 0xFFFFFFFF waits
// forever. Calls of one link may come from several threads: the core
// channel carries one call at a time.
#ifndef KXVISA_PASSPORTS_VXI11_LINK_H
#define KXVISA_PASSPORTS_VXI11_LINK_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rpc_client.h"

namespace kxvisa::vxi11 {

// The VISA status of a VXI-11 device error code.
ViStatus DeviceStatus(int32_t error);

// Extra time a client waits beyond the I/O time-out it gave the device,
// before it aborts the call, and again for the aborted call's reply.
constexpr uint32_t kReplyGrace = 500;

// The interrupt channel's server side: the instrument connects to it and
// calls device_intr_srq. Runs a thread while it listens.
//
// The handler may end the channel (an event handler that closes its
// session): the thread then lets go of itself and ends after the handler
// returns, without calling it again.
class SrqChannel {
 public:
  using Handler = std::function<void(const std::string &handle)>;
  ~SrqChannel();
  // Listens on the local IPv4 address, on a free port.
  ViStatus Listen(const net::Address &local, Handler handler);
  uint16_t port() const { return port_; }
  // Whether a record is a device_intr_srq call, and its handle.
  static bool DecodeSrq(std::string_view record, std::string *handle);

 private:
  // What the thread uses: it outlives the channel when the thread has to
  // end after its handler destroyed the channel.
  struct Shared {
    ~Shared();
    int listen = -1;
    int wake[2] = {-1, -1};
    Handler handler;
    std::atomic<bool> stop{false};
  };
  static void Run(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  uint16_t port_ = 0;
  std::thread thread_;
};

struct ReadResult {
  ViUInt32 count = 0;
  ViStatus status = VI_SUCCESS;
};

class Link {
 public:
  struct Where {
    std::string host;
    std::string device;        // "inst0" when the name gives none
    uint16_t portmapper = 111; // where to ask for the core channel
    uint16_t corePort = 0;     // nonzero: no portmapper look-up
  };
  Link();
  ~Link();  // destroys the link (best effort, briefly) and closes
  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;

  ViStatus Open(const Where &where, uint32_t timeout);
  // Writes all of data in pieces the device takes, END with the last one
  // when end is set.
  ViStatus Write(const void *data, size_t n, bool end, uint32_t timeout, ViUInt32 *written);
  // Reads until END, the termination character (when termChar >= 0) or n
  // bytes: VI_SUCCESS (END, also when the termination character is the
  // message's last byte), VI_SUCCESS_TERM_CHAR, VI_SUCCESS_MAX_CNT,
  // or an error with the bytes received so far counted.
  ViStatus Read(void *buf, size_t n, int termChar, uint32_t timeout, ViUInt32 *got);
  ViStatus ReadStb(uint32_t timeout, ViUInt16 *stb);
  ViStatus Trigger(uint32_t timeout);
  ViStatus Clear(uint32_t timeout);
  ViStatus Remote(uint32_t timeout);
  ViStatus Local(uint32_t timeout);
  // The device's own lock: waits up to timeout for another link to let go.
  ViStatus Lock(uint32_t timeout);
  ViStatus Unlock(uint32_t timeout);
  // Opens the interrupt channel and enables service requests; handler
  // runs on the channel's thread for each request the device reports.
  ViStatus EnableSrq(std::function<void()> handler, uint32_t timeout);
  ViStatus DisableSrq(uint32_t timeout);
  // Ends a call in progress in another thread with VI_ERROR_ABORT (the
  // device's abort), the link staying usable.
  void Abort();
  // Makes a call waiting in another thread return (VI_ERROR_CONN_LOST);
  // with none in progress it changes nothing.
  void Cancel();

  const net::Address &address() const { return address_; }
  uint16_t corePort() const { return corePort_; }
  uint32_t maxRecvSize() const { return maxRecv_; }

 private:
  // One core-channel call, aborted through the abort channel when the
  // device has not answered within its I/O time-out and the grace time.
  ViStatus CoreCall(uint32_t proc, const std::string &args, uint32_t ioTimeout, std::string *results);
  ViStatus Generic(uint32_t proc, uint32_t timeout, int32_t *error, uint32_t *value);
  // A reply that is only a device error word: its status; a reply too short
  // for it gives up the connection (VI_ERROR_IO).
  ViStatus ErrorReply(const std::string &results);
  ViStatus Connect(const Where &where, uint32_t timeout);

  rpc::Client core_;
  rpc::Client abort_;
  bool haveAbort_ = false;
  std::mutex coreMu_;
  std::mutex abortMu_;
  net::Address address_;
  uint16_t corePort_ = 0;
  int32_t lid_ = 0;
  bool linked_ = false;
  uint32_t maxRecv_ = 0;
  std::unique_ptr<SrqChannel> srq_;
  std::function<void()> srqHandler_;
};

}  // namespace kxvisa::vxi11

#endif
