// SPDX-License-Identifier: MIT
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
// The tool is what an administrator runs when a namespace is stuck, so it
// never waits on anything another process holds. Its own attach gives up
// after a short time-out (main sets KXVISA_ATTACH_TIMEOUT for it); the
// section is read without any lock, through a descriptor that cannot block
// (a FIFO or device put in its place is refused); the guard locks are only
// tested. What it could not read is listed with the reason, and the view
// shows everything else.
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
#include "kxvisa/lifetime.h"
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
    "production names), as this user (or the group of KXVISA_GROUP or of the\n"
    "registry file's AccessGroup) shares it: the section's block chain with sizes and free space, the\n"
    "services shared block's header, every resource record in use with its lock\n"
    "state and holders and what each process contributes to its counts, every\n"
    "system semaphore in use with its owner, and the latest recoveries: counts\n"
    "taken back from processes that were gone, and which process they came from.\n"
    "Whether each owner process is still alive is checked.\n"
    "\n"
    "This tool attaches to the library like any user, so the attach count includes\n"
    "it; a count of 1 means no other process has the section open. Like every\n"
    "attach, its attach takes back what processes that are gone left counted on the\n"
    "records (listed under recoveries); it changes nothing else. When another\n"
    "process holds the namespace's locks (a hung or stopped process), the attach\n"
    "gives up after 2 s (KXVISA_ATTACH_TIMEOUT, in milliseconds) and the tool shows\n"
    "what it can read without the library, and what it could not read and why.\n"
    "\n"
    "  --json    print one JSON object instead of text\n"
    "\n"
    "Exit status: 0 on success, 1 when the library did not attach or the section\n"
    "cannot be read (whatever could be read is shown), 2 for a usage error.\n";

constexpr uint32_t kNone = 0xFFFFFFFFu;

struct Block {
  std::string name;
  uint32_t offset;  // of the header
  uint32_t size;    // data bytes
};

struct Contribution {
  kxvisaRsrcLedgerEntry e;
  int alive;
};

struct Resource {
  kxvisaRsrcRecord r;
  uint32_t slot;
  int alive;  // exclusive holder's process: 1 alive, 0 gone, -1 unknown/none
  std::vector<Contribution> contributions;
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
  bool haveLedger = false;
  uint32_t recoveryTotal = 0;
  std::vector<kxvisaRsrcRecovery> recoveries;  // the latest, oldest first
  bool attached = true;             // whether this tool's attach succeeded
  std::string attachProblem;        // why not, with the fix
  bool haveSection = false;         // whether the section could be read
  struct Unread {
    std::string what, why;
  };
  std::vector<Unread> unread;  // what could not be read, and why
};

// The file name (in /dev/shm) of a named object, as the library names it
// for this process's namespace and access setting.
std::string ShmFileName(const char *name) {
  char path[KXVISA_OBJECT_FILE_SIZE] = {};
  if (kxvisaGetObjectFile(name, path) != VI_SUCCESS) return name;
  return path + strlen("/dev/shm/");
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
  const uint8_t *servicesData = nullptr, *semData = nullptr, *ledgerData = nullptr;
  uint32_t servicesSize = 0, semSize = 0, ledgerSize = 0;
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
    if (!strcmp(h.name, KXVISA_RSRC_LEDGER_NAME)) ledgerData = p, ledgerSize = data;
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
  if (ledgerData && ledgerSize >= sizeof(kxvisaRsrcLedgerHeader)) {
    v->haveLedger = true;
    kxvisaRsrcLedgerHeader h = Load<kxvisaRsrcLedgerHeader>(ledgerData);
    v->recoveryTotal = h.recoveries;
    uint32_t kept = std::min(h.recoveries, KXVISA_RSRC_LEDGER_LOG);
    for (uint32_t k = h.recoveries - kept; k != h.recoveries; ++k) v->recoveries.push_back(h.log[k % KXVISA_RSRC_LEDGER_LOG]);
    uint32_t fits = (ledgerSize - uint32_t(sizeof h)) / uint32_t(sizeof(kxvisaRsrcLedgerEntry));
    uint32_t n = std::min(h.entryCount, fits);
    for (uint32_t i = 0; i < n; ++i) {
      auto e = Load<kxvisaRsrcLedgerEntry>(ledgerData + sizeof h + i * sizeof(kxvisaRsrcLedgerEntry));
      if (e.process == 0) continue;
      for (Resource &r : v->resources)
        if (r.slot == e.record) r.contributions.push_back({e, Alive(e.process)});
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

// Opens a file of /dev/shm for reading without ever blocking; -1 with *why
// when it cannot be opened or is no regular file.
int OpenShmFile(const std::string &path, std::string *why) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *why = std::string("cannot open it: ") + strerror(errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "it is not a regular file";
    close(fd);
    return -1;
  }
  return fd;
}

// Tests, without taking it, whether another process holds the guard lock
// (byte 0) of a named object's file: held only while a process opens or
// closes the object, so a lasting hold is a process hung there.
void CheckGuard(const char *name, View *v) {
  std::string path = "/dev/shm/" + ShmFileName(name);
  std::string why;
  int fd = OpenShmFile(path, &why);
  if (fd < 0) {
    if (errno != ENOENT) v->unread.push_back({"the guard lock of " + path, why});
    return;
  }
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK)
    v->unread.push_back({"the guard lock of " + path,
                         "another process holds it: an attach or detach is under way there, or hung"});
  close(fd);
}

// Maps the section read-only and copies it, so that the view is one
// snapshot; false, with the reason in v->unread, when it cannot be read.
bool ReadSection(View *v) {
  v->ns = getenv("KXVISA_NAMESPACE") ? getenv("KXVISA_NAMESPACE") : "";
  v->file = ShmFileName(KXVISA_SHARED_SECTION_NAME);
  std::string path = "/dev/shm/" + v->file;
  std::string why;
  int fd = OpenShmFile(path, &why);
  if (fd < 0) {
    // Without the attach a missing section is no news: the attach's reason
    // says it all.
    if (errno != ENOENT || v->attached) v->unread.push_back({"the section " + path, why});
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size > 0x7FFFFFFF) {
    v->unread.push_back({"the section " + path, "it has no usable size"});
    close(fd);
    return false;
  }
  size_t size = size_t(st.st_size);
  void *map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    v->unread.push_back({"the section " + path, std::string("cannot map it: ") + strerror(errno)});
    return false;
  }
  std::vector<uint8_t> copy(static_cast<uint8_t *>(map), static_cast<uint8_t *>(map) + size);
  munmap(map, size);
  v->sectionSize = uint32_t(size);
  v->haveSection = true;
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

void PrintUnread(const View &v) {
  if (v.unread.empty()) return;
  printf("\ncould not read, or found held:\n");
  for (const View::Unread &u : v.unread) printf("  %s: %s\n", u.what.c_str(), u.why.c_str());
}

const char *AliveText(int alive) { return alive > 0 ? "alive" : alive == 0 ? "DEAD" : "unknown"; }

uint64_t Holder(const kxvisaRsrcRecord &r) { return (uint64_t(r.exclusiveOwnerHigh) << 32) | r.exclusiveOwner; }

void PrintText(const View &v) {
  uint32_t self = visaProcGetID();
  printf("namespace:       %s\n", v.ns.empty() ? "(production names)" : v.ns.c_str());
  printf("section:         /dev/shm/%s, %u bytes\n", v.file.c_str(), v.sectionSize);
  if (v.haveServices && !v.attached) {
    printf("attached:        %u (this tool is not among them: it did not attach)\n", v.services.attachCount);
    printf("MinAsyncCount:   %d\n", v.services.minAsyncCount);
  } else if (v.haveServices) {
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
    for (const Contribution &c : res.contributions)
      printf("    process %u (slot %u, %s): %d session%s, %u shared holder%s, %u waiting, %u in progress\n",
             c.e.process, c.e.slot, AliveText(c.alive), c.e.sessions, c.e.sessions == 1 ? "" : "s",
             c.e.sharedHolders, c.e.sharedHolders == 1 ? "" : "s", c.e.lockWaiters, c.e.opsInProgress);
  }
  if (v.haveLedger) {
    printf("\nrecovered from processes that were gone: %u time%s", v.recoveryTotal, v.recoveryTotal == 1 ? "" : "s");
    printf(v.recoveries.empty() ? "\n" : ", the latest:\n");
    for (const kxvisaRsrcRecovery &c : v.recoveries) {
      printf("  record #%u, from process %u", c.record, c.process);
      if (c.slot != kNone) printf(" (slot %u)", c.slot);
      printf(": %d session%s, %u shared holder%s, %u waiting, %u in progress%s; by process %u%s\n", c.sessions,
             c.sessions == 1 ? "" : "s", c.sharedHolders, c.sharedHolders == 1 ? "" : "s", c.lockWaiters,
             c.opsInProgress, c.exclusive ? ", its exclusive lock" : "", c.recoveredBy,
             c.freed ? "; the record was freed" : "");
    }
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
  PrintUnread(v);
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
    printf("\"sharedHolders\":%u,\"accessKeySet\":%s,\"lockWaiters\":%u,\"opsInProgress\":%u,\"contributions\":[",
           r.sharedHolders, r.accessKey[0] ? "true" : "false", r.lockWaiters, r.opsInProgress);
    const std::vector<Contribution> &cs = v.resources[i].contributions;
    for (size_t k = 0; k < cs.size(); ++k)
      printf("%s{\"process\":%u,\"slot\":%u,\"alive\":%s,\"sessions\":%d,\"sharedHolders\":%u,\"lockWaiters\":%u,"
             "\"opsInProgress\":%u}",
             k ? "," : "", cs[k].e.process, cs[k].e.slot, AliveJson(cs[k].alive).c_str(), cs[k].e.sessions,
             cs[k].e.sharedHolders, cs[k].e.lockWaiters, cs[k].e.opsInProgress);
    printf("]}");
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
  printf("],\"attached\":%s,\"attachProblem\":%s,\"unread\":[", v.attached ? "true" : "false",
         JsonString(v.attachProblem).c_str());
  for (size_t i = 0; i < v.unread.size(); ++i)
    printf("%s{\"what\":%s,\"why\":%s}", i ? "," : "", JsonString(v.unread[i].what).c_str(),
           JsonString(v.unread[i].why).c_str());
  printf("],\"recoveries\":");
  if (!v.haveLedger) {
    printf("null}\n");
    return;
  }
  printf("{\"total\":%u,\"latest\":[", v.recoveryTotal);
  for (size_t i = 0; i < v.recoveries.size(); ++i) {
    const kxvisaRsrcRecovery &c = v.recoveries[i];
    printf("%s{\"record\":%u,\"process\":%u,\"slot\":", i ? "," : "", c.record, c.process);
    if (c.slot == kNone)
      printf("null");
    else
      printf("%u", c.slot);
    printf(",\"sessions\":%d,\"sharedHolders\":%u,\"lockWaiters\":%u,\"opsInProgress\":%u,\"exclusive\":%s,"
           "\"recoveredBy\":%u,\"recordFreed\":%s}",
           c.sessions, c.sharedHolders, c.lockWaiters, c.opsInProgress, c.exclusive ? "true" : "false",
           c.recoveredBy, c.freed ? "true" : "false");
  }
  printf("]}}\n");
}

}  // namespace

int CmdStatus(int argc, char **argv) {
  Args args;
  if (!ParseArgs("status", argc, argv, {{"--json", false}}, &args)) return 2;
  if (args.help) {
    fputs(kStatusUsage, stdout);
    return 0;
  }
  if (!args.operands.empty()) return UnexpectedArgument("status", args.operands[0]);
  const bool json = args.Has("--json");
  // A failed attach is reported, and everything that can be read without
  // the library is shown all the same.
  View v;
  std::string problem = AttachProblem();
  if (!problem.empty()) {
    v.attached = false;
    v.attachProblem = problem;
    v.unread.push_back({"the library's attach", problem});
  }
  CheckGuard(KXVISA_SHARED_SECTION_NAME, &v);
  CheckGuard("KX-VISA Named Mutexes", &v);
  bool read = ReadSection(&v);
  if (!read) {
    // Nothing but the reasons to show.
    if (json) {
      printf("{\"namespace\":%s,\"attached\":%s,\"attachProblem\":%s,\"unread\":[", JsonString(v.ns).c_str(),
             v.attached ? "true" : "false", JsonString(v.attachProblem).c_str());
      for (size_t i = 0; i < v.unread.size(); ++i)
        printf("%s{\"what\":%s,\"why\":%s}", i ? "," : "", JsonString(v.unread[i].what).c_str(),
               JsonString(v.unread[i].why).c_str());
      printf("]}\n");
    }
    for (const View::Unread &u : v.unread) fprintf(stderr, "kxvisa status: %s: %s\n", u.what.c_str(), u.why.c_str());
    return 1;
  }
  if (json)
    PrintJson(v);
  else
    PrintText(v);
  if (!v.attached) fprintf(stderr, "kxvisa status: %s\n", problem.c_str());
  return v.attached ? 0 : 1;
}

}  // namespace kxtool
