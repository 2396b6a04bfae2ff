// SPDX-License-Identifier: MIT
// Reads of the library's own configuration keys through the configuration
// queries.
#include "lifetime/read_settings.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "config/cache.h"
#include "kxvisa/config.h"
#include "platform/os.h"
#include "section/settings.h"

namespace kxvisa::lib {
namespace {

constexpr int kPathRoom = 260;

// The key's value, or def; *refused is set when the file was not read.
int32_t ReadLong(const char *path, const char *key, int32_t def, bool *refused) {
  char defaultText[16], text[80];
  snprintf(defaultText, sizeof defaultText, "%ld", long(def));
  if (config::GetIniText(path, "VISA-CONFIG", key, defaultText, text, sizeof text) == VI_ERROR_FILE_ACCESS)
    *refused = true;
  long long v = strtoll(text, nullptr, 10);
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v);
}

}  // namespace

bool ConfigPathAvailable() {
  char path[kPathRoom] = {};
  return visaConfigIniPath(path) >= 0;
}

bool ReadSettings(std::string *problem) {
  SetCurrentSettings(Settings{});
  char path[kPathRoom] = {};
  if (visaConfigIniPath(path) < 0) return true;
  // The queries refuse such a file and deliver the defaults; attach must not
  // run on defaults the administrator did not choose, so it asks why.
  os::FileProblem why;
  if (FILE *f = os::OpenForRead(path, &why)) {
    fclose(f);
  } else if (why.kind != os::FileProblem::kMissing) {
    *problem = "the configuration file " + os::DescribeFileProblem(os::NativePath(path), why);
    return false;
  }
  Settings s;
  bool refused = false;
  s.sharedMemSize = ReadLong(path, "SharedMemSize", s.sharedMemSize, &refused);
  s.maxNumResources = ReadLong(path, "MaxNumResources", s.maxNumResources, &refused);
  s.numSystemSems = ReadLong(path, "NumSystemSems", s.numSystemSems, &refused);
  s.numProcessSems = ReadLong(path, "NumProcessSems", s.numProcessSems, &refused);
  s.minAsyncCount = ReadLong(path, "MinAsyncCount", s.minAsyncCount, &refused);
  if (refused) {
    *problem = "the configuration file " + os::NativePath(path) + " could not be read whole";
    return false;
  }
  SetCurrentSettings(s);
  return true;
}

}  // namespace kxvisa::lib
