// SPDX-License-Identifier: MIT
// The core library's sections of visaconf.ini. Every query reads the file
// through the services library's configuration cache, which notices an
// edited file, so a change shows at the next search or open.
//
//   [KXVISA-PASSPORTS]      Passport1=..., Passport2=...  (numbered from 1
//                           without gaps) the passport libraries to load:
//                           a path, or a file name in kxvisa/passports/
//                           beside libkxvisa.so or else beside it.
//                           Without the section: the passports installed
//                           there under their default names.
//   [LAN-INSTRUMENTS]       Resource1=TCPIP0::scope1.lab.example::5025::SOCKET
//                           Alias1=scope          (optional)
//                           instruments that viFindRsrc always lists.
//   [ALIASES]               Alias1=meter
//                           Resource1=ASRL/dev/ttyUSB0::INSTR
//                           further aliases, not listed by viFindRsrc.
#ifndef KXVISA_CORE_CONFIG_H
#define KXVISA_CORE_CONFIG_H

#include <string>
#include <vector>

namespace kxvisa::core::config {

struct Alias {
  std::string alias;
  std::string resource;
};

std::vector<std::string> PassportLibraries();
std::vector<std::string> LanInstruments();
// Every alias of both sections, LAN instruments first.
std::vector<Alias> Aliases();

}  // namespace kxvisa::core::config

#endif
