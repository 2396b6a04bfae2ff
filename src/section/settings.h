// SPDX-License-Identifier: MIT
// The library's own configuration keys, section "VISA-CONFIG" of the
// configuration file, as attach has read them; the semaphore table set-ups
// use the values read.
#ifndef KXVISA_SRC_SECTION_SETTINGS_H
#define KXVISA_SRC_SECTION_SETTINGS_H

#include <cstdint>

namespace kxvisa::lib {

struct Settings {
  int32_t sharedMemSize = 196608;
  int32_t maxNumResources = 256;
  int32_t numSystemSems = 512;
  int32_t numProcessSems = 256;
  int32_t minAsyncCount = 512;
};

// The settings attach has read last (the defaults before).
const Settings &CurrentSettings();
// Replaces them. For attach only, on the loading thread, before other
// threads can be inside the library.
void SetCurrentSettings(const Settings &settings);

}  // namespace kxvisa::lib

#endif  // KXVISA_SRC_SECTION_SETTINGS_H
