// SPDX-License-Identifier: MIT
// The core library's view of the operating system: the serial ports that
// exist on this machine, and where the core library itself lies. The only
// file of the core that talks to the system directly.
#ifndef KXVISA_CORE_OS_H
#define KXVISA_CORE_OS_H

#include <string>
#include <vector>

namespace kxvisa::core::os {

// Device paths of the serial ports present, sorted: /dev/ttyS* whose port
// has a UART behind it (its sysfs "type" is not 0), every /dev/ttyUSB* and
// /dev/ttyACM*.
std::vector<std::string> SerialPorts();
// The directory holding the loaded core library, with a trailing '/'.
std::string CoreDirectory();
// Where the passport file name (no '/') lies: in the passport directory
// kxvisa/passports/ beside the core library, where the installed passports
// are, when it is there; otherwise beside the core library (a build tree,
// or a passport installed there).
std::string PassportPath(const std::string &name);

}  // namespace kxvisa::core::os

#endif
