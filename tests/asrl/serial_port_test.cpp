// SPDX-License-Identifier: MIT
// The serial device layer over pseudo-terminals: termios settings as the
// kernel keeps them, how reads and writes end, flow control, buffers and a
// device that goes away.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pty_pair.h"
#include "serial_port.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using kxvisa::asrl::EndSettings;
using kxvisa::asrl::LineSettings;
using kxvisa::asrl::SerialPort;
using kxvisa::test::PtyPair;

// Each test talks to a SerialPort directly, without the VISA API, and plays the instrument through
// pty_. Members are destroyed in reverse order, so the port goes before the pseudo-terminal it has
// open.
class SerialPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    int error = 0;
    ASSERT_EQ(SerialPort::Open(pty_.path(), LineSettings{}, &port_, &error), VI_SUCCESS) << error;
  }
  // The device's settings as another opener sees them.
  termios Kernel() const {
    // Terminal settings belong to the device and not to a descriptor, so a second open shows what
    // the port has really set. O_NOCTTY keeps the terminal from becoming the controlling terminal
    // of the test.
    termios tio{};
    int fd = open(pty_.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    tcgetattr(fd, &tio);
    close(fd);
    return tio;
  }
  // Makes a single read of at most count bytes, and returns what came even when the status is an
  // error.
  std::string ReadAll(ViUInt32 count, const EndSettings &end, ViUInt32 timeout, ViStatus *status) {
    std::string buf(count, '\0');
    ViUInt32 got = 0;
    *status = port_->Read(reinterpret_cast<ViByte *>(buf.data()), count, &got, end, timeout);
    buf.resize(got);
    return buf;
  }
  // Callers that pass no sent pointer check the status alone.
  ViStatus WriteText(const std::string &text, const EndSettings &end, ViUInt32 timeout = 2000,
                     ViUInt32 *sent = nullptr) {
    ViUInt32 n = 0;
    ViStatus status = port_->Write(reinterpret_cast<const ViByte *>(text.data()),
                                   static_cast<ViUInt32>(text.size()), &n, end, timeout);
    if (sent) *sent = n;
    return status;
  }

  PtyPair pty_;
  std::unique_ptr<SerialPort> port_;
};

TEST_F(SerialPortTest, LineSettings) {
  struct Case {
    const char *name;
    LineSettings line;
    speed_t speed;
    tcflag_t cflag;  // of CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS
    tcflag_t iflag;  // of IXON | IXOFF | INPCK
  };
  // Fields not named here, such as the XON and XOFF characters, keep the defaults of LineSettings.
  auto L = [](ViUInt32 baud, ViUInt16 bits, ViUInt16 parity, ViUInt16 stop, ViUInt16 flow) {
    LineSettings l;
    l.baud = baud;
    l.data_bits = bits;
    l.parity = parity;
    l.stop_bits = stop;
    l.flow = flow;
    return l;
  };
  // termios has one flag for longer stop bits, so 1.5 bits with CS5 and 2 bits with CS8 both
  // expect CSTOPB. CMSPAR turns odd parity into mark and even parity into space, which is why only
  // the mark row has PARODD as well. INPCK is expected exactly in the rows with parity.
  const std::vector<Case> cases = {
      {"9600 8N1", L(9600, 8, VI_ASRL_PAR_NONE, VI_ASRL_STOP_ONE, 0), B9600, CS8, 0},
      {"115200 7E1", L(115200, 7, VI_ASRL_PAR_EVEN, VI_ASRL_STOP_ONE, 0), B115200, CS7 | PARENB, INPCK},
      {"19200 8O2", L(19200, 8, VI_ASRL_PAR_ODD, VI_ASRL_STOP_TWO, 0), B19200, CS8 | CSTOPB | PARENB | PARODD, INPCK},
      {"300 5N1.5", L(300, 5, VI_ASRL_PAR_NONE, VI_ASRL_STOP_ONE5, 0), B300, CS5 | CSTOPB, 0},
      {"mark parity", L(4800, 6, VI_ASRL_PAR_MARK, VI_ASRL_STOP_ONE, 0), B4800, CS6 | PARENB | PARODD | CMSPAR, INPCK},
      {"space parity", L(4800, 7, VI_ASRL_PAR_SPACE, VI_ASRL_STOP_ONE, 0), B4800, CS7 | PARENB | CMSPAR, INPCK},
      {"RTS/CTS", L(57600, 8, VI_ASRL_PAR_NONE, VI_ASRL_STOP_ONE, VI_ASRL_FLOW_RTS_CTS), B57600, CS8 | CRTSCTS, 0},
      {"XON/XOFF", L(2400, 8, VI_ASRL_PAR_NONE, VI_ASRL_STOP_ONE, VI_ASRL_FLOW_XON_XOFF), B2400, CS8, IXON | IXOFF},
      {"both flows", L(921600, 8, VI_ASRL_PAR_NONE, VI_ASRL_STOP_ONE, VI_ASRL_FLOW_XON_XOFF | VI_ASRL_FLOW_RTS_CTS),
       B921600, CS8 | CRTSCTS, IXON | IXOFF},
  };
  // Only these control flags are compared; any others that BuildTermios sets are left out of the
  // check.
  const tcflag_t kC = CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS;
  // Whether this terminal keeps a setting at all, tried on it directly:
  // qemu-user, for one, drops CMSPAR and the speeds above 460800. A setting
  // the terminal cannot keep is refused.
  const tcflag_t kKept = kC & ~(CSIZE | PARENB);
  // Tries the wanted flags and speeds on the terminal without going through the port, and tells
  // whether they read back unchanged. The result decides whether ApplyLine has to accept the case
  // or refuse it.
  auto keeps = [&](const termios &wanted) {
    int fd = open(pty_.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    termios saved{}, back{};
    tcgetattr(fd, &saved);
    termios t = saved;
    // Only the flags under test are replaced; the rest stay as the terminal had them, so a
    // difference on reading back comes from the setting being tried.
    t.c_cflag = (t.c_cflag & ~kKept) | (wanted.c_cflag & kKept);
    cfsetospeed(&t, cfgetospeed(&wanted));
    cfsetispeed(&t, cfgetispeed(&wanted));
    // tcsetattr reports success if it could make any one of the changes, so its result proves
    // little. The read-back below is what counts.
    tcsetattr(fd, TCSANOW, &t);
    tcgetattr(fd, &back);
    bool kept = (back.c_cflag & kKept) == (t.c_cflag & kKept) && cfgetospeed(&back) == cfgetospeed(&t);
    // The old settings go back before ApplyLine is tried. Otherwise the probe would already have
    // set the device, and an ApplyLine that did nothing could pass.
    tcsetattr(fd, TCSANOW, &saved);
    close(fd);
    return kept;
  };
  for (const Case &c : cases) {
    // The conversion is checked first without a device, so character size and parity enable can be
    // compared here although a pseudo-terminal does not keep them.
    termios built{};
    ASSERT_EQ(kxvisa::asrl::BuildTermios(c.line, &built), VI_SUCCESS) << c.name;
    EXPECT_EQ(built.c_cflag & kC, c.cflag) << c.name;
    EXPECT_EQ(cfgetospeed(&built), c.speed) << c.name;
    // On the device, as the kernel keeps them; a pseudo-terminal forces
    // eight data bits without parity and keeps the rest.
    if (!keeps(built)) {
      EXPECT_EQ(port_->ApplyLine(c.line), VI_ERROR_NSUP_ATTR_STATE) << c.name;
      continue;
    }
    ASSERT_EQ(port_->ApplyLine(c.line), VI_SUCCESS) << c.name;
    termios tio = Kernel();
    EXPECT_EQ(cfgetospeed(&tio), c.speed) << c.name;
    EXPECT_EQ(cfgetispeed(&tio), c.speed) << c.name;
    // Both sides lose the two flags that the pseudo-terminal forces. For 19200 8O2 this leaves
    // CSTOPB and PARODD to compare; for 115200 7E1 nothing is left, so all of these flags must be
    // clear.
    EXPECT_EQ(tio.c_cflag & kC & ~(CSIZE | PARENB), c.cflag & ~(CSIZE | PARENB)) << c.name;
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | INPCK), c.iflag) << c.name;
    // Raw in both directions, errors and breaks marked in the data.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u) << c.name;
    // With PARMRK on and ISTRIP off the terminal hands out a received 0xFF as two bytes, so that
    // it differs from the 0xFF that starts an error or break mark. The port has to undo this
    // doubling when it reads.
    EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IGNBRK | BRKINT | PARMRK), tcflag_t(PARMRK)) << c.name;
    EXPECT_EQ(tio.c_oflag & OPOST, 0u) << c.name;
  }
  // Plain letters stand in for the usual control codes, so characters left at their defaults would
  // not pass.
  LineSettings chars;
  chars.flow = VI_ASRL_FLOW_XON_XOFF;
  chars.xon = 'Q';
  chars.xoff = 'S';
  ASSERT_EQ(port_->ApplyLine(chars), VI_SUCCESS);
  termios tio = Kernel();
  EXPECT_EQ(tio.c_cc[VSTART], 'Q');
  EXPECT_EQ(tio.c_cc[VSTOP], 'S');
}

TEST_F(SerialPortTest, UnsupportedLineSettingsChangeNothing) {
  LineSettings good;
  good.baud = 38400;
  ASSERT_EQ(port_->ApplyLine(good), VI_SUCCESS);
  // Taken once, before all the cases. Each refused setting is compared with this same state, so a
  // change left behind by an earlier case would show in the later ones too.
  termios before = Kernel();
  std::vector<std::pair<const char *, LineSettings>> bad;
  // Each case starts from the accepted settings and changes only what its name tells, so the
  // refusal can come from nothing else.
  auto add = [&](const char *name, auto change) {
    LineSettings l = good;
    change(l);
    bad.emplace_back(name, l);
  };
  add("baud 12345", [](LineSettings &l) { l.baud = 12345; });
  add("baud 0", [](LineSettings &l) { l.baud = 0; });
  add("4 data bits", [](LineSettings &l) { l.data_bits = 4; });
  add("9 data bits", [](LineSettings &l) { l.data_bits = 9; });
  // 1.5 stop bits go only with 5 data bits, as in the accepted 300 5N1.5 case.
  add("1.5 stop bits with 8 data bits", [](LineSettings &l) { l.stop_bits = VI_ASRL_STOP_ONE5; });
  // Two fields change here because 2 stop bits are valid with 8 data bits; it is the combination
  // with 5 that is refused.
  add("2 stop bits with 5 data bits", [](LineSettings &l) {
    l.data_bits = 5;
    l.stop_bits = VI_ASRL_STOP_TWO;
  });
  // VISA gives stop bits in tenths: 10, 15 and 20 are the valid codes, so 30 would be three stop
  // bits.
  add("stop bits 3", [](LineSettings &l) { l.stop_bits = 30; });
  add("parity 5", [](LineSettings &l) { l.parity = 5; });
  add("DTR/DSR flow", [](LineSettings &l) { l.flow = VI_ASRL_FLOW_DTR_DSR; });
  for (const auto &[name, line] : bad) {
    EXPECT_EQ(port_->ApplyLine(line), VI_ERROR_NSUP_ATTR_STATE) << name;
    termios after = Kernel();
    EXPECT_EQ(after.c_cflag, before.c_cflag) << name;
    EXPECT_EQ(cfgetospeed(&after), B38400) << name;
  }
}

TEST_F(SerialPortTest, HowReadsEnd) {
  struct Case {
    const char *name;
    std::string input;
    ViUInt32 count;
    EndSettings end;
    ViUInt32 timeout;
    ViStatus status;
    std::string data;
    std::string next;  // what a second read of the rest returns
  };
  EndSettings dflt;                      // END_IN termchar '\n'
  EndSettings none;
  none.end_in = VI_ASRL_END_NONE;
  // Starts from END_IN none, so that CR acts as the termination character and not as the END
  // indicator. The two differ in the status: VI_SUCCESS_TERM_CHAR for the first, VI_SUCCESS for
  // the second.
  EndSettings term_en = none;
  term_en.termchar = '\r';
  term_en.termchar_en = true;
  // With 7 data bits the last bit is 0x40. Of the bytes 0x01, 0x02 and 0x43 only the third has it
  // set, so the read ends there, and the byte is returned with the bit still in it.
  EndSettings last_bit = none;
  last_bit.end_in = VI_ASRL_END_LAST_BIT;
  last_bit.data_bits = 7;
  EndSettings no_null = dflt;
  no_null.discard_null = true;
  // Where two conditions meet on one byte, END wins over the count: four bytes abcd give
  // VI_SUCCESS_MAX_CNT, but abc and LF with the same count give VI_SUCCESS. The s suffix is needed
  // for inputs with NUL inside, since a plain literal would be cut at the first NUL when converted
  // to a string.
  const std::vector<Case> cases = {
      {"termchar is the END indicator", "ab\ncd\n", 100, dflt, 1000, VI_SUCCESS, "ab\n", "cd\n"},
      {"termchar with END_IN none and TERMCHAR_EN", "ab\rcd\r", 100, term_en, 1000, VI_SUCCESS_TERM_CHAR, "ab\r", "cd\r"},
      {"count reached", "abcdef\n", 4, dflt, 1000, VI_SUCCESS_MAX_CNT, "abcd", "ef\n"},
      {"count reached on the termchar", "abc\n", 4, dflt, 1000, VI_SUCCESS, "abc\n", ""},
      {"END_IN none reads through LF", "ab\ncd", 5, none, 1000, VI_SUCCESS_MAX_CNT, "ab\ncd", ""},
      {"last bit set ends the read", "\x01\x02\x43zz", 10, last_bit, 1000, VI_SUCCESS, "\x01\x02\x43", "zz"},
      {"NUL bytes discarded", "a\0b\0\n"s, 10, no_null, 1000, VI_SUCCESS, "ab\n", ""},
      {"NUL bytes kept by default", "a\0b\n"s, 10, dflt, 1000, VI_SUCCESS, "a\0b\n"s, ""},
      {"0xFF passes through", "\xFF\xFF\xFE\n", 10, dflt, 1000, VI_SUCCESS, "\xFF\xFF\xFE\n", ""},
      {"time-out counts what came", "abc", 10, dflt, 100, VI_ERROR_TMO, "abc", ""},
      {"immediate time-out returns what is there", "xy", 10, dflt, VI_TMO_IMMEDIATE, VI_ERROR_TMO, "xy", ""},
      {"zero count", "q\n", 0, dflt, 1000, VI_SUCCESS_MAX_CNT, "", "q\n"},
  };
  for (const Case &c : cases) {
    // A new terminal and port for each case, so bytes left over from one cannot reach the next.
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    std::unique_ptr<SerialPort> port;
    int error = 0;
    LineSettings line;
    // The line and the END settings both carry the number of data bits; the two are kept equal
    // here.
    line.data_bits = c.end.data_bits;
    ASSERT_EQ(SerialPort::Open(pty.path(), line, &port, &error), VI_SUCCESS);
    ASSERT_TRUE(pty.Send(c.input));
    std::this_thread::sleep_for(20ms);  // all of it is there before the immediate read
    std::string buf(c.count, '\0');
    // The odd starting value shows whether Read stores a count at all, in particular for the read
    // of zero bytes.
    ViUInt32 got = 12345;
    EXPECT_EQ(port->Read(reinterpret_cast<ViByte *>(buf.data()), c.count, &got, c.end, c.timeout), c.status)
        << c.name;
    // The limit keeps a wrong count from growing the buffer; a count that was never stored leaves
    // it at full length.
    buf.resize(std::min<std::size_t>(got, buf.size()));
    EXPECT_EQ(buf, c.data) << c.name;
    std::string rest(64, '\0');
    ViUInt32 more = 0;
    // Reads with no END condition and without waiting, so it takes whatever is left, line feeds
    // included. The status is ignored, as such a read normally ends in a time-out.
    port->Read(reinterpret_cast<ViByte *>(rest.data()), 64, &more, none, VI_TMO_IMMEDIATE);
    rest.resize(more);
    EXPECT_EQ(rest, c.next) << c.name;
  }
}

TEST_F(SerialPortTest, EscapedByteAroundTheReadBoundary) {
  // The terminal doubles a received 0xFF and hands out at most its buffer
  // (about 4 KiB) per read(2): the doubled byte falls before, on and after
  // that boundary, and the data around it comes out whole.
  for (std::size_t before = 4080; before <= 4100; ++before) {
    // The FF stands in a literal of its own because the b after it would be taken as another hex
    // digit. For a boundary at 4096 bytes, 4095 letters make the doubled byte the 4096th and
    // 4097th, one on each side.
    const std::string data = std::string(before, 'a') + "\xFF" + "b\n";
    ASSERT_TRUE(pty_.Send(data));
    std::this_thread::sleep_for(20ms);
    ViStatus status;
    // The count is well above the longest input of 4103 bytes, so the line feed ends the read and
    // not the count.
    EXPECT_EQ(ReadAll(8192, EndSettings{}, 2000, &status), data) << before;
    EXPECT_EQ(status, VI_SUCCESS) << before;
  }
}

TEST_F(SerialPortTest, ReadWaitsForDataThatComesLater) {
  // The data comes in two pieces. The first has no line feed, so the read must keep it and go on
  // waiting for the second.
  std::thread late([&] {
    std::this_thread::sleep_for(100ms);
    pty_.Send("slow");
    std::this_thread::sleep_for(50ms);
    pty_.Send("ly\n");
  });
  ViStatus status;
  EXPECT_EQ(ReadAll(100, EndSettings{}, 5000, &status), "slowly\n");
  EXPECT_EQ(status, VI_SUCCESS);
  late.join();
}

TEST_F(SerialPortTest, HowWritesEnd) {
  struct Case {
    const char *name;
    ViUInt16 end_out;
    bool send_end;
    ViUInt16 data_bits;
    std::string data;
    std::string wire;
  };
  // An END bit is also cleared in the bytes before the last, or the receiver would see the end too
  // early. With 7 data bits the bit is 0x40: 0x41 0x42 0x03 goes out as 0x01 0x02 0x43. With 8 it
  // is 0x80: 0x81 0x02 goes out as 0x01 0x82.
  const std::vector<Case> cases = {
      {"none", VI_ASRL_END_NONE, true, 8, "*IDN?", "*IDN?"},
      {"termchar appended", VI_ASRL_END_TERMCHAR, true, 8, "*IDN?", "*IDN?\n"},
      {"termchar not sent without SEND_END", VI_ASRL_END_TERMCHAR, false, 8, "*IDN?", "*IDN?"},
      {"last bit marks the last byte", VI_ASRL_END_LAST_BIT, true, 7, "\x41\x42\x03", "\x01\x02\x43"},
      {"last bit of 8 data bits", VI_ASRL_END_LAST_BIT, true, 8, "\x81\x02", "\x01\x82"},
      {"last bit left alone without SEND_END", VI_ASRL_END_LAST_BIT, false, 7, "\x41\x42", "\x41\x42"},
  };
  for (const Case &c : cases) {
    EndSettings end;
    end.end_out = c.end_out;
    end.send_end_en = c.send_end;
    end.data_bits = c.data_bits;
    end.break_len = 5;
    ViUInt32 sent = 0;
    EXPECT_EQ(WriteText(c.data, end, 2000, &sent), VI_SUCCESS) << c.name;
    EXPECT_EQ(sent, c.data.size()) << c.name;  // an appended termchar is not counted
    // Receive returns as soon as the expected number of bytes is there; the 200 ms pass in full
    // only when some are missing.
    EXPECT_EQ(pty_.Receive(200ms, c.wire.size()), c.wire) << c.name;
  }
}

TEST_F(SerialPortTest, StoppedOutputTimesOutAndResumes) {
  ASSERT_EQ(port_->AllowTransmit(false), VI_SUCCESS);
  // Far more than the terminal can buffer, so with output stopped the write cannot finish.
  const std::string big(256 * 1024, 'x');
  ViUInt32 sent = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WriteText(big, EndSettings{}, 200, &sent), VI_ERROR_TMO);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
  EXPECT_LT(sent, big.size());
  EXPECT_EQ(port_->Flush(VI_IO_OUT_BUF, 100), VI_SUCCESS);  // a pty keeps no count of queued output
  ASSERT_EQ(port_->AllowTransmit(true), VI_SUCCESS);
  // The count of the timed-out write must be right: as many bytes come out after the restart as it
  // had reported.
  EXPECT_EQ(pty_.Receive(2000ms, sent).size(), sent);
}

TEST_F(SerialPortTest, XonXoffFlowControl) {
  LineSettings line;
  line.flow = VI_ASRL_FLOW_XON_XOFF;
  ASSERT_EQ(port_->ApplyLine(line), VI_SUCCESS);
  ASSERT_TRUE(pty_.Send("\x13"));  // XOFF from the instrument
  // The XOFF must have taken effect before the writer starts, or its data could slip through.
  std::this_thread::sleep_for(20ms);
  // Starts as an error, so only a write that really succeeded passes the check after the join.
  ViStatus written = VI_ERROR_SYSTEM_ERROR;
  std::thread writer([&] { written = WriteText("held", EndSettings{}, 5000); });
  // Nothing may arrive while output is held; this waits the full 150 ms.
  EXPECT_EQ(pty_.Receive(150ms), "");
  ASSERT_TRUE(pty_.Send("\x11reply\n"));  // XON, then data
  EXPECT_EQ(pty_.Receive(2000ms, 4), "held");
  writer.join();
  EXPECT_EQ(written, VI_SUCCESS);
  ViStatus status;
  EXPECT_EQ(ReadAll(100, EndSettings{}, 1000, &status), "reply\n");  // XON/XOFF are not data
  EXPECT_EQ(status, VI_SUCCESS);
}

TEST_F(SerialPortTest, InputDiscardAndAvailableCount) {
  ASSERT_TRUE(pty_.Send("one\ntwo\nthree"));
  std::this_thread::sleep_for(30ms);
  // Four bytes each for the first two lines and five for the last word, which has no line feed.
  EXPECT_EQ(port_->Available(), 13u);
  ViStatus status;
  EXPECT_EQ(ReadAll(100, EndSettings{}, 1000, &status), "one\n");
  EXPECT_EQ(port_->Available(), 9u);  // read ahead into the port's buffer, still counted
  // In the first round, nine bytes from the earlier input are still waiting when the new line
  // arrives, so the flush has to clear old and new input alike. The second round starts empty and
  // tries the other mask.
  for (ViUInt16 mask : {ViUInt16(VI_IO_IN_BUF_DISCARD), ViUInt16(VI_IO_IN_BUF)}) {
    ASSERT_TRUE(pty_.Send("stale\n"));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(port_->Flush(mask, 1000), VI_SUCCESS);
    EXPECT_EQ(port_->Available(), 0u);
    EXPECT_EQ(ReadAll(100, EndSettings{}, 50, &status), "") << mask;
    EXPECT_EQ(status, VI_ERROR_TMO);
  }
  // New input still gets through after the discards.
  ASSERT_TRUE(pty_.Send("fresh\n"));
  EXPECT_EQ(ReadAll(100, EndSettings{}, 1000, &status), "fresh\n");
  ASSERT_TRUE(pty_.Send("gone\n"));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(port_->DiscardAll(), VI_SUCCESS);
  EXPECT_EQ(port_->Available(), 0u);
}

TEST_F(SerialPortTest, ReadAndWriteFromTwoThreads) {
  // The instrument echoes; one thread writes lines while another reads
  // them back, and attribute reads come in between.
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    // The short wait in Receive lets the loop look at the stop flag about every 20 ms when nothing
    // arrives.
    while (!stop) {
      std::string got = pty_.Receive(20ms);
      if (!got.empty()) pty_.Send(got);
    }
  });
  constexpr int kLines = 300;
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) {
      std::string line = "line " + std::to_string(i) + "\n";
      // In a thread a failed ASSERT only leaves this lambda. The reading loop then ends by its own
      // time-outs.
      ASSERT_EQ(WriteText(line, EndSettings{}, 5000), VI_SUCCESS);
    }
  });
  int bad = 0;
  for (int i = 0; i < kLines; ++i) {
    ViStatus status;
    std::string line = ReadAll(64, EndSettings{}, 5000, &status);
    // Mistakes are counted instead of asserted: leaving the test here would destroy threads that
    // are still joinable, which ends the program.
    bad += status != VI_SUCCESS || line != "line " + std::to_string(i) + "\n";
    (void)port_->Available();
  }
  EXPECT_EQ(bad, 0);
  writer.join();
  // The echo may stop only after the last line has been read back, so the flag is set after the
  // reading loop and the writer are done.
  stop = true;
  echo.join();
}

TEST_F(SerialPortTest, CancelEndsEveryWait) {
  // With output stopped the writer is stuck once the buffers are full, and the reader has no
  // input, so both are waiting when Cancel comes.
  ASSERT_EQ(port_->AllowTransmit(false), VI_SUCCESS);
  ViStatus read_status = VI_SUCCESS, write_status = VI_SUCCESS;
  std::thread reader([&] { ReadAll(10, EndSettings{}, VI_TMO_INFINITE, &read_status); });
  std::thread writer([&] { write_status = WriteText(std::string(1 << 20, 'x'), EndSettings{}, VI_TMO_INFINITE); });
  // Gives both threads time to start waiting.
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  port_->Cancel();
  reader.join();
  writer.join();
  // The time is taken after both joins, so one Cancel must have released the reader and the
  // writer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(read_status, VI_ERROR_ABORT);
  EXPECT_EQ(write_status, VI_ERROR_ABORT);
  // And every later wait, even with data there.
  ASSERT_TRUE(pty_.Send("late\n"));
  ViStatus status;
  ReadAll(10, EndSettings{}, VI_TMO_INFINITE, &status);
  EXPECT_EQ(status, VI_ERROR_ABORT);
}

TEST_F(SerialPortTest, LinesAndBreaksOfAPseudoTerminal) {
  // A pseudo-terminal has no modem lines: their state is unknown, and
  // setting one is refused.
  for (int line : {TIOCM_CTS, TIOCM_CD, TIOCM_DSR, TIOCM_RI, TIOCM_DTR, TIOCM_RTS})
    EXPECT_EQ(port_->ModemLine(line), VI_STATE_UNKNOWN) << line;
  EXPECT_EQ(port_->SetModemLine(TIOCM_DTR, true), VI_ERROR_NSUP_ATTR_STATE);
  // Breaks are accepted (and go nowhere). qemu-user does not implement the
  // break requests: they are refused there as by a device without breaks.
  ViStatus on = port_->SetBreak(true);
  // Both the status and ENOSYS are required for the skip, so a refusal for another reason still
  // fails the test.
  if (on == VI_ERROR_NSUP_ATTR_STATE && port_->last_error() == ENOSYS)
    GTEST_SKIP() << "break requests are not implemented here (qemu-user)";
  EXPECT_EQ(on, VI_SUCCESS);
  EXPECT_EQ(port_->SetBreak(false), VI_SUCCESS);
  EXPECT_EQ(port_->SendBreak(1), VI_SUCCESS);
  // END_OUT break: the data, then the break.
  EndSettings end;
  end.end_out = VI_ASRL_END_BREAK;
  end.break_len = 5;
  ViUInt32 sent = 0;
  EXPECT_EQ(WriteText("abc", end, 2000, &sent), VI_SUCCESS);
  // The break is not counted as a byte.
  EXPECT_EQ(sent, 3u);
  EXPECT_EQ(pty_.Receive(500ms, 3), "abc");
}

TEST_F(SerialPortTest, DeviceThatGoesAway) {
  ASSERT_TRUE(pty_.Send("partial"));
  std::this_thread::sleep_for(20ms);
  // Closing the master hangs up the slave for every opener, although PtyPair still holds a slave
  // descriptor of its own.
  pty_.CloseMaster();
  ViStatus status;
  auto start = std::chrono::steady_clock::now();
  // The input has no line feed and is shorter than the count, so only the loss of the device can
  // end this read early. Whether the bytes sent before the hang-up still arrive is left open.
  std::string got = ReadAll(100, EndSettings{}, 10000, &status);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // not left to the time-out
  EXPECT_EQ(status, VI_ERROR_IO);
  EXPECT_EQ(port_->last_error(), EIO);
  ViUInt32 sent = 0;
  EXPECT_EQ(WriteText("x", EndSettings{}, 1000, &sent), VI_ERROR_IO);
  (void)got;
}

TEST(SerialPortOpen, Errors) {
  char file[] = "/tmp/kxvisa-asrl-XXXXXX";
  // Creates an ordinary file, so the path exists and can be opened but is no terminal.
  int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  close(fd);
  // A directory exists too, but it cannot be opened for writing, so it is reported as a system
  // error and not as a device that was not found.
  const std::vector<std::pair<std::string, ViStatus>> cases = {
      {"/dev/kxvisa-no-such-device", VI_ERROR_RSRC_NFOUND},
      {file, VI_ERROR_RSRC_NFOUND},  // not a terminal
      {"/tmp", VI_ERROR_SYSTEM_ERROR},
  };
  for (const auto &[path, expected] : cases) {
    std::unique_ptr<SerialPort> port;
    int error = 0;
    EXPECT_EQ(SerialPort::Open(path, LineSettings{}, &port, &error), expected) << path;
    // After a failure the caller gets no port, and the error number tells the cause.
    EXPECT_FALSE(port) << path;
    EXPECT_NE(error, 0) << path;
  }
  unlink(file);
}

}  // namespace
