// SPDX-License-Identifier: MIT
// ASRL INSTR sessions through the VISA API of the core library, with the
// instrument simulator on a pseudo-terminal: the whole path from viOpen to
// termios and back.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim_process.h"
#include "visa.h"

namespace {

using namespace std::chrono_literals;

// The core library is loaded as applications load it, after main has
// chosen this process's namespace for the library's named objects (the
// library attaches as it loads). Declarations come from the standard
// header; every call goes through the loaded library.
void *g_core = nullptr;
// A failed lookup ends the whole process, because VI calls the returned pointer in the same
// expression and has no place to check it for null.
void *Symbol(const char *name) {
  void *p = g_core ? dlsym(g_core, name) : nullptr;
  if (!p) {
    std::fprintf(stderr, "%s: %s\n", name, dlerror());
    std::abort();
  }
  return p;
}
#define VI(name) (reinterpret_cast<decltype(&::name)>(Symbol(#name)))

using kxvisa::test::SimProcess;

// Each test gets a simulator, a resource manager session and an instrument session of its own.
// TearDown runs before the members are destroyed, so the sessions close while the simulator object
// still exists.
class AsrlSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT leaves SetUp and skips the test body, but TearDown still runs. That is why
    // both handles start as VI_NULL and are tested before they are closed.
    ASSERT_TRUE(sim_.ok());
    ASSERT_EQ(sim_.ptys().size(), 1u);
    // The device path is put straight into the resource name: /dev/pts/5 gives
    // ASRL/dev/pts/5::INSTR.
    name_ = "ASRL" + sim_.ptys()[0] + "::INSTR";
    ASSERT_EQ(VI(viOpenDefaultRM)(&rm_), VI_SUCCESS);
    ASSERT_EQ(VI(viOpen)(rm_, name_.c_str(), VI_NULL, 2000, &vi_), VI_SUCCESS) << name_;
    // Two seconds bound each transfer, so a reply that never comes fails the test instead of
    // hanging it.
    ASSERT_EQ(VI(viSetAttribute)(vi_, VI_ATTR_TMO_VALUE, 2000), VI_SUCCESS);
  }
  void TearDown() override {
    // The handle is null after a failed set-up, and also when a test has closed the session
    // itself. The instrument session goes first, since closing the resource manager would close it
    // too and its own close could not be checked.
    if (vi_) {
      EXPECT_EQ(VI(viClose)(vi_), VI_SUCCESS);
    }
    if (rm_) {
      EXPECT_EQ(VI(viClose)(rm_), VI_SUCCESS);
    }
  }
  ViStatus Write(const std::string &text, ViUInt32 *count = nullptr) {
    ViUInt32 n = 0;
    ViStatus status = VI(viWrite)(vi_, reinterpret_cast<ViConstBuf>(text.data()), static_cast<ViUInt32>(text.size()), &n);
    if (count) *count = n;
    return status;
  }
  // The string is cut to the count that viRead reports, whatever the status, so a read that times
  // out still shows what had arrived.
  std::string Read(ViStatus *status, ViUInt32 count = 256) {
    std::string buf(count, '\0');
    ViUInt32 n = 0;
    *status = VI(viRead)(vi_, reinterpret_cast<ViBuf>(buf.data()), count, &n);
    buf.resize(n);
    return buf;
  }
  std::string Query(const std::string &text) {
    ViStatus status = Write(text);
    // VISA errors are negative and completion codes such as VI_SUCCESS_TERM_CHAR positive, so only
    // values below VI_SUCCESS count as failures. The failure goes into the returned text, where
    // the caller's comparison prints it.
    if (status < VI_SUCCESS) return "<write failed>";
    std::string reply = Read(&status);
    return status < VI_SUCCESS ? "<read failed: " + reply + ">" : reply;
  }

  SimProcess sim_{{"--pty"}};
  std::string name_;
  ViSession rm_ = VI_NULL;
  ViSession vi_ = VI_NULL;
};

TEST_F(AsrlSession, QueryAndResourceAttributes) {
  EXPECT_EQ(Query("*IDN?\n"), "KX-VISA,InstSim,SIM0,1.0\n");
  ViUInt16 intf = 0;
  EXPECT_EQ(VI(viGetAttribute)(vi_, VI_ATTR_INTF_TYPE, &intf), VI_SUCCESS);
  EXPECT_EQ(intf, VI_INTF_ASRL);
  // The defaults a fresh session reports.
  ViUInt32 baud = 0;
  // The starting values differ from the expected defaults, so a call that reports success without
  // storing anything is caught. Parity starts at 99, for example, because VI_ASRL_PAR_NONE is 0.
  ViUInt16 bits = 0, parity = 99, stop = 0, flow = 99, end_in = 0, end_out = 99;
  EXPECT_EQ(VI(viGetAttribute)(vi_, VI_ATTR_ASRL_BAUD, &baud), VI_SUCCESS);
  EXPECT_EQ(VI(viGetAttribute)(vi_, VI_ATTR_ASRL_DATA_BITS, &bits), VI_SUCCESS);
  EXPECT_EQ(VI(viGetAttribute)(vi_, VI_ATTR_ASRL_PARITY, &parity), VI_SUCCESS);
  EXPECT_EQ(VI(viGetAttribute)(vi_, VI_ATTR_ASRL_STOP_BITS, &stop), VI_SUCCESS);
  EXPECT_EQ(VI(viGetAttribute)(vi_, VI_ATTR_ASRL_FLOW_CNTRL, &flow), VI_SUCCESS);
  EXPECT_EQ(VI(viGetAttribute)(vi_, VI_ATTR_ASRL_END_IN, &end_in), VI_SUCCESS);
  EXPECT_EQ(VI(viGetAttribute)(vi_, VI_ATTR_ASRL_END_OUT, &end_out), VI_SUCCESS);
  EXPECT_EQ(baud, 9600u);
  EXPECT_EQ(bits, 8);
  EXPECT_EQ(parity, VI_ASRL_PAR_NONE);
  EXPECT_EQ(stop, VI_ASRL_STOP_ONE);
  EXPECT_EQ(flow, VI_ASRL_FLOW_NONE);
  EXPECT_EQ(end_in, VI_ASRL_END_TERMCHAR);
  EXPECT_EQ(end_out, VI_ASRL_END_NONE);
}

TEST_F(AsrlSession, SerialAttributes) {
  struct Case {
    ViAttr attr;
    ViAttrState value;
    ViStatus status;
  };
  // The rows run in order on one session and build on each other: the stop bit rows depend on the
  // 7 data bits set above them. For baud rate, data bits, parity, stop bits and flow control the
  // refused value follows an accepted one, so the read-back below shows whether a refusal
  // disturbed it.
  const std::vector<Case> cases = {
      {VI_ATTR_ASRL_BAUD, 115200, VI_SUCCESS},
      {VI_ATTR_ASRL_BAUD, 12345, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_ASRL_DATA_BITS, 7, VI_SUCCESS},
      {VI_ATTR_ASRL_DATA_BITS, 9, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_ASRL_PARITY, VI_ASRL_PAR_EVEN, VI_SUCCESS},
      {VI_ATTR_ASRL_PARITY, 7, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_ASRL_STOP_BITS, VI_ASRL_STOP_TWO, VI_SUCCESS},
      {VI_ATTR_ASRL_STOP_BITS, VI_ASRL_STOP_ONE5, VI_ERROR_NSUP_ATTR_STATE},  // 7 data bits
      {VI_ATTR_ASRL_FLOW_CNTRL, VI_ASRL_FLOW_RTS_CTS, VI_SUCCESS},
      {VI_ATTR_ASRL_FLOW_CNTRL, VI_ASRL_FLOW_DTR_DSR, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_ASRL_END_IN, VI_ASRL_END_BREAK, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_ASRL_END_OUT, VI_ASRL_END_BREAK, VI_SUCCESS},
      {VI_ATTR_ASRL_BREAK_LEN, 0, VI_ERROR_NSUP_ATTR_STATE},
      {VI_ATTR_ASRL_BREAK_LEN, 10, VI_SUCCESS},
      {VI_ATTR_ASRL_AVAIL_NUM, 0, VI_ERROR_ATTR_READONLY},
      {VI_ATTR_ASRL_CTS_STATE, 0, VI_ERROR_ATTR_READONLY},
      {VI_ATTR_ASRL_DTR_STATE, VI_STATE_ASSERTED, VI_ERROR_NSUP_ATTR_STATE},  // a pty has no DTR
      {VI_ATTR_ASRL_WIRE_MODE, VI_ASRL_WIRE_485_4, VI_ERROR_NSUP_ATTR_STATE},
  };
  for (const Case &c : cases)
    EXPECT_EQ(VI(viSetAttribute)(vi_, c.attr, c.value), c.status) << std::hex << c.attr << " = " << std::dec << c.value;
  // Accepted values read back; refused ones left the earlier value.
  ViUInt32 baud = 0;
  // Zero is none of the values expected below, so the status of these reads need not be checked: a
  // failed read shows in the comparison.
  ViUInt16 bits = 0, parity = 0, stop = 0, flow = 0;
  // Line states are signed, as VI_STATE_UNKNOWN is -1.
  ViInt16 cts = 0;
  VI(viGetAttribute)(vi_, VI_ATTR_ASRL_BAUD, &baud);
  VI(viGetAttribute)(vi_, VI_ATTR_ASRL_DATA_BITS, &bits);
  VI(viGetAttribute)(vi_, VI_ATTR_ASRL_PARITY, &parity);
  VI(viGetAttribute)(vi_, VI_ATTR_ASRL_STOP_BITS, &stop);
  VI(viGetAttribute)(vi_, VI_ATTR_ASRL_FLOW_CNTRL, &flow);
  EXPECT_EQ(baud, 115200u);
  EXPECT_EQ(bits, 7);
  EXPECT_EQ(parity, VI_ASRL_PAR_EVEN);
  EXPECT_EQ(stop, VI_ASRL_STOP_TWO);
  EXPECT_EQ(flow, VI_ASRL_FLOW_RTS_CTS);
  EXPECT_EQ(VI(viGetAttribute)(vi_, VI_ATTR_ASRL_CTS_STATE, &cts), VI_SUCCESS);
  EXPECT_EQ(cts, VI_STATE_UNKNOWN);
}

TEST_F(AsrlSession, TerminationAndTimeOut) {
  // Stored data with CR inside: END_IN termchar (LF) ends the read.
  EXPECT_EQ(Query("RECEIVE\na\rb\nSEND\n"), "a\rb\n");
  // END_IN none with TERMCHAR_EN on CR.
  ASSERT_EQ(VI(viSetAttribute)(vi_, VI_ATTR_ASRL_END_IN, VI_ASRL_END_NONE), VI_SUCCESS);
  ASSERT_EQ(VI(viSetAttribute)(vi_, VI_ATTR_TERMCHAR, '\r'), VI_SUCCESS);
  ASSERT_EQ(VI(viSetAttribute)(vi_, VI_ATTR_TERMCHAR_EN, VI_TRUE), VI_SUCCESS);
  // The stored line comes back as four bytes, x CR y LF. The first read stops after the CR and
  // leaves two bytes for the next.
  ASSERT_EQ(Write("RECEIVE\nx\ry\nSEND\n"), VI_SUCCESS);
  ViStatus status;
  EXPECT_EQ(Read(&status), "x\r");
  EXPECT_EQ(status, VI_SUCCESS_TERM_CHAR);
  // The remaining bytes hold no CR, and LF ends nothing with END_IN none. Only the count of 2 can
  // end this read before the time-out.
  EXPECT_EQ(Read(&status, 2), "y\n");
  EXPECT_EQ(status, VI_SUCCESS_MAX_CNT);
  // Nothing more comes: the time-out, with nothing counted.
  ASSERT_EQ(VI(viSetAttribute)(vi_, VI_ATTR_TMO_VALUE, 100), VI_SUCCESS);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Read(&status), "");
  EXPECT_EQ(status, VI_ERROR_TMO);
  // The limit is a little under the 100 ms time-out, to leave room for rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
  // END_OUT termchar: the termination character (now CR) goes after the data.
  ASSERT_EQ(VI(viSetAttribute)(vi_, VI_ATTR_TMO_VALUE, 2000), VI_SUCCESS);
  // LF now does two jobs: it is what END_OUT appends to the command, and, with TERMCHAR_EN still
  // on, what ends the read of the reply.
  ASSERT_EQ(VI(viSetAttribute)(vi_, VI_ATTR_TERMCHAR, '\n'), VI_SUCCESS);
  ASSERT_EQ(VI(viSetAttribute)(vi_, VI_ATTR_ASRL_END_OUT, VI_ASRL_END_TERMCHAR), VI_SUCCESS);
  ViUInt32 count = 0;
  ASSERT_EQ(Write("*IDN?", &count), VI_SUCCESS);
  // The LF added on the wire is not counted: five bytes were passed in and five are reported.
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(Read(&status), "KX-VISA,InstSim,SIM0,1.0\n");
}

TEST_F(AsrlSession, FlushClearStatusByteAndTrigger) {
  ASSERT_EQ(Write("*IDN?\n"), VI_SUCCESS);
  // Reading the attribute does not wait for input, so the reply needs time to arrive first.
  std::this_thread::sleep_for(100ms);
  ViUInt32 avail = 0;
  EXPECT_EQ(VI(viGetAttribute)(vi_, VI_ATTR_ASRL_AVAIL_NUM, &avail), VI_SUCCESS);
  // The whole identification reply, 24 characters and its LF.
  EXPECT_EQ(avail, 25u);
  EXPECT_EQ(VI(viFlush)(vi_, VI_IO_IN_BUF_DISCARD), VI_SUCCESS);
  // Two input buffer operations in one mask are refused.
  EXPECT_EQ(VI(viFlush)(vi_, VI_IO_IN_BUF | VI_IO_IN_BUF_DISCARD), VI_ERROR_INV_MASK);
  ASSERT_EQ(VI(viSetAttribute)(vi_, VI_ATTR_TMO_VALUE, 100), VI_SUCCESS);
  ViStatus status;
  EXPECT_EQ(Read(&status), "");
  EXPECT_EQ(status, VI_ERROR_TMO);
  ASSERT_EQ(VI(viSetAttribute)(vi_, VI_ATTR_TMO_VALUE, 2000), VI_SUCCESS);

  // Without 488.2 strings there is no status byte or trigger on a serial line.
  ViUInt16 stb = 0;
  EXPECT_EQ(VI(viReadSTB)(vi_, &stb), VI_ERROR_NSUP_OPER);
  EXPECT_EQ(VI(viAssertTrigger)(vi_, VI_TRIG_PROT_DEFAULT), VI_ERROR_NSUP_OPER);
  EXPECT_EQ(VI(viGpibControlREN)(vi_, VI_GPIB_REN_ASSERT), VI_ERROR_NSUP_OPER);
  ASSERT_EQ(VI(viSetAttribute)(vi_, VI_ATTR_IO_PROT, VI_PROT_4882_STRS), VI_SUCCESS);
  ASSERT_EQ(Write("SIM:SRQ\n"), VI_SUCCESS);
  // The answer to *OPC? shows that the instrument has already handled SIM:SRQ, so the status byte
  // can be read without a pause.
  EXPECT_EQ(Query("*OPC?\n"), "1\n");
  EXPECT_EQ(VI(viReadSTB)(vi_, &stb), VI_SUCCESS);
  // 64 is bit 6 of the status byte, the request for service.
  EXPECT_EQ(stb, 64);
  EXPECT_EQ(VI(viAssertTrigger)(vi_, VI_TRIG_PROT_DEFAULT), VI_SUCCESS);
  EXPECT_EQ(Query("SIM:TRIGGERS?\n"), "1\n");
  // viClear discards pending input and sends *CLS.
  ASSERT_EQ(Write("*IDN?\n"), VI_SUCCESS);
  // The reply must already be waiting when viClear runs. One that arrived after the discard would
  // be left in front of the status byte read below.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(VI(viClear)(vi_), VI_SUCCESS);
  EXPECT_EQ(VI(viReadSTB)(vi_, &stb), VI_SUCCESS);
  EXPECT_EQ(stb, 0);
}

TEST_F(AsrlSession, CloseEndsAReadInAnotherThread) {
  // Without a time-out, only the close can end the read.
  ASSERT_EQ(VI(viSetAttribute)(vi_, VI_ATTR_TMO_VALUE, VI_TMO_INFINITE), VI_SUCCESS);
  ViStatus status = VI_SUCCESS;
  std::thread reader([&] { Read(&status); });
  // Gives the reader time to get into viRead before the session is closed under it.
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(VI(viClose)(vi_), VI_SUCCESS);
  // Keeps TearDown from closing the session a second time.
  vi_ = VI_NULL;
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_LT(status, VI_SUCCESS);
}

TEST(AsrlOpen, MissingDeviceAndSecondSession) {
  ViSession rm = VI_NULL, vi = VI_NULL;
  ASSERT_EQ(VI(viOpenDefaultRM)(&rm), VI_SUCCESS);
  EXPECT_EQ(VI(viOpen)(rm, "ASRL/dev/kxvisa-no-such-tty::INSTR", VI_NULL, 1000, &vi), VI_ERROR_RSRC_NFOUND);
  // Two sessions on one device share its resource record, whatever name
  // each used (here the device's path and a link to it, as ASRL1 and
  // /dev/ttyS0 are one port): an exclusive lock of one keeps the other's I/O
  // out.
  SimProcess sim({"--pty"});
  ASSERT_TRUE(sim.ok());
  std::string name = "ASRL" + sim.ptys()[0] + "::INSTR";
  // The process id keeps test runs at the same time from using the same link.
  std::string link = "/tmp/kxvisa-tty-link." + std::to_string(getpid());
  ASSERT_EQ(symlink(sim.ptys()[0].c_str(), link.c_str()), 0);
  ViSession a = VI_NULL, b = VI_NULL;
  ASSERT_EQ(VI(viOpen)(rm, name.c_str(), VI_NULL, 1000, &a), VI_SUCCESS);
  ViStatus opened = VI(viOpen)(rm, ("ASRL" + link + "::INSTR").c_str(), VI_NULL, 1000, &b);
  // The link is needed only while the session opens. It is removed before the status is checked,
  // so a failed open leaves none behind.
  unlink(link.c_str());
  ASSERT_EQ(opened, VI_SUCCESS);
  ASSERT_EQ(VI(viLock)(a, VI_EXCLUSIVE_LOCK, 1000, VI_NULL, VI_NULL), VI_SUCCESS);
  ViUInt32 n = 0;
  EXPECT_EQ(VI(viWrite)(b, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &n), VI_ERROR_RSRC_LOCKED);
  EXPECT_EQ(VI(viUnlock)(a), VI_SUCCESS);
  // The same write now succeeds, so the lock alone had kept it out.
  EXPECT_EQ(VI(viWrite)(b, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, &n), VI_SUCCESS);
  EXPECT_EQ(VI(viClose)(a), VI_SUCCESS);
  EXPECT_EQ(VI(viClose)(b), VI_SUCCESS);
  EXPECT_EQ(VI(viClose)(rm), VI_SUCCESS);
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A namespace of this process's own for the library's named objects.
  char ns[64];
  // Process 1234 gets the namespace kxa1234. with its final dot. The variables must be set before
  // dlopen, because the library attaches while it loads.
  snprintf(ns, sizeof ns, "kxa%ld.", long(getpid()));
  setenv("KXVISA_NAMESPACE", ns, 1);
  // The last argument 0 lets a registry already named in the environment win, while the namespace
  // above is always replaced.
  setenv("KXVISA_REGISTRY", KXVISA_TEST_REGISTRY, 0);
  // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test. RTLD_LOCAL
  // keeps the library's symbols out of the global scope, so they are reached through this handle.
  g_core = dlopen(KXVISA_TEST_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!g_core) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  return RUN_ALL_TESTS();
}
