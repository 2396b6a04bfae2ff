// SPDX-License-Identifier: MIT
// The serial passport: ASRL INSTR sessions on terminal devices.
//
// Resource names: ASRLn::INSTR is /dev/ttyS(n-1); a board part that is a
// path (ASRL/dev/ttyUSB0::INSTR) names the device itself. The identity of
// a resource is its device number, so that every name of one device shares
// one resource record and its locks.
//
// The session attributes of the core (time-out, termination character,
// END settings, I/O protocol) are read at each operation; the serial ones
// live here, under the session's mutex, and reach the device through
// SerialPort, the only code that talks to it.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/ioctl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "framework.h"
#include "serial_port.h"
#include "visa.h"

namespace kxvisa::asrl {
namespace {

using passport::Put;
using passport::PutBoolean;

// State of one open session, reached through Own. The mutex covers the settings but not the port:
// Read and Write call the port with the mutex free, so a long transfer does not hold up another
// thread that sets an attribute. line holds the settings that the port was opened with or last
// accepted.
struct Session {
  std::unique_ptr<SerialPort> port;
  std::mutex mu;  // guards the settings below
  LineSettings line;
  ViUInt16 end_in = VI_ASRL_END_TERMCHAR;
  ViUInt16 end_out = VI_ASRL_END_NONE;
  bool discard_null = false;
  ViUInt8 replace_char = 0;
  ViInt16 break_len = 250;
  ViInt16 break_state = VI_STATE_UNASSERTED;
  bool allow_transmit = true;
};

// Two views of one session handle: Common gives the core's attributes (time-out, termination
// character, I/O protocol), Own the serial state kept here.
kxvisaPassportSession *Common(kxvisaSession vi) { return passport::SessionOf(vi); }
Session *Own(kxvisaSession vi) { return passport::StateOf<Session>(vi); }

// The END settings of one operation, from the core's attributes and ours.
EndSettings EndFor(kxvisaSession vi) {
  kxvisaPassportSession *common = Common(vi);
  Session *s = Own(vi);
  // The settings are copied out under the mutex and returned by value, so the lock is gone before
  // any I/O starts. A setting changed while a read is waiting counts from the next operation.
  std::lock_guard<std::mutex> guard(s->mu);
  EndSettings end;
  // The override lasts for this operation only. With end_in at VI_ASRL_END_TERMCHAR and END
  // suppressed, the read runs with VI_ASRL_END_NONE, while the attribute still reads back as
  // VI_ASRL_END_TERMCHAR.
  end.end_in = common->suppressEndEn ? static_cast<ViUInt16>(VI_ASRL_END_NONE) : s->end_in;
  end.end_out = s->end_out;
  end.termchar = common->termChar;
  end.termchar_en = common->termCharEn != VI_FALSE;
  end.send_end_en = common->sendEndEn != VI_FALSE;
  end.discard_null = s->discard_null;
  end.replace_char = s->replace_char;
  end.data_bits = s->line.data_bits;
  // SetAttribute keeps break_len within 1 to 500, so the change to an unsigned type never alters
  // the value.
  end.break_len = static_cast<ViUInt16>(s->break_len);
  return end;
}

ViStatus Read(kxvisaSession vi, ViByte *buf, ViUInt32 count, ViUInt32 *ret) {
  ViUInt32 got = 0;
  // A null buffer is accepted for a count of 0. On this error *ret is left as it was.
  if (!buf && count) return VI_ERROR_USER_BUF;
  ViStatus status = Own(vi)->port->Read(buf, count, &got, EndFor(vi), Common(vi)->timeout);
  // Stored whatever the status is, so that a transfer that fails part way can still tell the
  // caller how many bytes it moved.
  if (ret) *ret = got;
  return status;
}

ViStatus Write(kxvisaSession vi, const ViByte *buf, ViUInt32 count, ViUInt32 *ret) {
  ViUInt32 sent = 0;
  if (!buf && count) return VI_ERROR_USER_BUF;
  ViStatus status = Own(vi)->port->Write(buf, count, &sent, EndFor(vi), Common(vi)->timeout);
  if (ret) *ret = sent;
  return status;
}

// IEEE 488.2 strings over the serial line, for the operations that have
// no signal of their own there.
ViStatus SendString(kxvisaSession vi, const char *text) {
  EndSettings end = EndFor(vi);
  // The strings sent here bring their own newline, so the session's END indicator for output must
  // not be added to them. Only this copy changes; the session keeps its end_out.
  end.end_out = VI_ASRL_END_NONE;
  ViUInt32 sent = 0;
  return Own(vi)->port->Write(reinterpret_cast<const ViByte *>(text), static_cast<ViUInt32>(std::strlen(text)),
                              &sent, end, Common(vi)->timeout);
}

ViStatus Clear(kxvisaSession vi) {
  ViStatus status = Own(vi)->port->DiscardAll();
  // The string goes out only after a successful discard and only under the 488.2 protocol;
  // otherwise the status of the discard is the result.
  if (status >= VI_SUCCESS && Common(vi)->ioProt == VI_PROT_4882_STRS) status = SendString(vi, "*CLS\n");
  return status;
}

// Asks for the status byte with a query and parses the text of the answer. The time-out applies to
// the write and to the read separately, so the call can take about twice that long.
ViStatus ReadSTB(kxvisaSession vi, ViUInt16 *stb) {
  if (!stb) return VI_ERROR_USER_BUF;
  if (Common(vi)->ioProt != VI_PROT_4882_STRS) return VI_ERROR_NSUP_OPER;
  ViStatus status = SendString(vi, "*STB?\n");
  if (status < VI_SUCCESS) return status;
  EndSettings end = EndFor(vi);
  // The answer ends at a newline whatever termination character the session uses. Both parts are
  // needed: termchar_en turns the test on, and end_in is taken out of play.
  end.end_in = VI_ASRL_END_NONE;
  end.termchar = '\n';
  end.termchar_en = true;
  ViByte reply[32];
  ViUInt32 got = 0;
  // One byte is kept back for the terminator: at most 31 bytes are read, so reply[got] is at worst
  // the last of the 32.
  status = Own(vi)->port->Read(reply, sizeof reply - 1, &got, end, Common(vi)->timeout);
  if (status < VI_SUCCESS) return status;
  reply[got] = 0;
  char *stop = nullptr;
  unsigned long value = std::strtoul(reinterpret_cast<char *>(reply), &stop, 10);
  // "16\n" gives 16, since strtoul stops at the newline. A reply without a leading number leaves
  // stop at the start and is an error, as is 65536, which does not fit *stb; "-1" wraps to a huge
  // value and fails the same test.
  if (stop == reinterpret_cast<char *>(reply) || value > 0xFFFF) return VI_ERROR_IO;
  *stb = static_cast<ViUInt16>(value);
  // The read may have ended with a positive completion code, such as the one for a termination
  // character; that says nothing to a caller who asked for a status byte, so it is dropped.
  return VI_SUCCESS;
}

ViStatus AssertTrigger(kxvisaSession vi, ViUInt16 protocol) {
  if (protocol != VI_TRIG_PROT_DEFAULT) return VI_ERROR_INV_PROT;
  if (Common(vi)->ioProt != VI_PROT_4882_STRS) return VI_ERROR_NSUP_OPER;
  return SendString(vi, "*TRG\n");
}

ViStatus Flush(kxvisaSession vi, ViUInt16 mask) {
  // Flushing and discarding the same direction contradict each other. Different choices for the
  // two directions, such as VI_IO_IN_BUF with VI_IO_OUT_BUF_DISCARD, pass.
  if ((mask & VI_IO_IN_BUF && mask & VI_IO_IN_BUF_DISCARD) || (mask & VI_IO_OUT_BUF && mask & VI_IO_OUT_BUF_DISCARD))
    return VI_ERROR_INV_MASK;
  return Own(vi)->port->Flush(mask, Common(vi)->timeout);
}

// Works in two stages. Live values are asked of the port without the mutex, so they can be read
// while SetLine holds it during a device call; the stored settings follow under the mutex. The
// type given to Put has to be the attribute's own width, because value is an untyped pointer to
// the caller's variable.
ViStatus GetAttribute(kxvisaSession vi, ViAttr attribute, void *value) {
  Session *s = Own(vi);
  SerialPort &port = *s->port;
  switch (attribute) {
    case VI_ATTR_ASRL_AVAIL_NUM: return Put<ViUInt32>(value, port.Available());
    case VI_ATTR_ASRL_CTS_STATE: return Put<ViInt16>(value, port.ModemLine(TIOCM_CTS));
    case VI_ATTR_ASRL_DCD_STATE: return Put<ViInt16>(value, port.ModemLine(TIOCM_CD));
    case VI_ATTR_ASRL_DSR_STATE: return Put<ViInt16>(value, port.ModemLine(TIOCM_DSR));
    case VI_ATTR_ASRL_RI_STATE: return Put<ViInt16>(value, port.ModemLine(TIOCM_RI));
    case VI_ATTR_ASRL_DTR_STATE: return Put<ViInt16>(value, port.ModemLine(TIOCM_DTR));
    case VI_ATTR_ASRL_RTS_STATE: return Put<ViInt16>(value, port.ModemLine(TIOCM_RTS));
    case VI_ATTR_ASRL_WIRE_MODE: return Put<ViInt16>(value, VI_ASRL_WIRE_232_DTE);
    default: break;
  }
  std::lock_guard<std::mutex> guard(s->mu);
  switch (attribute) {
    case VI_ATTR_ASRL_BAUD: return Put<ViUInt32>(value, s->line.baud);
    case VI_ATTR_ASRL_DATA_BITS: return Put<ViUInt16>(value, s->line.data_bits);
    case VI_ATTR_ASRL_PARITY: return Put<ViUInt16>(value, s->line.parity);
    case VI_ATTR_ASRL_STOP_BITS: return Put<ViUInt16>(value, s->line.stop_bits);
    case VI_ATTR_ASRL_FLOW_CNTRL: return Put<ViUInt16>(value, s->line.flow);
    case VI_ATTR_ASRL_XON_CHAR: return Put<ViUInt8>(value, s->line.xon);
    case VI_ATTR_ASRL_XOFF_CHAR: return Put<ViUInt8>(value, s->line.xoff);
    case VI_ATTR_ASRL_END_IN: return Put<ViUInt16>(value, s->end_in);
    case VI_ATTR_ASRL_END_OUT: return Put<ViUInt16>(value, s->end_out);
    case VI_ATTR_ASRL_DISCARD_NULL: return PutBoolean(value, s->discard_null);
    case VI_ATTR_ASRL_REPLACE_CHAR: return Put<ViUInt8>(value, s->replace_char);
    case VI_ATTR_ASRL_BREAK_LEN: return Put<ViInt16>(value, s->break_len);
    // The last state set with success, not a reading from the device.
    case VI_ATTR_ASRL_BREAK_STATE: return Put<ViInt16>(value, s->break_state);
    case VI_ATTR_ASRL_ALLOW_TRANSMIT: return PutBoolean(value, s->allow_transmit);
    default: return KXVISA_ERROR_NSUP_ATTR;
  }
}

// A new line setting goes to the device first and is kept only if the
// device took it.
ViStatus SetLine(Session *s, void (*change)(LineSettings &, ViAttrState), ViAttrState value) {
  // Held from the copy to the commit. If one thread set the baud rate and another the parity
  // without it, both could start from the same old line, and the later commit would undo the
  // earlier one.
  std::lock_guard<std::mutex> guard(s->mu);
  LineSettings line = s->line;
  change(line, value);
  ViStatus status = s->port->ApplyLine(line);
  if (status >= VI_SUCCESS) s->line = line;
  return status;
}

// Strict on purpose of the two values: VI_STATE_UNKNOWN is refused as a setting.
bool IsState(ViAttrState v) { return v == VI_STATE_ASSERTED || v == VI_STATE_UNASSERTED; }

// The first switch has to run without the mutex: SetLine takes it itself, and a std::mutex locked
// twice by one thread deadlocks. Each range test looks at the full ViAttrState before the value is
// narrowed, so high bits cannot be cut off unnoticed.
ViStatus SetAttribute(kxvisaSession vi, ViAttr attribute, ViAttrState value) {
  Session *s = Own(vi);
  switch (attribute) {
    case VI_ATTR_ASRL_BAUD:
      // Where ViAttrState has 64 bits, 0x100000001 would otherwise become a rate of 1. Whether the
      // rate itself is usable is for ApplyLine to say.
      if (value > 0xFFFFFFFFu) return VI_ERROR_NSUP_ATTR_STATE;
      return SetLine(s, [](LineSettings &l, ViAttrState v) { l.baud = static_cast<ViUInt32>(v); }, value);
    case VI_ATTR_ASRL_DATA_BITS:
      if (value < 5 || value > 8) return VI_ERROR_NSUP_ATTR_STATE;
      return SetLine(s, [](LineSettings &l, ViAttrState v) { l.data_bits = static_cast<ViUInt16>(v); }, value);
    case VI_ATTR_ASRL_PARITY:
      if (value > VI_ASRL_PAR_SPACE) return VI_ERROR_NSUP_ATTR_STATE;
      return SetLine(s, [](LineSettings &l, ViAttrState v) { l.parity = static_cast<ViUInt16>(v); }, value);
    case VI_ATTR_ASRL_STOP_BITS:
      // The stop bit constants are not consecutive (10, 15 and 20), so each is compared by itself.
      if (value != VI_ASRL_STOP_ONE && value != VI_ASRL_STOP_ONE5 && value != VI_ASRL_STOP_TWO)
        return VI_ERROR_NSUP_ATTR_STATE;
      return SetLine(s, [](LineSettings &l, ViAttrState v) { l.stop_bits = static_cast<ViUInt16>(v); }, value);
    case VI_ATTR_ASRL_FLOW_CNTRL:
      // Either method, both or none may be set; any other bit is refused, DTR/DSR flow control
      // included. The mask is widened before it is inverted so that the high bits are tested too.
      if (value & ~ViAttrState{VI_ASRL_FLOW_XON_XOFF | VI_ASRL_FLOW_RTS_CTS}) return VI_ERROR_NSUP_ATTR_STATE;
      return SetLine(s, [](LineSettings &l, ViAttrState v) { l.flow = static_cast<ViUInt16>(v); }, value);
    case VI_ATTR_ASRL_XON_CHAR:
      if (value > 0xFF) return VI_ERROR_NSUP_ATTR_STATE;
      return SetLine(s, [](LineSettings &l, ViAttrState v) { l.xon = static_cast<ViUInt8>(v); }, value);
    case VI_ATTR_ASRL_XOFF_CHAR:
      if (value > 0xFF) return VI_ERROR_NSUP_ATTR_STATE;
      return SetLine(s, [](LineSettings &l, ViAttrState v) { l.xoff = static_cast<ViUInt8>(v); }, value);
    case VI_ATTR_ASRL_DTR_STATE:
    case VI_ATTR_ASRL_RTS_STATE:
      if (!IsState(value)) return VI_ERROR_NSUP_ATTR_STATE;
      // Nothing is stored for these two lines: GetAttribute asks the port for them again.
      return s->port->SetModemLine(attribute == VI_ATTR_ASRL_DTR_STATE ? TIOCM_DTR : TIOCM_RTS,
                                   value == VI_STATE_ASSERTED);
    case VI_ATTR_ASRL_WIRE_MODE:
      return value == VI_ASRL_WIRE_232_DTE ? VI_SUCCESS : VI_ERROR_NSUP_ATTR_STATE;
    case VI_ATTR_ASRL_AVAIL_NUM:
    case VI_ATTR_ASRL_CTS_STATE:
    case VI_ATTR_ASRL_DCD_STATE:
    case VI_ATTR_ASRL_DSR_STATE:
    case VI_ATTR_ASRL_RI_STATE:
      return VI_ERROR_ATTR_READONLY;
    default: break;
  }
  std::lock_guard<std::mutex> guard(s->mu);
  switch (attribute) {
    case VI_ATTR_ASRL_END_IN:
      // A break cannot end a read: it is an output END indicator only.
      if (value > VI_ASRL_END_TERMCHAR) return VI_ERROR_NSUP_ATTR_STATE;
      s->end_in = static_cast<ViUInt16>(value);
      return VI_SUCCESS;
    case VI_ATTR_ASRL_END_OUT:
      if (value > VI_ASRL_END_BREAK) return VI_ERROR_NSUP_ATTR_STATE;
      s->end_out = static_cast<ViUInt16>(value);
      return VI_SUCCESS;
    case VI_ATTR_ASRL_DISCARD_NULL:
      if (value > 1) return VI_ERROR_NSUP_ATTR_STATE;
      s->discard_null = value == VI_TRUE;
      return VI_SUCCESS;
    case VI_ATTR_ASRL_REPLACE_CHAR:
      if (value > 0xFF) return VI_ERROR_NSUP_ATTR_STATE;
      s->replace_char = static_cast<ViUInt8>(value);
      return VI_SUCCESS;
    case VI_ATTR_ASRL_BREAK_LEN:
      // ViAttrState is unsigned, so a negative length arrives as a huge number and fails the upper
      // bound. The new length reaches the port with the EndSettings of the next operation.
      if (value < 1 || value > 500) return VI_ERROR_NSUP_ATTR_STATE;
      s->break_len = static_cast<ViInt16>(value);
      return VI_SUCCESS;
    case VI_ATTR_ASRL_BREAK_STATE: {
      if (!IsState(value)) return VI_ERROR_NSUP_ATTR_STATE;
      // The mutex stays held over the device call, so the stored state follows the order in which
      // the port was told, and a failed call leaves it unchanged.
      ViStatus status = s->port->SetBreak(value == VI_STATE_ASSERTED);
      if (status >= VI_SUCCESS) s->break_state = static_cast<ViInt16>(value);
      return status;
    }
    case VI_ATTR_ASRL_ALLOW_TRANSMIT: {
      if (value > 1) return VI_ERROR_NSUP_ATTR_STATE;
      ViStatus status = s->port->AllowTransmit(value == VI_TRUE);
      if (status >= VI_SUCCESS) s->allow_transmit = value == VI_TRUE;
      return status;
    }
    default: return KXVISA_ERROR_NSUP_ATTR;
  }
}

// The device a resource name means, or "" when the name means none.
std::string DevicePath(const kxvisaRsrcDesc *rsrc) {
  const char *board = rsrc->board;
  if (board[0] == '/') return board;
  char *end = nullptr;
  unsigned long n = std::strtoul(board, &end, 10);
  // The whole board part must be a number from 1 to 4096: "1" means /dev/ttyS0 and "4096" means
  // /dev/ttyS4095, while "0", "3x" and an empty board part name no device.
  if (end == board || *end || n < 1 || n > 4096) return "";
  return "/dev/ttyS" + std::to_string(n - 1);
}

ViBoolean Serves(const kxvisaRsrcDesc *rsrc) {
  return rsrc->intfType == KXVISA_INTF_ASRL && strcasecmp(rsrc->rsrcClass, "INSTR") == 0 ? VI_TRUE : VI_FALSE;
}

ViStatus Identify(const kxvisaRsrcDesc *rsrc, ViUInt32, kxvisaRsrcIdentity *id) {
  std::string path = DevicePath(rsrc);
  struct stat st {};
  // stat follows symbolic links, so a link to a port yields the port's own numbers. The test for a
  // character device matters because st_rdev has a meaning only for device files.
  if (path.empty() || stat(path.c_str(), &st) < 0 || !S_ISCHR(st.st_mode)) return VI_ERROR_RSRC_NFOUND;
  id->a = KXVISA_INTF_ASRL;
  id->b = 0;
  // On Linux /dev/ttyS0 is major 4, minor 64, so ASRL1::INSTR and ASRL/dev/ttyS0::INSTR both give
  // c = 4 and d = 64.
  id->c = major(st.st_rdev);
  id->d = minor(st.st_rdev);
  return VI_SUCCESS;
}

ViStatus Open(kxvisaPassportSession *session, ViUInt32) {
  // The port is opened with the default line settings of the new Session. The operations use the
  // port without a null test, so a failure here has to be passed on as the status of the open.
  std::string path = DevicePath(&session->rsrc);
  if (path.empty()) return VI_ERROR_RSRC_NFOUND;
  return passport::OpenState<Session>(session, [&](Session &s) {
    int error = 0;
    return SerialPort::Open(path, s.line, &s.port, &error);
  });
}

// viClose has begun: reads and writes still waiting in other threads
// return VI_ERROR_ABORT now rather than at their time-outs.
void Cancel(kxvisaPassportSession *session) { passport::StateOf<Session>(session)->port->Cancel(); }

// No find: the core lists the serial ports present itself.
const passport::Description kPassport = {
    .name = "ASRL", .table = "KX-VISA ASRL Passport", .serves = Serves, .identify = Identify, .open = Open,
    .close = passport::CloseState<Session>, .cancel = Cancel,
    .ops = {.read = Read, .write = Write, .getAttribute = GetAttribute, .setAttribute = SetAttribute, .clear = Clear,
            .readSTB = ReadSTB, .assertTrigger = AssertTrigger, .flush = Flush,
            .more = {{"viReadAsync", passport::Proc(visaReadAsyncFake)},
                     {"viWriteAsync", passport::Proc(visaWriteAsyncFake)}}}};

}  // namespace
}  // namespace kxvisa::asrl

// The exported way in: the functions above are local to this source and are reached through the
// kPassport table handed over here.
KXVISA_PASSPORT_EXPORT const kxvisaPassport *kxvisaPassportEntry(ViUInt32 coreVersion) {
  using namespace kxvisa::asrl;
  return kxvisa::passport::Enter(coreVersion, kPassport);
}
