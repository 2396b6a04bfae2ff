// Reads of the library's own configuration keys through the exported
// configuration queries. The queries live in another part of the library;
// they are referenced weakly so that this part links (and reads only the
// defaults) in a build that lacks them.
#include "lifetime/settings.h"

#include "kxvisa/types.h"

extern "C" {
__attribute__((weak)) ViStatus visaConfigIniPath(ViChar *path);
__attribute__((weak)) ViInt32 visaGetIniLong(ViConstString file, ViConstString section, ViConstString key,
                                             ViInt32 def, ViInt32 *value);
}

namespace kxvisa::lib {
namespace {
constexpr int kPathRoom = 260;
}

bool ConfigPathAvailable() {
  if (!visaConfigIniPath) return true;
  char path[kPathRoom] = {};
  return visaConfigIniPath(path) >= 0;
}

int32_t ConfigLong(const char *key, int32_t def) {
  if (!visaConfigIniPath || !visaGetIniLong) return def;
  char path[kPathRoom] = {};
  if (visaConfigIniPath(path) < 0) return def;
  ViInt32 value = def;
  visaGetIniLong(path, "VISA-CONFIG", key, def, &value);
  return value;
}

}  // namespace kxvisa::lib
