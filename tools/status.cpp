// kxvisa status: a read-only view of the shared state of one namespace.
//
// The tool maps the section's file in /dev/shm read-only, by itself, and
// walks the block chain from offset 0: claiming blocks through
// visaAllocShared would create the ones that do not exist. Loading the
// library has attached this process too, so the attach count includes the
// tool; "nobody else" means a count of 1. The processes that map the
// section are found in /proc/<pid>/maps (those of other users only when
// the system lets us read them).
//
// Divisions: reading the section, gathering the view, text output, JSON.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common.h"
#include "kxvisa/platform.h"
#include "kxvisa/resource.h"
#include "kxvisa/sem.h"
#include "kxvisa/shared.h"

namespace kxtool {
namespace {

const char kStatusUsage[] =
    "usage: kxvisa status [--json]\n"
    "\n"
    "Shows the shared state of the namespace in KXVISA_NAMESPACE (unset: the\n"
    "production names): the section's block chain with sizes and free space, the\n"
    "services shared block's header, every resource record in use with its lock\n"
    "state and holders, and every system semaphore in use with its owner. Whether\n"
    "each owner process is still alive is checked. Nothing is changed.\n"
    "\n"
    "This tool attaches to the library like any user, so the attach count includes\n"
    "it; a count of 1 means no other process has the section open.\n"
    "\n"
    "  --json    print one JSON object instead of text\n"
    "\n"
    "Exit status: 0 on success, 1 when the library did not attach or the section\n"
    "cannot be read, 2 for a usage error.\n";

constexpr uint32_t kNone = 0xFFFFFFFFu;

struct Block {
  std::string name;
  uint32_t offset;  // of the header
  uint32_t size;    // data bytes
};

struct Resource {
  kxvisaRsrcRecord r;
  uint32_t slot;
  int alive;  // exclusive holder's process: 1 alive, 0 gone, -1 unknown/none
};

struct Semaphore {
  kxvisaSemEntry e;
  uint32_t slot;
  int alive;
};

struct View {
  std::string ns, file;
  uint32_t sectionSize = 0;
  std::vector<Block> blocks;
  uint32_t freeOffset = 0, freeBytes = 0;
  bool chainBroken = false;
  bool haveServices = false;
  kxvisaServicesHeader services = {};
  uint32_t maxNumResources = 0, numSystemSems = 0;
  std::vector<Resource> resources;
  std::vector<Semaphore> semaphores;
  std::vector<uint32_t> processes;  // mapping the section, this one included
};

// The name the platform layer gives a named object: namespace prefix, '/'
// turned into '_'.
std::string ShmFileName(const char *name) {
  std::string full;
  const char *ns = getenv("KXVISA_NAMESPACE");
  if (ns && *ns) full = ns;
  full += name;
  for (char &c : full)
    if (c == '/') c = '_';
  return full;
}

int Alive(uint32_t pid) {
  if (pid == 0 || pid == kNone) return -1;
  ViBoolean alive = VI_FALSE;
  if (visaProcIsAlive(pid, &alive) < 0) return -1;
  return alive ? 1 : 0;
}

// Processes whose memory maps include the section's file.
std::vector<uint32_t> MappingProcesses(const std::string &file) {
  std::vector<uint32_t> out;
  std::string needle = "/dev/shm/" + file;
  DIR *d = opendir("/proc");
  if (!d) return out;
  while (struct dirent *e = readdir(d)) {
    char *end = nullptr;
    unsigned long pid = strtoul(e->d_name, &end, 10);
    if (!end || *end || pid == 0) continue;
    std::string path = std::string("/proc/") + e->d_name + "/maps";
    FILE *f = fopen(path.c_str(), "r");
    if (!f) continue;
    char line[4096];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
      size_t n = strlen(line);
      if (n && line[n - 1] == '\n') line[--n] = 0;
      // The path is the last field; a file removed meanwhile ends in
      // " (deleted)" and is not the section of this name any more.
      const char *p = strstr(line, needle.c_str());
      found = p && p[needle.size()] == 0;
    }
    fclose(f);
    if (found) out.push_back(uint32_t(pid));
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

template <typename T>
T Load(const uint8_t *p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

// Fills the view from a snapshot of the section. The chain is checked
// against the section's bounds at every step, so a damaged section is
// reported, not followed.
void Gather(const uint8_t *sec, uint32_t size, View *v) {
  uint32_t at = 0;
  const uint8_t *servicesData = nullptr, *semData = nullptr;
  uint32_t servicesSize = 0, semSize = 0;
  for (;;) {
    if (uint64_t(at) + sizeof(kxvisaBlockHeader) > size) {
      v->chainBroken = true;
      break;
    }
    kxvisaBlockHeader h = Load<kxvisaBlockHeader>(sec + at);
    h.name[sizeof h.name - 1] = 0;
    if (h.size >= 0) {
      v->freeOffset = at;
      v->freeBytes = uint32_t(h.size);
      if (uint64_t(at) + sizeof h + uint32_t(h.size) > size) v->chainBroken = true;
      break;
    }
    uint32_t data = uint32_t(-int64_t(h.size));
    if (uint64_t(at) + sizeof h + data > size) {
      v->chainBroken = true;
      break;
    }
    v->blocks.push_back({h.name, at, data});
    const uint8_t *p = sec + at + sizeof h;
    if (!strcmp(h.name, KXVISA_SERVICES_BLOCK_NAME)) servicesData = p, servicesSize = data;
    if (!strcmp(h.name, KXVISA_SYSTEM_SEM_BLOCK_NAME)) semData = p, semSize = data;
    at += uint32_t(sizeof h) + data;
  }

  if (servicesData && servicesSize >= 320) {
    v->haveServices = true;
    v->services = Load<kxvisaServicesHeader>(servicesData);
    v->maxNumResources = (servicesSize - 320) / KXVISA_RSRC_RECORD_SIZE;
    for (uint32_t i = 0; i < v->maxNumResources; ++i) {
      Resource r;
      r.r = Load<kxvisaRsrcRecord>(servicesData + KXVISA_RSRC_RECORD_OFFSET(i));
      if (!r.r.inUse) continue;
      r.r.accessKey[sizeof r.r.accessKey - 1] = 0;
      r.slot = i;
      r.alive = r.r.lockState == KXVISA_LOCK_EXCLUSIVE_STATE ? Alive(r.r.exclusiveProcess) : -1;
      v->resources.push_back(r);
    }
  }
  if (semData) {
    v->numSystemSems = semSize / sizeof(kxvisaSemEntry);
    for (uint32_t i = 0; i < v->numSystemSems; ++i) {
      Semaphore s;
      s.e = Load<kxvisaSemEntry>(semData + i * sizeof(kxvisaSemEntry));
      if (s.e.freeFlag != 0) continue;
      s.e.name[sizeof s.e.name - 1] = 0;
      s.slot = i;
      s.alive = Alive(s.e.ownerProcess);
      v->semaphores.push_back(s);
    }
  }
}

// Maps the section read-only and copies it, so that the view is one
// snapshot; false with a message on stderr when it cannot be read.
bool ReadSection(View *v) {
  v->ns = getenv("KXVISA_NAMESPACE") ? getenv("KXVISA_NAMESPACE") : "";
  v->file = ShmFileName(KXVISA_SHARED_SECTION_NAME);
  std::string path = "/dev/shm/" + v->file;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "kxvisa status: cannot open %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size > 0x7FFFFFFF) {
    fprintf(stderr, "kxvisa status: %s has no usable size\n", path.c_str());
    close(fd);
    return false;
  }
  size_t size = size_t(st.st_size);
  void *map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    fprintf(stderr, "kxvisa status: cannot map %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  std::vector<uint8_t> copy(static_cast<uint8_t *>(map), static_cast<uint8_t *>(map) + size);
  munmap(map, size);
  v->sectionSize = uint32_t(size);
  Gather(copy.data(), v->sectionSize, v);
  v->processes = MappingProcesses(v->file);
  return true;
}

const char *LockName(uint32_t state) {
  switch (state) {
    case KXVISA_LOCK_NONE: return "unlocked";
    case KXVISA_LOCK_EXCLUSIVE_STATE: return "exclusive";
    case KXVISA_LOCK_SHARED_STATE: return "shared";
    default: return "corrupt";
  }
}

const char *AliveText(int alive) { return alive > 0 ? "alive" : alive == 0 ? "DEAD" : "unknown"; }

uint64_t Holder(const kxvisaRsrcRecord &r) { return (uint64_t(r.exclusiveOwnerHigh) << 32) | r.exclusiveOwner; }

void PrintText(const View &v) {
  uint32_t self = visaProcGetID();
  printf("namespace:       %s\n", v.ns.empty() ? "(production names)" : v.ns.c_str());
  printf("section:         /dev/shm/%s, %u bytes\n", v.file.c_str(), v.sectionSize);
  if (v.haveServices) {
    unsigned others = v.services.attachCount ? v.services.attachCount - 1u : 0u;
    if (others == 0)
      printf("attached:        1 (this tool only: no other process has the section open)\n");
    else
      printf("attached:        %u (this tool and %u other process%s)\n", v.services.attachCount, others,
             others == 1 ? "" : "es");
    printf("MinAsyncCount:   %d\n", v.services.minAsyncCount);
  } else {
    printf("attached:        unknown (no services shared block)\n");
  }
  printf("processes:      ");
  for (uint32_t p : v.processes) printf(" %u%s", p, p == self ? " (this tool)" : "");
  printf("\n\nblocks:\n");
  for (const Block &b : v.blocks) printf("  %-44s at %7u, %7u bytes\n", b.name.c_str(), b.offset, b.size);
  printf("  %-44s at %7u, %7u bytes\n", "(free)", v.freeOffset, v.freeBytes);
  if (v.chainBroken) printf("  the chain leaves the section here: the section is damaged\n");

  printf("\nresources in use: %zu of %u\n", v.resources.size(), v.maxNumResources);
  for (const Resource &res : v.resources) {
    const kxvisaRsrcRecord &r = res.r;
    printf("  #%u id %u/%u/%u/%u: %d session%s, %s", res.slot, r.rsrcIdA, r.rsrcIdB, r.rsrcIdC, r.rsrcIdD,
           r.sessionCount, r.sessionCount == 1 ? "" : "s", LockName(r.lockState));
    if (r.lockState == KXVISA_LOCK_EXCLUSIVE_STATE)
      printf(" (depth %u) by session 0x%llx of process %u (%s)", r.exclusiveCount, (unsigned long long)Holder(r),
             r.exclusiveProcess, AliveText(res.alive));
    if (r.sharedHolders) printf(", %u shared holder%s", r.sharedHolders, r.sharedHolders == 1 ? "" : "s");
    printf(", %u waiting for a lock, %u operation%s in progress\n", r.lockWaiters, r.opsInProgress,
           r.opsInProgress == 1 ? "" : "s");
  }
  printf("\nsystem semaphores in use: %zu of %u\n", v.semaphores.size(), v.numSystemSems);
  for (const Semaphore &s : v.semaphores) {
    printf("  #%u %s: ", s.slot, s.e.name);
    if (s.e.ownerProcess == kNone)
      printf("not held\n");
    else
      printf("held %u time%s by thread %u of process %u (%s)\n", s.e.holdCount, s.e.holdCount == 1 ? "" : "s",
             s.e.ownerThread, s.e.ownerProcess, AliveText(s.alive));
  }
  bool deadLock = false, deadSem = false;
  for (const Resource &r : v.resources) deadLock |= r.alive == 0;
  for (const Semaphore &s : v.semaphores) deadSem |= s.alive == 0;
  if (deadLock)
    printf("\nA DEAD holder's exclusive lock is cleared by the next lock request or operation of another session.\n");
  if (deadSem) printf("%sA semaphore held by a DEAD process goes to the next process that acquires it.\n",
                      deadLock ? "" : "\n");
}

std::string AliveJson(int alive) { return alive > 0 ? "true" : alive == 0 ? "false" : "null"; }

void PrintJson(const View &v) {
  uint32_t self = visaProcGetID();
  printf("{\"namespace\":%s,\"section\":{\"file\":%s,\"size\":%u},\"self\":%u,\"processes\":[",
         JsonString(v.ns).c_str(), JsonString("/dev/shm/" + v.file).c_str(), v.sectionSize, self);
  for (size_t i = 0; i < v.processes.size(); ++i) printf("%s%u", i ? "," : "", v.processes[i]);
  printf("],\"blocks\":[");
  for (size_t i = 0; i < v.blocks.size(); ++i)
    printf("%s{\"name\":%s,\"offset\":%u,\"size\":%u}", i ? "," : "", JsonString(v.blocks[i].name).c_str(),
           v.blocks[i].offset, v.blocks[i].size);
  printf("],\"free\":{\"offset\":%u,\"size\":%u},\"chainDamaged\":%s,", v.freeOffset, v.freeBytes,
         v.chainBroken ? "true" : "false");
  if (v.haveServices)
    printf("\"services\":{\"attachCount\":%u,\"otherProcesses\":%u,\"minAsyncCount\":%d,\"maxNumResources\":%u},",
           v.services.attachCount, v.services.attachCount ? v.services.attachCount - 1u : 0u,
           v.services.minAsyncCount, v.maxNumResources);
  else
    printf("\"services\":null,");
  printf("\"resources\":[");
  for (size_t i = 0; i < v.resources.size(); ++i) {
    const kxvisaRsrcRecord &r = v.resources[i].r;
    printf("%s{\"record\":%u,\"id\":[%u,%u,%u,%u],\"sessions\":%d,\"lock\":%s,\"exclusiveCount\":%u,", i ? "," : "",
           v.resources[i].slot, r.rsrcIdA, r.rsrcIdB, r.rsrcIdC, r.rsrcIdD, r.sessionCount,
           JsonString(LockName(r.lockState)).c_str(), r.exclusiveCount);
    if (r.lockState == KXVISA_LOCK_EXCLUSIVE_STATE)
      printf("\"holder\":{\"session\":\"0x%llx\",\"process\":%u,\"alive\":%s},", (unsigned long long)Holder(r),
             r.exclusiveProcess, AliveJson(v.resources[i].alive).c_str());
    else
      printf("\"holder\":null,");
    printf("\"sharedHolders\":%u,\"accessKeySet\":%s,\"lockWaiters\":%u,\"opsInProgress\":%u}", r.sharedHolders,
           r.accessKey[0] ? "true" : "false", r.lockWaiters, r.opsInProgress);
  }
  printf("],\"semaphores\":[");
  for (size_t i = 0; i < v.semaphores.size(); ++i) {
    const kxvisaSemEntry &e = v.semaphores[i].e;
    printf("%s{\"slot\":%u,\"name\":%s,", i ? "," : "", v.semaphores[i].slot, JsonString(e.name).c_str());
    if (e.ownerProcess == kNone)
      printf("\"owner\":null,\"holdCount\":0}");
    else
      printf("\"owner\":{\"process\":%u,\"thread\":%u,\"alive\":%s},\"holdCount\":%u}", e.ownerProcess,
             e.ownerThread, AliveJson(v.semaphores[i].alive).c_str(), e.holdCount);
  }
  printf("]}\n");
}

}  // namespace

int CmdStatus(int argc, char **argv) {
  bool json = false;
  for (int i = 0; i < argc; ++i) {
    if (IsHelp(argv[i])) {
      fputs(kStatusUsage, stdout);
      return 0;
    }
    if (!strcmp(argv[i], "--json")) {
      json = true;
      continue;
    }
    fprintf(stderr, "kxvisa status: unknown option '%s'\n%s", argv[i], kStatusUsage);
    return 2;
  }
  if (!RequireAttach("status")) return 1;
  View v;
  if (!ReadSection(&v)) return 1;
  if (json)
    PrintJson(v);
  else
    PrintText(v);
  return 0;
}

}  // namespace kxtool
