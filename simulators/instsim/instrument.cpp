// SPDX-License-Identifier: MIT
#include "instrument.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

namespace instsim {

// Simulates the instrument behind any transport. A transport gives bytes to Session::Feed, which
// cuts them at the input terminator and passes each message to Handle; replies are queued with a
// due time until TakeDue hands them out. Sessions share the Instrument's settings, status byte,
// errors and trigger count, so a command in one session shows in the others, while partial input,
// stored messages and pending replies stay per session. There is no locking, so one thread at a
// time may use an instrument and its sessions.
Instrument::Instrument(int index, Settings settings)
    : index_(index), settings_(settings), initial_(std::move(settings)) {}

// The bit is set before the listeners run, because they read the status byte.
void Instrument::RaiseSrq() {
  stb_ |= kStbRqs;
  for (auto &listener : srq_listeners_) listener(*this);
}

// Returns the byte as it was and then clears the request: after RaiseSrq the first poll has bit
// 0x40 set and the next does not. *STB? reads the byte without clearing it.
std::uint8_t Instrument::SerialPoll() {
  std::uint8_t stb = stb_;
  stb_ &= static_cast<std::uint8_t>(~kStbRqs);
  return stb;
}

// Each code changes only the flags it names. Code 5 gives RWLS; code 6 after it ends remote but
// keeps the lockout, giving LWLS.
bool Instrument::RemoteLocal(std::uint8_t code) {
  switch (code) {
    case kRenDeassert:
    case kRenDeassertGtl: ren_ = remote_ = lockout_ = false; break;
    case kRenAssert: ren_ = true; break;
    case kRenAssertAddress: ren_ = remote_ = true; break;
    case kRenAssertLlo: ren_ = lockout_ = true; break;
    case kRenAssertAddressLlo: ren_ = remote_ = lockout_ = true; break;
    case kRenAddressGtl: remote_ = false; break;
    default: return false;
  }
  return true;
}

const char *Instrument::remote_local_state() const {
  if (remote_) return lockout_ ? "RWLS" : "REMS";
  return lockout_ ? "LWLS" : "LOCS";
}

void Instrument::PushError(std::string error) {
  // A full queue keeps its oldest entries, as instruments do.
  if (errors_.size() < 32) errors_.push_back(std::move(error));
}

// Takes the oldest entry, so each error is reported once.
std::string Instrument::PopError() {
  if (errors_.empty()) return "0,\"No error\"";
  std::string error = std::move(errors_.front());
  errors_.pop_front();
  return error;
}

void Instrument::Clear() {
  stb_ = 0;
  errors_.clear();
}

// The trigger count and the remote/local flags survive a reset, as do replies already queued in
// sessions.
void Instrument::Reset() {
  settings_ = initial_;
  Clear();
}

namespace {

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char &c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// A whole non-negative decimal number, or nullopt.
std::optional<std::uint64_t> Number(std::string_view text) {
  // from_chars for an unsigned type takes no sign and reports overflow, so "-1", "12a" and 2^64
  // all give nullopt.
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Payload bytes: letters, which no sensible termination character is.
std::string Payload(std::size_t size) {
  std::string out(size, '\0');
  // Repeats A to Z; byte 26 is 'A' again.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('A' + i % 26);
  return out;
}

}  // namespace

// Messages may be split or joined in any way: "*ID" followed by "N?\n*OP" handles "*IDN?\n" and
// keeps "*OP" for the next call.
void Session::Feed(std::string_view bytes, Clock::time_point now) {
  const char term = instrument_.settings().term_in;
  while (!bytes.empty()) {
    std::size_t end = bytes.find(term);
    if (end == std::string_view::npos) {
      partial_.append(bytes);
      if (partial_.size() > kMaxPayload) {  // a sender that never terminates
        partial_.clear();
        instrument_.PushError("-223,\"Too much data\"");
      }
      return;
    }
    partial_.append(bytes.substr(0, end + 1));
    bytes.remove_prefix(end + 1);
    // exchange empties partial_ before the message runs, so the next one starts from nothing.
    Handle(std::exchange(partial_, std::string()), now);
  }
}

void Session::Queue(std::string bytes, Clock::time_point due, bool raises_srq) {
  // Replies leave in the order they were asked for, whatever their delays.
  if (!pending_.empty()) due = std::max(due, pending_.back().due);
  pending_.push_back({due, std::move(bytes), raises_srq});
}

// For generated text. Stored messages go straight to Queue, as they must not get another
// terminator.
void Session::Reply(std::string text, Clock::time_point now) {
  text += instrument_.settings().term_out;
  Queue(std::move(text), now + instrument_.settings().delay);
}

// `message` ends with the input termination character. RECEIVE and
// RCVSLOWSRQ store the next message as it came, termination included, for
// SEND and SENDSLOWSRQ to return byte for byte.
void Session::Handle(std::string message, Clock::time_point now) {
  // Checked before any parsing, so that "*RST" sent after RECEIVE is stored and not run.
  if (mode_ != Mode::kCommand) {
    (mode_ == Mode::kReceive ? stored_ : stored_srq_) = std::move(message);
    mode_ = Mode::kCommand;
    return;
  }
  std::string_view text = Trim(message);
  if (text.empty()) return;
  // "sim:delay 50" gives header "SIM:DELAY" and argument "50". Without a space the whole text is
  // the header.
  std::size_t split = text.find(' ');
  std::string header = Upper(text.substr(0, split));
  std::string_view argument = split == std::string_view::npos ? std::string_view() : Trim(text.substr(split));
  Settings &settings = instrument_.settings();

  if (header == "RECEIVE") {
    mode_ = Mode::kReceive;
  } else if (header == "SEND") {
    Queue(stored_, now + settings.delay);
  } else if (header == "RCVSLOWSRQ") {
    mode_ = Mode::kReceiveSlowSrq;
  } else if (header == "SENDSLOWSRQ") {
    Queue(stored_srq_, now + settings.srq_delay, true);
  } else if (header == "*IDN?") {
    Reply(settings.idn, now);
  } else if (header == "*STB?") {
    Reply(std::to_string(instrument_.status_byte()), now);
  } else if (header == "*OPC?") {
    Reply("1", now);
  } else if (header == "*ESR?" || header == "*TST?") {
    Reply("0", now);
  } else if (header == "*CLS") {
    instrument_.Clear();
  } else if (header == "*RST") {
    instrument_.Reset();
  } else if (header == "*TRG") {
    instrument_.Trigger();
  } else if (header == "SIM:TRIGGERS?") {
    Reply(std::to_string(instrument_.triggers()), now);
  } else if (header == "SIM:RLSTATE?") {
    Reply(instrument_.remote_local_state(), now);
  } else if (header == "SIM:REN?") {
    Reply(instrument_.ren() ? "1" : "0", now);
  } else if (header == "*OPC" || header == "*WAI") {
  } else if (header == "SYST:ERR?" || header == "SYSTEM:ERROR?" || header == "SYST:ERR:NEXT?") {
    Reply(instrument_.PopError(), now);
  } else if (header == "DATA?") {
    // Without an argument the size set by SIM:PAYLOAD applies.
    std::optional<std::uint64_t> size = argument.empty() ? settings.payload : Number(argument);
    if (!size || *size > kMaxPayload) {
      instrument_.PushError("-222,\"Data out of range\"");
      return;
    }
    Reply(Payload(*size), now);
  } else if (header == "SIM:DELAY" || header == "SIM:PAYLOAD" || header == "SIM:SRQDELAY") {
    std::optional<std::uint64_t> value = Number(argument);
    // Delays are in milliseconds and may be at most an hour.
    if (!value || (header == "SIM:PAYLOAD" ? *value > kMaxPayload : *value > 3'600'000)) {
      instrument_.PushError("-222,\"Data out of range\"");
    } else if (header == "SIM:DELAY") {
      settings.delay = Millis(*value);
    } else if (header == "SIM:SRQDELAY") {
      settings.srq_delay = Millis(*value);
    } else {
      settings.payload = *value;
    }
  } else if (header == "SIM:DELAY?") {
    Reply(std::to_string(settings.delay.count()), now);
  } else if (header == "SIM:PAYLOAD?") {
    Reply(std::to_string(settings.payload), now);
  } else if (header == "SIM:SRQ") {
    // Queued without bytes, so the request is raised after the replies before it and sends no data
    // itself.
    Queue(std::string(), now, true);
  } else if (header == "SIM:CLOSE") {
    // Takes effect through close_requested, once pending_ is empty.
    close_requested_ = true;
  } else {
    instrument_.PushError("-113,\"Undefined header\"");
  }
}

void Session::TakeDue(Clock::time_point now, std::string &out) {
  while (!pending_.empty() && pending_.front().due <= now) {
    // struct is needed here because the member function Reply hides the type of the same name.
    struct Reply reply = std::move(pending_.front());
    pending_.pop_front();
    out += reply.bytes;
    if (reply.raises_srq) instrument_.RaiseSrq();
  }
}

std::optional<Clock::time_point> Session::NextDue() const {
  if (pending_.empty()) return std::nullopt;
  return pending_.front().due;
}

std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // A backslash at the very end has nothing to escape.
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      // Takes one digit only: \012 is a zero byte followed by "12".
      case '0': out += '\0'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        // Exactly two hex digits are required. "\x41" gives 'A', while "\x4" is too short and
        // "\x4g" stops after one digit; both are malformed.
        if (i + 2 >= text.size()) return std::nullopt;
        unsigned value = 0;
        auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
        out += static_cast<char>(value);
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

}  // namespace instsim
