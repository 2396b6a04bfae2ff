// SPDX-License-Identifier: MIT
#include "serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <thread>

namespace kxvisa::asrl {
namespace {

using Clock = std::chrono::steady_clock;

// One row of kSpeeds. termios takes a B constant and not the number itself, so each supported rate
// needs a pair; the codes need not equal the rates.
struct Speed {
  ViUInt32 baud;
  speed_t code;
};

// BuildTermios searches this table for an exact match: 9600 gives B9600, while 9700 finds nothing
// and is refused instead of being rounded to a neighbour.
constexpr Speed kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// Milliseconds left before the deadline, for poll: -1 waits for ever.
class Deadline {
 public:
  // The end is fixed once on the steady clock, so several waits of one operation share a single
  // time-out, and a change of the system time does not move it. With VI_TMO_INFINITE end_ is still
  // computed but not consulted.
  explicit Deadline(ViUInt32 timeout_ms)
      : infinite_(timeout_ms == VI_TMO_INFINITE), end_(Clock::now() + std::chrono::milliseconds(timeout_ms)) {}
  int PollMs() const {
    if (infinite_) return -1;
    // Rounded up: with 0.4 ms left this gives 1, not 0, so poll sleeps through the remainder
    // instead of reporting a time-out early. The cap below keeps the result within an int.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
  }
  bool Passed() const { return !infinite_ && Clock::now() >= end_; }

 private:
  bool infinite_;
  Clock::time_point end_;
};

}  // namespace

// Keeps the errno behind a status for last_error(). Statuses returned without Fail, such as a
// refused setting or a time-out, leave the earlier value in place.
ViStatus SerialPort::Fail(ViStatus status, int error) {
  last_error_ = error;
  return status;
}

ViStatus SerialPort::Open(const std::string &path, const LineSettings &line, std::unique_ptr<SerialPort> *port,
                          int *error) {
  int fd;
  do {
    // O_NOCTTY keeps the device from becoming the controlling terminal of the process. O_NONBLOCK
    // makes read and write return EAGAIN instead of blocking, which leaves all waiting to Wait,
    // where time-out and Cancel work.
    fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *error = errno;
    switch (errno) {
      case ENOENT: case ENXIO: case ENODEV: case ENOTDIR: return VI_ERROR_RSRC_NFOUND;
      case EBUSY: return VI_ERROR_RSRC_BUSY;
      default: return VI_ERROR_SYSTEM_ERROR;
    }
  }
  if (!isatty(fd)) {
    *error = ENOTTY;
    // The errno is stored before close, which may overwrite it.
    close(fd);
    return VI_ERROR_RSRC_NFOUND;
  }
  int cancel_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancel_fd < 0) {
    *error = errno;
    close(fd);
    return VI_ERROR_SYSTEM_ERROR;
  }
  // From here the object owns both descriptors: if ApplyLine fails below, the destructor of p
  // closes them.
  std::unique_ptr<SerialPort> p(new SerialPort(fd, cancel_fd));
  struct stat st {};
  // Unix 98 pseudo-terminal slaves: majors 136 to 143.
  p->pseudo_terminal_ = fstat(fd, &st) == 0 && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
  ViStatus status = p->ApplyLine(line);
  if (status < VI_SUCCESS) {
    *error = p->last_error_;
    return status;
  }
  *error = 0;
  *port = std::move(p);
  return VI_SUCCESS;
}

SerialPort::~SerialPort() {
  close(fd_);
  close(cancel_fd_);
}

void SerialPort::Cancel() {
  // The flag is set before the eventfd is written, so a waiter woken by it finds cancelled_ true
  // and reports VI_ERROR_ABORT, not an I/O error. The counter is not read back, so the descriptor
  // stays readable for later waits too.
  cancelled_ = true;
  const uint64_t one = 1;
  ssize_t n = write(cancel_fd_, &one, sizeof one);
  (void)n;  // a full counter is readable already
}

// Callers tell the two meanings of -1 apart by looking at cancelled_ first and at errno only when
// it is false.
int SerialPort::Wait(short events, int timeout_ms) {
  for (;;) {
    if (cancelled_) return -1;
    pollfd p[2] = {{fd_, events, 0}, {cancel_fd_, POLLIN, 0}};
    int r = poll(p, 2, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    // Cancelling wins when the device is ready as well. Hang-up and error events on the device
    // count as ready (1): the read or write that follows then returns the actual error.
    if (p[1].revents) return -1;
    return 1;
  }
}

// All values are checked before the first change, so a refused setting leaves *tio as it was.
ViStatus BuildTermios(const LineSettings &line, termios *tio) {
  speed_t speed = 0;
  bool known = false;
  for (const Speed &s : kSpeeds) {
    if (s.baud == line.baud) {
      speed = s.code;
      known = true;
    }
  }
  if (!known || line.data_bits < 5 || line.data_bits > 8) return VI_ERROR_NSUP_ATTR_STATE;
  // Linux sends 1.5 stop bits for CSTOPB with five data bits, two otherwise.
  if (line.stop_bits == VI_ASRL_STOP_ONE5 ? line.data_bits != 5
                                            : line.stop_bits != VI_ASRL_STOP_ONE && line.stop_bits != VI_ASRL_STOP_TWO)
    return VI_ERROR_NSUP_ATTR_STATE;
  // With five data bits CSTOPB would give 1.5 stop bits, so two cannot be had.
  if (line.stop_bits == VI_ASRL_STOP_TWO && line.data_bits == 5) return VI_ERROR_NSUP_ATTR_STATE;
  if (line.parity > VI_ASRL_PAR_SPACE) return VI_ERROR_NSUP_ATTR_STATE;
  if (line.flow & ~(VI_ASRL_FLOW_XON_XOFF | VI_ASRL_FLOW_RTS_CTS)) return VI_ERROR_NSUP_ATTR_STATE;

  // cfmakeraw leaves INPCK, IXOFF and IXANY as they were: settings of an
  // earlier call must not survive into this one.
  cfmakeraw(tio);
  // IGNPAR has to be off, or characters with errors would be dropped before PARMRK could mark
  // them. PARMRK is set after cfmakeraw because cfmakeraw clears it.
  tio->c_iflag &= ~(INPCK | IXOFF | IXANY | IGNPAR);
  tio->c_iflag |= PARMRK;
  // CLOCAL ignores the modem status lines, so a missing carrier does not hang up the port; CREAD
  // enables the receiver.
  tio->c_cflag |= CLOCAL | CREAD;
  tio->c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  // The range check above keeps the index within 0..3: seven data bits take kSizes[2], CS7.
  tio->c_cflag |= kSizes[line.data_bits - 5];
  if (line.stop_bits != VI_ASRL_STOP_ONE) tio->c_cflag |= CSTOPB;
  switch (line.parity) {
    case VI_ASRL_PAR_ODD: tio->c_cflag |= PARENB | PARODD; break;
    case VI_ASRL_PAR_EVEN: tio->c_cflag |= PARENB; break;
    // CMSPAR makes the parity bit constant, and PARODD then selects its value: set for mark (1),
    // clear for space (0).
    case VI_ASRL_PAR_MARK: tio->c_cflag |= PARENB | CMSPAR | PARODD; break;
    case VI_ASRL_PAR_SPACE: tio->c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  if (line.parity != VI_ASRL_PAR_NONE) tio->c_iflag |= INPCK;
  if (line.flow & VI_ASRL_FLOW_XON_XOFF) tio->c_iflag |= IXON | IXOFF;
  if (line.flow & VI_ASRL_FLOW_RTS_CTS) tio->c_cflag |= CRTSCTS;
  tio->c_cc[VSTART] = static_cast<cc_t>(line.xon);
  tio->c_cc[VSTOP] = static_cast<cc_t>(line.xoff);
  // With VMIN 0 a read without input could return 0, which Read takes for a device that went away.
  tio->c_cc[VMIN] = 1;
  tio->c_cc[VTIME] = 0;
  cfsetispeed(tio, speed);
  cfsetospeed(tio, speed);
  return VI_SUCCESS;
}

// Works by reading the settings, changing a copy, writing it and reading back to compare.
// write_mu_ keeps a change of speed or frame from falling into the middle of a Write.
ViStatus SerialPort::ApplyLine(const LineSettings &line) {
  std::lock_guard<std::mutex> guard(write_mu_);
  termios before{};
  if (tcgetattr(fd_, &before) < 0) return Fail(VI_ERROR_SYSTEM_ERROR, errno);
  termios tio = before;
  ViStatus status = BuildTermios(line, &tio);
  if (status < VI_SUCCESS) return status;
  if (pseudo_terminal_) {
    // A pseudo-terminal carries bytes, not frames: the kernel keeps eight
    // data bits without parity whatever is asked (and glibc reports the
    // change as an error), so the frame stays a setting of the session.
    tio.c_cflag = (tio.c_cflag & ~(CSIZE | PARENB)) | CS8;
  }
  // TCSANOW applies the change at once, without waiting for queued output.
  if (tcsetattr(fd_, TCSANOW, &tio) < 0) return Fail(VI_ERROR_SYSTEM_ERROR, errno);
  // tcsetattr succeeds when any of the changes took; a device that refused
  // one gets its previous settings back.
  termios now{};
  if (tcgetattr(fd_, &now) < 0) return Fail(VI_ERROR_SYSTEM_ERROR, errno);
  const tcflag_t checked = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS;
  // Compared with tio, not with `line`, so the frame substituted for a pseudo-terminal passes the
  // check.
  if ((now.c_cflag & checked) != (tio.c_cflag & checked) || cfgetospeed(&now) != cfgetospeed(&tio)) {
    tcsetattr(fd_, TCSANOW, &before);
    return VI_ERROR_NSUP_ATTR_STATE;
  }
  // Set only once the device has accepted the settings. Atomic because Read looks at it under
  // read_mu_, not under write_mu_.
  parity_on_ = line.parity != VI_ASRL_PAR_NONE;
  return VI_SUCCESS;
}

// A state machine whose state is the length of mark_: 0 for plain data, 1 after 0xFF, 2 after 0xFF
// 0x00. So 0xFF 0xFF becomes the data byte 0xFF, 0xFF 0x00 0x00 becomes kBreak, and 0xFF 0x00 0x41
// becomes 0x241, that is kError | 0x41. Since mark_ outlives the call, a sequence may be split
// between two chunks at any point.
void SerialPort::Decode(const unsigned char *raw, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = raw[i];
    if (mark_.empty()) {
      if (c == 0xFF) {
        mark_.push_back(static_cast<char>(c));
      } else {
        rx_.push_back(c);
      }
      continue;
    }
    if (mark_.size() == 1) {
      if (c == 0xFF) {  // a doubled 0xFF is one data byte
        rx_.push_back(0xFF);
        mark_.clear();
      } else if (c == 0x00) {
        mark_.push_back('\0');
      } else {  // not a mark the line discipline makes; keep both bytes
        rx_.push_back(0xFF);
        rx_.push_back(c);
        mark_.clear();
      }
      continue;
    }
    rx_.push_back(c == 0x00 ? kBreak : static_cast<unsigned short>(kError | c));
    mark_.clear();
  }
}

// Serves decoded items from rx_ first and goes to the device only when they run out before an end
// condition. One read(2) may bring more than the caller wants; the surplus stays in rx_ for the
// next call.
ViStatus SerialPort::Read(ViByte *buf, ViUInt32 count, ViUInt32 *ret, const EndSettings &end,
                          ViUInt32 timeout_ms) {
  std::lock_guard<std::mutex> guard(read_mu_);
  Deadline deadline(timeout_ms);
  // Seven data bits give 0x40, eight give 0x80.
  const unsigned last_bit = 1u << (end.data_bits - 1);
  ViUInt32 n = 0;
  std::size_t used = 0;
  ViStatus status = VI_SUCCESS_MAX_CNT;
  for (;;) {
    // A count of 0 returns VI_SUCCESS_MAX_CNT at once, without touching the device.
    bool done = n >= count;
    while (!done && used < rx_.size()) {
      unsigned short item = rx_[used++];
      if (item == kBreak) continue;  // a break carries no data
      // An error ends the read even when there is room left, so the replaced character is the last
      // one in buf and the caller knows which one it was.
      if (item & kError) {
        buf[n++] = end.replace_char;
        status = parity_on_ ? VI_ERROR_ASRL_PARITY : VI_ERROR_ASRL_FRAMING;
        done = true;
        continue;
      }
      ViByte b = static_cast<ViByte>(item);
      if (end.discard_null && b == 0) continue;
      buf[n++] = b;
      // The end conditions are tested before the count, so a terminator in the last free place
      // reports itself and not VI_SUCCESS_MAX_CNT. END_TERMCHAR also goes before termchar_en when
      // both match.
      if ((end.end_in == VI_ASRL_END_LAST_BIT && (b & last_bit)) ||
          (end.end_in == VI_ASRL_END_TERMCHAR && b == end.termchar)) {
        status = VI_SUCCESS;
        done = true;
      } else if (end.termchar_en && b == end.termchar) {
        status = VI_SUCCESS_TERM_CHAR;
        done = true;
      } else if (n == count) {
        status = VI_SUCCESS_MAX_CNT;
        done = true;
      }
    }
    if (done) break;
    // Here all of rx_ has been consumed. Resetting used matters: the erase after the loop would
    // otherwise remove the same items twice.
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(used));
    used = 0;

    // Once the deadline has passed, or with a time-out of 0, poll still looks once, so input that
    // has already arrived is picked up.
    int r = Wait(POLLIN, deadline.PollMs());
    if (r < 0) {
      status = cancelled_ ? VI_ERROR_ABORT : Fail(VI_ERROR_IO, errno);
      break;
    }
    if (r == 0) {
      status = VI_ERROR_TMO;
      break;
    }
    unsigned char raw[4096];
    ssize_t got = read(fd_, raw, sizeof raw);
    if (got > 0) {
      Decode(raw, static_cast<std::size_t>(got));
    } else if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
      // A wake-up that brought no data must not prolong the wait past the deadline.
      if (deadline.Passed()) {
        status = VI_ERROR_TMO;
        break;
      }
    } else {
      // End of file or EIO: the device went away (a hang-up, an unplugged
      // adapter, the other side of a pseudo-terminal closed).
      status = Fail(VI_ERROR_IO, got == 0 ? EIO : errno);
      break;
    }
  }
  rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(used));
  *ret = n;
  return status;
}

ViStatus SerialPort::Write(const ViByte *buf, ViUInt32 count, ViUInt32 *ret, const EndSettings &end,
                           ViUInt32 timeout_ms) {
  std::lock_guard<std::mutex> guard(write_mu_);
  Deadline deadline(timeout_ms);
  // Without send_end_en the bytes go out unchanged straight from buf; framed is filled only when
  // the END indicator alters or lengthens the data.
  const bool send_end = end.send_end_en;
  std::vector<ViByte> framed;
  const ViByte *data = buf;
  std::size_t size = count;
  if (send_end && end.end_out == VI_ASRL_END_LAST_BIT) {
    // The last data bit marks the final byte and is clear on the others.
    const ViByte last_bit = static_cast<ViByte>(1u << (end.data_bits - 1));
    framed.assign(buf, buf + count);
    // With eight data bits 0x81 0x02 goes out as 0x01 0x82: the top bit is lost on all but the
    // last byte, where it is forced on.
    for (auto &b : framed) b = static_cast<ViByte>(b & ~last_bit);
    if (!framed.empty()) framed.back() = static_cast<ViByte>(framed.back() | last_bit);
    data = framed.data();
  } else if (send_end && end.end_out == VI_ASRL_END_TERMCHAR) {
    framed.assign(buf, buf + count);
    framed.push_back(end.termchar);
    data = framed.data();
    size = framed.size();
  }
  // Counts what was sent including an appended termchar, so it can reach count + 1; *ret is
  // limited to count below. If only the termchar is left over, *ret equals count while the status
  // tells of the failure.
  std::size_t sent = 0;
  ViStatus status = VI_SUCCESS;
  while (sent < size) {
    ssize_t n = write(fd_, data + sent, size - sent);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      status = Fail(VI_ERROR_IO, errno);
      break;
    }
    // The write is tried first, and waiting starts only when the kernel's buffer is full.
    int r = Wait(POLLOUT, deadline.PollMs());
    if (r == 0) {
      status = VI_ERROR_TMO;
      break;
    }
    if (r < 0) {
      status = cancelled_ ? VI_ERROR_ABORT : Fail(VI_ERROR_IO, errno);
      break;
    }
  }
  *ret = static_cast<ViUInt32>(std::min<std::size_t>(sent, count));
  if (status == VI_SUCCESS && send_end && end.end_out == VI_ASRL_END_BREAK) {
    // The break follows the data: wait until the data has left.
    for (;;) {
      int queued = 0;
      // If the queue length cannot be read, the output is taken as gone. *ret is already set, so a
      // cancel or time-out here still reports the bytes written.
      if (ioctl(fd_, TIOCOUTQ, &queued) < 0 || queued == 0) break;
      if (cancelled_) return VI_ERROR_ABORT;
      if (deadline.Passed()) return VI_ERROR_TMO;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // write_mu_ is held already and is not recursive, so SendBreak must not be called here.
    status = SendBreakLocked(end.break_len);
  }
  return status;
}

namespace {
// A device (or an emulator) that cannot send breaks refuses the request
// itself; anything else is an I/O failure.
ViStatus BreakFailure(int error) {
  return error == ENOSYS || error == ENOTTY || error == EINVAL ? VI_ERROR_NSUP_ATTR_STATE : VI_ERROR_IO;
}
}  // namespace

ViStatus SerialPort::SendBreakLocked(ViUInt16 ms) {
  if (ioctl(fd_, TIOCSBRK) < 0) return Fail(BreakFailure(errno), errno);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  // The device accepted the start of the break, so a failure now is an I/O error and not a missing
  // feature.
  if (ioctl(fd_, TIOCCBRK) < 0) return Fail(VI_ERROR_IO, errno);
  return VI_SUCCESS;
}

ViStatus SerialPort::SendBreak(ViUInt16 ms) {
  std::lock_guard<std::mutex> guard(write_mu_);
  return SendBreakLocked(ms);
}

// With true the break condition outlasts the call, until SetBreak(false) or the end of a SendBreak
// clears it.
ViStatus SerialPort::SetBreak(bool asserted) {
  std::lock_guard<std::mutex> guard(write_mu_);
  if (ioctl(fd_, asserted ? TIOCSBRK : TIOCCBRK) < 0) return Fail(BreakFailure(errno), errno);
  return VI_SUCCESS;
}

ViStatus SerialPort::Flush(ViUInt16 mask, ViUInt32 timeout_ms) {
  // The order read_mu_, then write_mu_ is the same in DiscardAll; taking them the other way round
  // in one place could deadlock.
  std::lock_guard<std::mutex> read_guard(read_mu_);
  std::lock_guard<std::mutex> write_guard(write_mu_);
  if (mask & (VI_IO_IN_BUF | VI_IO_IN_BUF_DISCARD)) {
    rx_.clear();
    // A half-received mark must go too, or the first new byte would be decoded as its
    // continuation: after a leftover 0xFF 0x00, an 'A' would become an error item.
    mark_.clear();
    if (tcflush(fd_, TCIFLUSH) < 0) return Fail(VI_ERROR_IO, errno);
  }
  // Discarding wins when both output bits are set, as nothing is left to wait for.
  if (mask & VI_IO_OUT_BUF_DISCARD) {
    if (tcflush(fd_, TCOFLUSH) < 0) return Fail(VI_ERROR_IO, errno);
  } else if (mask & VI_IO_OUT_BUF) {
    // tcdrain would wait for ever on output stopped by flow control.
    Deadline deadline(timeout_ms);
    for (;;) {
      int queued = 0;
      // The queue is looked at before the deadline, so a time-out of 0 succeeds when nothing is
      // queued.
      if (ioctl(fd_, TIOCOUTQ, &queued) < 0 || queued == 0) break;
      if (cancelled_) return VI_ERROR_ABORT;
      if (deadline.Passed()) return VI_ERROR_TMO;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return VI_SUCCESS;
}

ViStatus SerialPort::DiscardAll() {
  std::lock_guard<std::mutex> read_guard(read_mu_);
  std::lock_guard<std::mutex> write_guard(write_mu_);
  rx_.clear();
  mark_.clear();
  // Output is restarted only after the flush; the other way round, stopped data could still go
  // out.
  if (tcflush(fd_, TCIOFLUSH) < 0 || tcflow(fd_, TCOON) < 0) return Fail(VI_ERROR_IO, errno);
  return VI_SUCCESS;
}

// While output is stopped, Write can still fill the kernel's buffer, then waits for room until its
// time-out.
ViStatus SerialPort::AllowTransmit(bool allow) {
  std::lock_guard<std::mutex> guard(write_mu_);
  if (tcflow(fd_, allow ? TCOON : TCOOFF) < 0) return Fail(VI_ERROR_IO, errno);
  return VI_SUCCESS;
}

ViInt16 SerialPort::ModemLine(int line) {
  int bits = 0;
  if (ioctl(fd_, TIOCMGET, &bits) < 0) return VI_STATE_UNKNOWN;
  return (bits & line) ? VI_STATE_ASSERTED : VI_STATE_UNASSERTED;
}

ViStatus SerialPort::SetModemLine(int line, bool asserted) {
  std::lock_guard<std::mutex> guard(write_mu_);
  // TIOCMBIS and TIOCMBIC change only the bits given, so the other modem lines keep their state
  // without a read first.
  if (ioctl(fd_, asserted ? TIOCMBIS : TIOCMBIC, &line) < 0) return Fail(VI_ERROR_NSUP_ATTR_STATE, errno);
  return VI_SUCCESS;
}

ViUInt32 SerialPort::Available() {
  std::lock_guard<std::mutex> guard(read_mu_);
  int queued = 0;
  if (ioctl(fd_, FIONREAD, &queued) < 0) queued = 0;
  std::size_t data = 0;
  // Breaks are left out because Read stores nothing for them; error items count because Read
  // stores a replacement. 'A', a break and a marked 'B' make 2.
  for (unsigned short item : rx_) data += item != kBreak;
  return static_cast<ViUInt32>(data + static_cast<std::size_t>(queued));
}

}  // namespace kxvisa::asrl
