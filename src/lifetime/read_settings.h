// SPDX-License-Identifier: MIT
// Attach reads the library's own configuration keys (section/settings.h)
// all once, before it takes the global mutex, so that no file is read while
// other processes may be waiting for that mutex.
#ifndef KXVISA_SRC_LIFETIME_READ_SETTINGS_H
#define KXVISA_SRC_LIFETIME_READ_SETTINGS_H

#include <string>

namespace kxvisa::lib {

// Whether the configuration path is available (the attach fails without).
bool ConfigPathAvailable();
// Reads every key of the configuration file into the settings of this
// process (a missing file or key gives the default). False, with the
// sentence that says why in *problem, when the file exists but cannot be
// used: not a regular file, too large, or not readable by this process.
bool ReadSettings(std::string *problem);

}  // namespace kxvisa::lib

#endif  // KXVISA_SRC_LIFETIME_READ_SETTINGS_H
