// Reads of the library's own configuration keys through the exported
// configuration queries.
#include "lifetime/settings.h"

#include "kxvisa/config.h"

namespace kxvisa::lib {
namespace {
constexpr int kPathRoom = 260;
}

bool ConfigPathAvailable() {
  char path[kPathRoom] = {};
  return visaConfigIniPath(path) >= 0;
}

int32_t ConfigLong(const char *key, int32_t def) {
  char path[kPathRoom] = {};
  if (visaConfigIniPath(path) < 0) return def;
  ViInt32 value = def;
  visaGetIniLong(path, "VISA-CONFIG", key, def, &value);
  return value;
}

}  // namespace kxvisa::lib
