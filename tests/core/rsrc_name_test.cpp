// SPDX-License-Identifier: MIT
// Resource names through viParseRsrcEx: the canonical names PyVISA's own
// parser gives, defaults filled in, case of the interface type and class
// ignored, and malformed names refused. LAN addresses are only parsed.
#include <gtest/gtest.h>

#include "core/core_fixture.h"
#include "core/rsrc_name.h"

namespace kxvisa::coretest {
namespace {

struct NameCase {
  const char *name;
  ViUInt16 intfType;
  ViUInt16 intfNum;
  const char *rsrcClass;
  const char *canonical;
};

class ParseTest : public CoreTest {};

TEST_F(ParseTest, CanonicalNames) {
  const NameCase cases[] = {
      {"ASRL1::INSTR", VI_INTF_ASRL, 1, "INSTR", "ASRL1::INSTR"},
      {"ASRL1", VI_INTF_ASRL, 1, "INSTR", "ASRL1::INSTR"},
      {"ASRL/dev/ttyUSB0::INSTR", VI_INTF_ASRL, 0, "INSTR", "ASRL/dev/ttyUSB0::INSTR"},
      {"GPIB::1::1::INSTR", VI_INTF_GPIB, 0, "INSTR", "GPIB0::1::1::INSTR"},
      {"GPIB::1::INSTR", VI_INTF_GPIB, 0, "INSTR", "GPIB0::1::0::INSTR"},
      {"GPIB1::1::INSTR", VI_INTF_GPIB, 1, "INSTR", "GPIB1::1::0::INSTR"},
      {"GPIB1::1", VI_INTF_GPIB, 1, "INSTR", "GPIB1::1::0::INSTR"},
      {"GPIB::INTFC", VI_INTF_GPIB, 0, "INTFC", "GPIB0::INTFC"},
      {"GPIB3::INTFC", VI_INTF_GPIB, 3, "INTFC", "GPIB3::INTFC"},
      {"TCPIP::127.0.134.102", VI_INTF_TCPIP, 0, "INSTR", "TCPIP0::127.0.134.102::inst0::INSTR"},
      {"TCPIP::dev.company.com::INSTR", VI_INTF_TCPIP, 0, "INSTR", "TCPIP0::dev.company.com::inst0::INSTR"},
      {"TCPIP3::dev.company.com::inst3::INSTR", VI_INTF_TCPIP, 3, "INSTR", "TCPIP3::dev.company.com::inst3::INSTR"},
      {"TCPIP3::127.1.2.3::inst3::INSTR", VI_INTF_TCPIP, 3, "INSTR", "TCPIP3::127.1.2.3::inst3::INSTR"},
      {"TCPIP::127.1.2.3::999::SOCKET", VI_INTF_TCPIP, 0, "SOCKET", "TCPIP0::127.1.2.3::999::SOCKET"},
      {"TCPIP2::127.1.2.3::999::SOCKET", VI_INTF_TCPIP, 2, "SOCKET", "TCPIP2::127.1.2.3::999::SOCKET"},
      {"tcpip::127.1.2.3::999::socket", VI_INTF_TCPIP, 0, "SOCKET", "TCPIP0::127.1.2.3::999::SOCKET"},
      {"USB::0x1234::125::A22-5::INSTR", VI_INTF_USB, 0, "INSTR", "USB0::0x1234::125::A22-5::0::INSTR"},
      {"USB2::0x1234::125::A22-5::INSTR", VI_INTF_USB, 2, "INSTR", "USB2::0x1234::125::A22-5::0::INSTR"},
      {"USB::0x1234::125::A22-5", VI_INTF_USB, 0, "INSTR", "USB0::0x1234::125::A22-5::0::INSTR"},
      {"USB::0x1234::125::A22-5::3::INSTR", VI_INTF_USB, 0, "INSTR", "USB0::0x1234::125::A22-5::3::INSTR"},
      {"USB1::0x1234::125::A22-5::3", VI_INTF_USB, 1, "INSTR", "USB1::0x1234::125::A22-5::3::INSTR"},
      {"USB::0x1234::125::A22-5::RAW", VI_INTF_USB, 0, "RAW", "USB0::0x1234::125::A22-5::0::RAW"},
      {"USB2::0x1234::125::A22-5::3::RAW", VI_INTF_USB, 2, "RAW", "USB2::0x1234::125::A22-5::3::RAW"},
      {"VXI::1::INSTR", VI_INTF_VXI, 0, "INSTR", "VXI0::1::INSTR"},
      {"VXI2::BACKPLANE", VI_INTF_VXI, 2, "BACKPLANE", nullptr},
      {"VXI::1::BACKPLANE", VI_INTF_VXI, 0, "BACKPLANE", "VXI0::1::BACKPLANE"},
      {"VXI::MEMACC", VI_INTF_VXI, 0, "MEMACC", "VXI0::MEMACC"},
      {"PXI::3::BACKPLANE", VI_INTF_PXI, 0, "BACKPLANE", "PXI0::3::BACKPLANE"},
      {"PXI1::MEMACC", VI_INTF_PXI, 1, "MEMACC", "PXI1::MEMACC"},
  };
  for (const NameCase &c : cases) {
    SCOPED_TRACE(c.name);
    ViUInt16 type = 0, num = 0;
    ViChar cls[VI_FIND_BUFLEN] = "?", expanded[VI_FIND_BUFLEN] = "?", alias[VI_FIND_BUFLEN] = "?";
    ViStatus status = viParseRsrcEx(rm_, c.name, &type, &num, cls, expanded, alias);
    if (!c.canonical) {
      EXPECT_EQ(status, VI_ERROR_INV_RSRC_NAME);  // a part missing
      continue;
    }
    ASSERT_EQ(status, VI_SUCCESS);
    EXPECT_EQ(type, c.intfType);
    EXPECT_EQ(num, c.intfNum);
    EXPECT_STREQ(cls, c.rsrcClass);
    EXPECT_STREQ(expanded, c.canonical);
    EXPECT_STREQ(alias, "");
    EXPECT_EQ(viParseRsrc(rm_, c.name, &type, &num), VI_SUCCESS);
  }
}

TEST_F(ParseTest, MalformedNames) {
  const char *bad[] = {
      "RJ45::1",                        // unknown interface type
      "PXI::1",                         // no class and no default class
      "GPIB::1::RAW",                   // class of another type
      "GPIB::INSTR",                    // not enough parts
      "GPIB1::1::1::1::INSTR",          // too many parts
      "GPIB::::INSTR",                  // empty primary address
      "GPIB::x::INSTR",                 // not a number
      "GPIBx::1::INSTR",                // board not a number
      "TCPIP::127.1.2.3::SOCKET",         // no port
      "TCPIP::127.1.2.3::port::SOCKET",   // port not a number
      "TCPIP::host:::inst0::INSTR",     // a part running into its separator
      "",
  };
  for (const char *name : bad) {
    SCOPED_TRACE(name);
    ViUInt16 type = 0, num = 0;
    EXPECT_EQ(viParseRsrc(rm_, name, &type, &num), VI_ERROR_INV_RSRC_NAME);
  }
  std::string tooLong = "TCPIP::" + std::string(300, 'h') + "::1::SOCKET";
  ViUInt16 type, num;
  EXPECT_EQ(viParseRsrc(rm_, tooLong.c_str(), &type, &num), VI_ERROR_INV_RSRC_NAME);
}

TEST_F(ParseTest, NeedsAResourceManager) {
  ViUInt16 type, num;
  EXPECT_EQ(viParseRsrc(VI_NULL, "ASRL1::INSTR", &type, &num), VI_ERROR_INV_OBJECT);
  EXPECT_EQ(viParseRsrc(rm_ + 1, "ASRL1::INSTR", &type, &num), VI_ERROR_INV_OBJECT);
}

// Serial devices are listed with the board number clients convert the
// board part to, where the device has one; the name listed must parse back
// to that board.
TEST_F(ParseTest, SerialPortsAreListedByNumber) {
  const struct {
    const char *path, *name;
    ViUInt16 board;
  } cases[] = {
      {"/dev/ttyS0", "ASRL1::INSTR", 1},
      {"/dev/ttyS9", "ASRL10::INSTR", 10},
      {"/dev/ttyS31", "ASRL32::INSTR", 32},
      {"/dev/ttyUSB0", "ASRL/dev/ttyUSB0::INSTR", 0},
      {"/dev/ttyACM2", "ASRL/dev/ttyACM2::INSTR", 0},
      {"/dev/ttyS01", "ASRL/dev/ttyS01::INSTR", 0},  // not the kernel's spelling of port 1
      {"/dev/ttySAC0", "ASRL/dev/ttySAC0::INSTR", 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(kxvisa::core::SerialPortResource(c.path), c.name) << c.path;
    ViUInt16 type = 0, board = 0xFFFF;
    EXPECT_EQ(viParseRsrc(rm_, c.name, &type, &board), VI_SUCCESS) << c.name;
    EXPECT_EQ(board, c.board) << c.name;
  }
}

}  // namespace
}  // namespace kxvisa::coretest
