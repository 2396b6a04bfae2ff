// SPDX-License-Identifier: MIT
// Reliability steps of the peer program.
//
//   shmopen,NAME   opens the namespace's shared-memory object NAME for
//                  reading and writing and maps its first page, as the
//                  library would: "shmopen ok" or "shmopen errno <n>"
//   whoami         "whoami <uid> <gid>"
#include "peer_storm.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "peer_lock.h"

namespace kxvisa::peer {

bool RunStormStep(const std::string &line) {
  std::string verb = line.substr(0, line.find(','));
  std::string arg = line.find(',') == std::string::npos ? "" : line.substr(line.find(',') + 1);
  if (verb == "shmopen") {
    const char *ns = getenv("KXVISA_NAMESPACE");
    std::string name(1, '/');
    name += ns ? ns : "";
    name += arg;
    for (size_t i = 1; i < name.size(); ++i)
      if (name[i] == '/') name[i] = '_';
    int fd = shm_open(name.c_str(), O_RDWR, 0);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) {
      void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p == MAP_FAILED)
        err = errno;
      else
        munmap(p, 4096);
      close(fd);
    }
    if (err)
      Say("shmopen errno %d", err);
    else
      Say("shmopen ok");
    return true;
  }
  if (verb == "whoami") {
    Say("whoami %u %u", unsigned(getuid()), unsigned(getgid()));
    return true;
  }
  return false;
}

}  // namespace kxvisa::peer
