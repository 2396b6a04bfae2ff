// SPDX-License-Identifier: MIT
#include "core/config.h"

#include "kxvisa/config.h"

namespace kxvisa::core::config {

namespace {
// Values are read into a buffer that holds any line the store keeps.
constexpr size_t kValueSize = 4096;
// Exclusive bound: the loops below stop after index 999, which also keeps the cast to ViUInt16
// lossless.
constexpr unsigned kMaxIndex = 1000;

std::string IniPath() {
  char path[260] = {};
  visaConfigIniPath(path);
  return path;
}

std::string Indexed(const std::string &file, const char *section, const char *key, unsigned index) {
  char value[kValueSize] = {};
  // The empty default makes a missing key read as an empty string, which callers take as the end
  // of the numbering.
  visaGetIniIndexString(file.c_str(), section, key, ViUInt16(index), "", value);
  return value;
}

std::vector<std::string> List(const std::string &file, const char *section, const char *key) {
  std::vector<std::string> values;
  for (unsigned i = 1; i < kMaxIndex; ++i) {
    std::string v = Indexed(file, section, key, i);
    // The first gap ends the list: with Passport1 and Passport3 set, only Passport1 is returned.
    if (v.empty()) break;
    values.push_back(v);
  }
  return values;
}
}  // namespace

std::vector<std::string> PassportLibraries() { return List(IniPath(), "KXVISA-PASSPORTS", "Passport"); }

std::vector<std::string> LanInstruments() { return List(IniPath(), "LAN-INSTRUMENTS", "Resource"); }

std::vector<Alias> Aliases() {
  std::vector<Alias> aliases;
  std::string file = IniPath();
  for (const char *section : {"LAN-INSTRUMENTS", "ALIASES"}) {
    for (unsigned i = 1; i < kMaxIndex; ++i) {
      std::string resource = Indexed(file, section, "Resource", i);
      // Resource, not Alias, drives the numbering; a missing one ends this section only, and the
      // next is still read.
      if (resource.empty()) break;
      std::string alias = Indexed(file, section, "Alias", i);
      // An entry without an alias is skipped without ending the scan, and duplicate aliases are
      // all kept.
      if (!alias.empty()) aliases.push_back({alias, resource});
    }
  }
  return aliases;
}

}  // namespace kxvisa::core::config
