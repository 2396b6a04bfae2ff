// SPDX-License-Identifier: MIT
// A HiSLIP client: the synchronous and asynchronous channels of one
// session with a server, over kxvisa::net sockets. Results are VISA
// statuses; time-outs are milliseconds, 0xFFFFFFFF waits forever.
//
// Once a channel is lost, or the server breaks the protocol (a bad header,
// a payload longer than the negotiated maximum, a FatalError), the client
// is broken: the call that saw it returns VI_ERROR_CONN_LOST or
// VI_ERROR_IO, and every later one VI_ERROR_CONN_LOST at once.
//
// Threads: reads, writes and the asynchronous requests each have a mutex
// of their own, so that a read may wait while another thread writes or
// asks for the status byte. Lock order: writeMu_, readMu_, asyncMu_ (only
// DeviceClear takes more than one).
#ifndef KXVISA_PASSPORTS_HISLIP_CLIENT_H
#define KXVISA_PASSPORTS_HISLIP_CLIENT_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "../tcpip_socket/net.h"
#include "message.h"

namespace kxvisa::hislip {

// How a read ends besides the END of a response and the count.
struct ReadEnd {
  bool termCharEn = false;
  uint8_t termChar = '\n';
  uint32_t timeout = 2000;
};

class Client {
 public:
  // The largest payload this client takes, offered to the server.
  static constexpr uint64_t kDefaultMaxMessage = uint64_t(1) << 20;

  Client() = default;
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  // Opens both channels to address:port and asks for subAddress
  // ("hislip0"), then exchanges the maximum message sizes, all within
  // timeout. VI_ERROR_RSRC_NFOUND: refused, or the server does not know
  // the sub-address; VI_ERROR_TMO; VI_ERROR_IO: not a HiSLIP server.
  ViStatus Open(const net::Address &address, uint16_t port, const std::string &subAddress, uint32_t timeout);

  // Sends n bytes as Data messages no longer than the server takes; the
  // last is DataEnd when end is set. *sent counts the bytes that went.
  ViStatus Write(const void *data, size_t n, bool end, uint32_t timeout, size_t *sent);
  // Reads into buf: VI_SUCCESS at the END of a response (DataEnd),
  // VI_SUCCESS_TERM_CHAR, VI_SUCCESS_MAX_CNT (the rest stays for the next
  // read), VI_ERROR_TMO with the bytes of the messages that came counted.
  ViStatus Read(void *buf, size_t count, const ReadEnd &end, size_t *got);
  ViStatus Trigger(uint32_t timeout);
  ViStatus StatusQuery(uint32_t timeout, uint8_t *stb);
  // Device clear: AsyncDeviceClear, then DeviceClearComplete; responses
  // not yet read are dropped and message ids start again.
  ViStatus DeviceClear(uint32_t timeout);
  // The device's lock: exclusive with an empty text, else shared with the
  // text. VI_SUCCESS; VI_ERROR_TMO (not granted within lockTimeout);
  // VI_ERROR_RSRC_LOCKED (refused). The answer is awaited for lockTimeout
  // and ioTimeout more.
  ViStatus Lock(const std::string &text, uint32_t lockTimeout, uint32_t ioTimeout);
  // Releases the exclusive lock if held, else the shared one.
  // VI_ERROR_SESN_NLOCKED when the server saw neither.
  ViStatus Unlock(uint32_t timeout);
  ViStatus LockInfo(uint32_t timeout, bool *exclusive, uint32_t *holders);
  ViStatus RemoteLocal(uint8_t mode, uint32_t timeout);
  // Offers another maximum message size (bytes of payload).
  ViStatus SetMaxMessage(uint64_t size, uint32_t timeout);

  // Service requests arrive on the asynchronous channel; each one goes to
  // the sink (with the status byte) as soon as a request on that channel,
  // or PollServiceRequests, reads it. Set the sink before use.
  void SetServiceRequestSink(std::function<void(uint8_t)> sink) { srqSink_ = std::move(sink); }
  // Reads what the asynchronous channel holds without waiting.
  ViStatus PollServiceRequests();
  // Waits until the asynchronous channel has something to read, it is
  // lost, or `wake` (a descriptor, -1 for none) is readable, at most
  // timeout ms. true when the channel has something (or was lost).
  bool WaitAsync(int wake, uint32_t timeout);

  // Cuts both channels: calls waiting in other threads return.
  void Shutdown();

  uint16_t sessionId() const { return sessionId_; }
  uint16_t serverVersion() const { return serverVersion_; }
  uint16_t serverVendor() const { return serverVendor_; }
  bool overlapped() const { return overlapped_; }
  uint64_t maxMessage() const { return maxMessage_; }          // ours
  uint64_t serverMaxMessage() const { return serverMaxMessage_; }
  uint32_t lastMessageId() const { return lastSentId_.load(); }
  net::Socket &syncSocket() { return sync_.socket; }
  net::Socket &asyncSocket() { return async_.socket; }

 private:
  struct Channel {
    net::Socket socket;
    std::string in;  // received, not yet decoded
  };
  // The next whole message of a channel within timeout; its payload is
  // bounded by `bound`. A protocol fault or a lost channel breaks the client.
  ViStatus Next(Channel &ch, uint64_t bound, uint32_t timeout, Header *h, std::string *payload);
  // Sends one message: its header and payload in one system call.
  ViStatus Send(Channel &ch, Type type, uint8_t control, uint32_t parameter, std::string_view payload,
                uint32_t timeout);
  // One request on the asynchronous channel and its response of type
  // `answer` (asyncMu_ held by the caller).
  ViStatus Exchange(Type request, uint8_t control, uint32_t parameter, std::string_view payload, Type answer,
                    uint32_t timeout, Header *h, std::string *reply = nullptr);
  ViStatus AsyncRequest(Type request, uint8_t control, uint32_t parameter, std::string_view payload, Type answer,
                        uint32_t timeout, Header *h, std::string *reply = nullptr);
  // Handles a message on the asynchronous channel that is no answer;
  // false when it is one.
  bool Unsolicited(const Header &h);
  ViStatus Broken(ViStatus why);

  Channel sync_, async_;
  std::mutex writeMu_, readMu_, asyncMu_;
  std::atomic<bool> broken_{false};
  std::atomic<uint32_t> nextId_{kFirstMessageId};
  std::atomic<uint32_t> lastSentId_{kFirstMessageId - 2};
  std::atomic<bool> rmtDelivered_{false};
  unsigned asyncOwed_ = 0;  // answers given up on; asyncMu_
  // The response being read (readMu_).
  std::string pending_;
  size_t pendingAt_ = 0;
  bool pendingEnd_ = false;
  std::function<void(uint8_t)> srqSink_;
  uint16_t sessionId_ = 0, serverVersion_ = 0, serverVendor_ = 0;
  bool overlapped_ = false;
  std::atomic<uint64_t> maxMessage_{kDefaultMaxMessage};
  std::atomic<uint64_t> serverMaxMessage_{kDefaultMaxMessage};
};

}  // namespace kxvisa::hislip

#endif
