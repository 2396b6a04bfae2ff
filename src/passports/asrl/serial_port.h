// SPDX-License-Identifier: MIT
// A serial device through termios: the serial passport's only contact with
// the operating system.
//
// What it relies on: a terminal device opened non-blocking, in raw mode with
// PARMRK, so that a received break and characters with parity or framing
// errors arrive as marked sequences in the data stream (0xFF 0x00 0x00 and
// 0xFF 0x00 c; a real 0xFF arrives doubled) and can be told apart from data;
// poll for waiting with a time-out, on the device and an eventfd that
// Cancel makes readable; tcflush, tcflow and TIOCOUTQ for the
// buffers; TIOCSBRK/TIOCCBRK for breaks; TIOCMGET/TIOCMSET for the modem
// lines, where the device has them (a pseudo-terminal has none).
//
// Threads: reads hold read_mu_, writes write_mu_; an operation that needs
// both (Flush, Clear) takes read_mu_ first. Line settings are applied under
// write_mu_. The settings of one call are passed in by value, so nothing
// else is shared.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <termios.h>

#include "visa.h"

namespace kxvisa::asrl {

struct LineSettings {
  ViUInt32 baud = 9600;
  ViUInt16 data_bits = 8;                    // 5..8
  ViUInt16 parity = VI_ASRL_PAR_NONE;
  ViUInt16 stop_bits = VI_ASRL_STOP_ONE;     // 10, 15 (five data bits only), 20
  ViUInt16 flow = VI_ASRL_FLOW_NONE;         // a mask: XON/XOFF and RTS/CTS
  ViUInt8 xon = 0x11;
  ViUInt8 xoff = 0x13;
};

// How one read or write ends.
struct EndSettings {
  ViUInt16 end_in = VI_ASRL_END_TERMCHAR;    // END indicator on input (not a break)
  ViUInt16 end_out = VI_ASRL_END_NONE;       // END indicator on output
  ViUInt8 termchar = '\n';
  bool termchar_en = false;                  // reads also stop after termchar
  bool send_end_en = true;                   // writes send the END indicator
  bool discard_null = false;                 // received NUL bytes are dropped
  ViUInt8 replace_char = 0;                  // stands for a character received with an error
  ViUInt16 data_bits = 8;                    // where the last bit is
  ViUInt16 break_len = 250;                  // milliseconds, for END_OUT break
};

// The termios settings for `line` on top of `tio`: raw, PARMRK, the frame,
// speed and flow control. VI_ERROR_NSUP_ATTR_STATE for a value termios
// cannot express.
ViStatus BuildTermios(const LineSettings &line, termios *tio);

class SerialPort {
 public:
  // Opens a terminal device and puts it in raw mode with `line`. The status
  // is what viOpen returns; *error gets the errno behind it.
  static ViStatus Open(const std::string &path, const LineSettings &line, std::unique_ptr<SerialPort> *port,
                       int *error);
  ~SerialPort();
  SerialPort(const SerialPort &) = delete;
  SerialPort &operator=(const SerialPort &) = delete;

  // VI_ERROR_NSUP_ATTR_STATE for a value the device or termios cannot take;
  // the device keeps its previous settings then.
  ViStatus ApplyLine(const LineSettings &line);

  // Reads until count bytes (VI_SUCCESS_MAX_CNT), the END indicator of
  // end_in (VI_SUCCESS), termchar with termchar_en (VI_SUCCESS_TERM_CHAR),
  // a character received with an error (VI_ERROR_ASRL_PARITY or
  // VI_ERROR_ASRL_FRAMING, the character replaced and counted), or the
  // time-out (VI_ERROR_TMO); *ret counts the bytes stored in every case.
  ViStatus Read(ViByte *buf, ViUInt32 count, ViUInt32 *ret, const EndSettings &end, ViUInt32 timeout_ms);
  // Writes all of buf within the time-out, then the END indicator of
  // end_out when send_end_en is set. *ret counts bytes of buf written.
  ViStatus Write(const ViByte *buf, ViUInt32 count, ViUInt32 *ret, const EndSettings &end, ViUInt32 timeout_ms);

  // The I/O buffer bits of a flush mask: VI_IO_IN_BUF and
  // VI_IO_IN_BUF_DISCARD discard what was received and not read;
  // VI_IO_OUT_BUF waits until the output has left (VI_ERROR_TMO after the
  // time-out); VI_IO_OUT_BUF_DISCARD drops it. Other bits are ignored.
  ViStatus Flush(ViUInt16 mask, ViUInt32 timeout_ms);
  // Discards both directions and restarts output stopped by AllowTransmit.
  ViStatus DiscardAll();

  // VI_ERROR_NSUP_ATTR_STATE where the device cannot send a break.
  ViStatus SetBreak(bool asserted);
  ViStatus SendBreak(ViUInt16 ms);
  ViStatus AllowTransmit(bool allow);
  // VI_STATE_ASSERTED, VI_STATE_UNASSERTED, or VI_STATE_UNKNOWN when the
  // device has no such line. `line` is a TIOCM_ bit.
  ViInt16 ModemLine(int line);
  ViStatus SetModemLine(int line, bool asserted);
  // Bytes received and not yet read.
  ViUInt32 Available();

  // Makes every wait of this port, now and later, end at once with
  // VI_ERROR_ABORT: the session is closing. Safe from any thread.
  void Cancel();

  int last_error() const { return last_error_; }

 private:
  SerialPort(int fd, int cancel_fd) : fd_(fd), cancel_fd_(cancel_fd) {}
  // poll on the device and the cancel descriptor: 1 ready, 0 time-out,
  // -1 cancelled or failed (errno set, EINTR retried).
  int Wait(short events, int timeout_ms);
  // Appends the bytes of one read(2) to rx_, decoding the PARMRK marks; a
  // mark cut by the end of the chunk waits in mark_ for the next one.
  void Decode(const unsigned char *raw, std::size_t n);
  ViStatus Fail(ViStatus status, int error);
  ViStatus SendBreakLocked(ViUInt16 ms);  // write_mu_ held

  int fd_;
  int cancel_fd_;  // an eventfd, readable once Cancel ran
  std::atomic<bool> cancelled_{false};
  bool pseudo_terminal_ = false;
  int last_error_ = 0;
  std::mutex read_mu_;
  std::mutex write_mu_;
  // Decoded input: 0..255 data, kBreak, or kError | character.
  std::vector<unsigned short> rx_;  // guarded by read_mu_
  std::string mark_;                // guarded by read_mu_
  std::atomic<bool> parity_on_{false};  // names the error of a marked character
  static constexpr unsigned short kBreak = 0x100;
  static constexpr unsigned short kError = 0x200;
};

}  // namespace kxvisa::asrl
