// The library's own configuration keys, section "VISA-CONFIG" of the
// configuration file. Attach and the semaphore table set-ups read them
// before any process semaphore exists; the configuration queries answer
// such early reads without their own semaphore.
#ifndef KXVISA_SRC_LIFETIME_SETTINGS_H
#define KXVISA_SRC_LIFETIME_SETTINGS_H

#include <cstdint>

namespace kxvisa::lib {

// Value of key in section "VISA-CONFIG", or def when the configuration
// file, its path or the key is missing.
int32_t ConfigLong(const char *key, int32_t def);
// Whether the configuration path is available (the attach fails without).
bool ConfigPathAvailable();

}  // namespace kxvisa::lib

#endif  // KXVISA_SRC_LIFETIME_SETTINGS_H
