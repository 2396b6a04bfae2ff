// SPDX-License-Identifier: MIT
// Resource names: parsing into the parts a passport needs and the
// canonical form, with the defaults of each interface type filled in.
// Parsing only reads the text; it never resolves a host or opens a device.
#ifndef KXVISA_CORE_RSRC_NAME_H
#define KXVISA_CORE_RSRC_NAME_H

#include <string>

#include "kxvisa/passport.h"

namespace kxvisa::core {

// VI_SUCCESS with *out filled, or VI_ERROR_INV_RSRC_NAME (unknown interface
// type or class, a part missing, too many parts, a number that is not one).
ViStatus ParseRsrcName(const char *name, kxvisaRsrcDesc *out);
// The resource name a serial device is listed by: /dev/ttySn is ASRL(n+1),
// the board number clients expect; any other device keeps its path
// (ASRL/dev/ttyUSB0::INSTR). The serial passport takes both forms as one
// resource.
// Header-only so that the tests check it directly: no device is needed.
inline std::string SerialPortResource(const std::string &path) {
  const std::string prefix = "/dev/ttyS";
  const std::string digits = path.size() > prefix.size() ? path.substr(prefix.size()) : "";
  if (path.compare(0, prefix.size(), prefix) == 0 && !digits.empty() && digits.size() <= 4 &&
      digits.find_first_not_of("0123456789") == std::string::npos && (digits[0] != '0' || digits.size() == 1))
    return "ASRL" + std::to_string(std::stoul(digits) + 1) + "::INSTR";
  return "ASRL" + path + "::INSTR";
}

}  // namespace kxvisa::core

#endif
