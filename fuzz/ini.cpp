// SPDX-License-Identifier: MIT
// Fuzz target: arbitrary bytes as a configuration file. The bytes are
// loaded into an INI store from memory and every stored name is looked up
// again; then the same bytes are written to a file and read through the
// exported queries (text, numbers, index forms, timestamps, release form).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "config/ini_store.h"
#include "kxvisa/config.h"

using namespace kxvisa::config;

namespace {

const std::string &TempFile() {
  static const std::string path = "/tmp/kxvisa-fuzz-ini-" + std::to_string(getpid()) + ".ini";
  return path;
}

struct Names {
  std::string section = "VISA-CONFIG", key = "SharedMemSize";
};

// Loads from memory and looks every stored section and key up again.
Names CheckStore(const uint8_t *data, size_t size) {
  Names names;
  static const char empty = 0;
  FILE *stream = size ? fmemopen(const_cast<uint8_t *>(data), size, "rb") : fmemopen((void *)&empty, 1, "rb");
  if (!stream) return names;
  IniFile *store = IniCreate();
  if (!store) {
    fclose(stream);
    return names;
  }
  IniSetOptions(store, size && (data[0] & 1), kIniDoubleQuotes | kIniSingleQuotes);
  int rc = IniLoadStream(store, stream);
  if (rc != kIniLoaded && rc != kIniBadEncoding) abort();
  bool first = true;
  for (int32_t i = 1; i <= ListCount(store->sections); ++i) {
    const IniSection *s = *static_cast<IniSection **>(ListElemAddress(store->sections, i));
    if (!s->name[0]) abort();
    for (int32_t k = 1; k <= ListCount(s->keys); ++k) {
      const IniEntry *e = *static_cast<IniEntry **>(ListElemAddress(s->keys, k));
      if (!e->name[0]) abort();
      if (first) {
        names.section = s->name;
        names.key = e->name;
        first = false;
      }
      const char *value = nullptr;
      int found = IniGetString(store, s->name, e->name, &value);
      if (found == 1 && !value) abort();
      if (found == 1 && strlen(value) + 1 > MemBlockSize(store->result)) abort();
    }
  }
  IniDestroy(store);
  fclose(stream);
  return names;
}

void CheckQueries(const uint8_t *data, size_t size, const Names &names) {
  const std::string &path = TempFile();
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return;
  fwrite(data, 1, size, f);
  fclose(f);
  // Values are never longer than the file; the buffer must hold any of them.
  std::vector<char> value(size + 64);
  const char *file = path.c_str();
  visaGetIniString(file, names.section.c_str(), names.key.c_str(), "default", value.data());
  visaGetIniLong(file, names.section.c_str(), names.key.c_str(), -1, nullptr);
  ViUInt16 s16 = 0;
  visaGetIniShort(file, names.section.c_str(), names.key.c_str(), 0xFFFF, &s16);
  // Index forms with bases of every length, taken from the key.
  std::string base = names.key;
  ViUInt16 index = size ? ViUInt16(data[size - 1] * 257) : 0;
  visaGetIniIndexLong(file, names.section.c_str(), base.c_str(), index, 0, nullptr);
  visaGetIniIndexShort(file, names.section.c_str(), base.c_str(), index, 0, &s16);
  visaGetIniIndexString(file, names.section.c_str(), base.c_str(), index, "d", value.data());
  kxvisaFileTime t;
  visaGetIniTimestamp(file, &t);
  kxvisaConfigFileUpdated(file, VI_TRUE, VI_TRUE, &t);
  // Drop the cache so that the next input is loaded afresh, whatever the
  // file system's time resolution.
  visaGetIniString("", "", "", nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Names names = CheckStore(data, size);
  CheckQueries(data, size, names);
  return 0;
}
