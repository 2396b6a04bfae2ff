// SPDX-License-Identifier: MIT
#include "core/os.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kxvisa::core::os {

namespace {
bool HasUart(const std::string &tty) {
  std::string path = "/sys/class/tty/" + tty + "/type";
  FILE *f = fopen(path.c_str(), "re");
  // A device whose sysfs type file cannot be opened counts as having no UART, so the port is
  // silently left out of the list.
  if (!f) return false;
  int type = 0;
  bool ok = fscanf(f, "%d", &type) == 1;
  fclose(f);
  return ok && type != 0;
}
}  // namespace

std::vector<std::string> SerialPorts() {
  std::vector<std::string> ports;
  DIR *dir = opendir("/dev");
  if (!dir) return ports;
  while (dirent *e = readdir(dir)) {
    std::string name = e->d_name;
    // rfind with position 0 tests the start of the name only; the size check drops a bare "ttyS"
    // with nothing after the prefix.
    auto starts = [&](const char *p) { return name.rfind(p, 0) == 0 && name.size() > strlen(p); };
    if (starts("ttyUSB") || starts("ttyACM") || (starts("ttyS") && HasUart(name))) ports.push_back("/dev/" + name);
  }
  closedir(dir);
  // readdir promises no order. The sort is by text, so /dev/ttyS10 comes before /dev/ttyS2.
  std::sort(ports.begin(), ports.end());
  return ports;
}

std::string CoreDirectory() {
  Dl_info info{};
  // The function's own address lets dladdr name the shared object that holds this code, wherever
  // it was loaded from.
  if (!dladdr(reinterpret_cast<void *>(&CoreDirectory), &info) || !info.dli_fname) return "";
  std::string path = info.dli_fname;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string PassportPath(const std::string &name) {
  std::string dir = CoreDirectory();
  std::string installed = dir + "kxvisa/passports/" + name;
  return access(installed.c_str(), F_OK) == 0 ? installed : dir + name;
}

}  // namespace kxvisa::core::os
