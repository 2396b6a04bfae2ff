// SPDX-License-Identifier: MIT
// Resource names from any bytes: the parser never reads or writes out of
// bounds, and a name it accepts has a canonical form that parses again to
// the same description.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/rsrc_name.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string name(reinterpret_cast<const char *>(data), size);
  kxvisaRsrcDesc d;
  if (kxvisa::core::ParseRsrcName(name.c_str(), &d) != VI_SUCCESS) return 0;
  if (strnlen(d.canonical, sizeof d.canonical) == sizeof d.canonical || d.partCount > 4) abort();
  kxvisaRsrcDesc again;
  if (kxvisa::core::ParseRsrcName(d.canonical, &again) != VI_SUCCESS) abort();
  if (strcmp(again.canonical, d.canonical) != 0 || again.intfType != d.intfType || again.intfNum != d.intfNum ||
      strcmp(again.rsrcClass, d.rsrcClass) != 0 || again.partCount != d.partCount)
    abort();
  return 0;
}
