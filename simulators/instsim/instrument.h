// SPDX-License-Identifier: MIT
// The simulated instrument's message protocol, apart from any transport.
//
// An Instrument holds what every conversation with one simulated device
// shares: its identity, settings, status byte and error queue, and the
// listeners told about service requests. A Session is one conversation (a
// TCP connection, or the pseudo-terminal): it cuts the incoming bytes into
// messages at the input termination character, runs each one and queues the
// replies with the time they become due. The transport feeds bytes in and
// sends what TakeDue hands out; nothing here blocks or talks to the system.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace instsim {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

struct Settings {
  std::string idn;             // reply to *IDN?, without termination
  char term_in = '\n';         // ends every incoming message
  std::string term_out = "\n"; // appended to every generated reply
  Millis delay{0};             // before each reply is sent
  Millis srq_delay{200};       // between SENDSLOWSRQ and its reply
  std::size_t payload = 64;    // bytes of a DATA? reply
};

// Largest DATA? payload, so that a typo cannot exhaust memory.
inline constexpr std::size_t kMaxPayload = std::size_t{64} << 20;

// Status byte bits (IEEE 488.2).
inline constexpr std::uint8_t kStbMav = 0x10;  // message available
inline constexpr std::uint8_t kStbRqs = 0x40;  // service requested

// Remote/local control codes (HiSLIP AsyncRemoteLocalControl, and the
// viGpibControlREN modes of the same numbers).
enum RenControl : std::uint8_t {
  kRenDeassert = 0,        // REN off: local, lockout ends
  kRenAssert = 1,          // REN on
  kRenDeassertGtl = 2,     // go to local, then REN off
  kRenAssertAddress = 3,   // REN on, addressed: remote
  kRenAssertLlo = 4,       // REN on, local lockout
  kRenAssertAddressLlo = 5,
  kRenAddressGtl = 6,      // go to local; REN and lockout stay
};

class Instrument {
 public:
  // Called after the status byte shows the request. A transport with an
  // out-of-band channel (an interrupt or asynchronous channel) registers one
  // to carry the request to its client.
  using SrqListener = std::function<void(Instrument &)>;

  Instrument(int index, Settings settings);

  int index() const { return index_; }
  Settings &settings() { return settings_; }
  const Settings &settings() const { return settings_; }

  void AddSrqListener(SrqListener listener) { srq_listeners_.push_back(std::move(listener)); }
  void RaiseSrq();
  std::uint8_t status_byte() const { return stb_; }
  // A serial poll: the status byte, after which the request is no longer
  // pending.
  std::uint8_t SerialPoll();

  void Trigger() { ++triggers_; }
  unsigned long triggers() const { return triggers_; }

  // Remote/local control with the codes of HiSLIP's AsyncRemoteLocalControl
  // (the modes of viGpibControlREN); false for a code beyond them.
  bool RemoteLocal(std::uint8_t code);
  bool ren() const { return ren_; }
  // The IEEE 488.1 remote/local state: "LOCS", "REMS", "LWLS" or "RWLS".
  const char *remote_local_state() const;

  void PushError(std::string error);
  std::string PopError();
  void Clear();  // *CLS
  void Reset();  // *RST: settings back to their start-up values

 private:
  int index_;
  Settings settings_;
  Settings initial_;
  std::uint8_t stb_ = 0;
  unsigned long triggers_ = 0;
  bool ren_ = false, remote_ = false, lockout_ = false;
  std::deque<std::string> errors_;
  std::vector<SrqListener> srq_listeners_;
};

class Session {
 public:
  explicit Session(Instrument &instrument) : instrument_(instrument) {}

  void Feed(std::string_view bytes, Clock::time_point now);
  // Appends the replies due at `now` to `out`, in order, raising the service
  // requests that come with them.
  void TakeDue(Clock::time_point now, std::string &out);
  std::optional<Clock::time_point> NextDue() const;
  // SIM:CLOSE was received: the transport ends the conversation once the
  // replies queued before it are out.
  bool close_requested() const { return close_requested_ && pending_.empty(); }

 private:
  enum class Mode { kCommand, kReceive, kReceiveSlowSrq };
  struct Reply {
    Clock::time_point due;
    std::string bytes;
    bool raises_srq;
  };

  void Handle(std::string message, Clock::time_point now);
  void Queue(std::string bytes, Clock::time_point due, bool raises_srq = false);
  void Reply(std::string text, Clock::time_point now);

  Instrument &instrument_;
  Mode mode_ = Mode::kCommand;
  std::string partial_;
  std::string stored_;
  std::string stored_srq_;
  std::deque<struct Reply> pending_;
  bool close_requested_ = false;
};

// Text with C escapes (\n \r \t \0 \\ \xHH) to bytes; nullopt when malformed.
std::optional<std::string> Unescape(std::string_view text);

}  // namespace instsim
