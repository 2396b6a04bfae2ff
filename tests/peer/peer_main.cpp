// SPDX-License-Identifier: MIT
// The peer program of the multi-process tests: a process that loads the
// real shared library (so its attach and detach run as in any user) and
// runs the steps given as arguments, one per argument, fields separated by
// commas. Results go to standard output, one line per step that reports.
//
//   status                       "status 0x<attach status> <reason>"
//   services[,MAXNUMRESOURCES]   "services <attach count> <MinAsyncCount>"
//   alloc,NAME,SIZE              "alloc 0x<status> <created>"; remembers NAME
//   write,NAME,OFFSET,VALUE      writes a byte of a remembered block
//   read,NAME,OFFSET             "read <value>"
//   sem,NAME,SYSTEM,TYPE         "sem 0x<status>"; remembers the handle
//   acquire,NAME,TIMEOUT         "acquire 0x<status> <milliseconds taken>"
//   release,NAME                 "release 0x<status>"
//   semfill,PREFIX               allocates system semaphores PREFIX0,
//                                PREFIX1, ... until one fails:
//                                "semfill <allocated> 0x<failure status>"
//   listlock,KIND                remembers the object-list lock as "list KIND"
//   block,NAME                   starts a thread that acquires NAME with an
//                                infinite time-out (and never returns)
//   holdinthread,NAME            another thread acquires NAME at once,
//                                reports "holdinthread 0x<status>" and then
//                                sleeps for ever, never releasing it
//   unloading                    enters the unloading mode through
//                                visaLibIsUnloading when the library has
//                                it: "unloading 1", else "unloading 0"
//   create-in-thread             another thread creates a session object:
//                                "create <1|0> <milliseconds taken>"
//   say,TEXT                     "TEXT"
//   wait                         reads one line from standard input
//   sleep,MS
//   exit,CODE                    exit(CODE): detach runs
//   kill                         dies by SIGKILL: no detach
// and the lock steps of peer_lock.cpp, the record steps of peer_records.cpp
// and the reliability steps of peer_storm.cpp.
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kxvisa/lifetime.h"
#include "kxvisa/objects.h"
#include "kxvisa/sem.h"
#include "kxvisa/shared.h"
#include "peer_lock.h"
#include "peer_records.h"
#include "peer_storm.h"

namespace {

std::map<std::string, uint8_t *> g_blocks;
std::map<std::string, kxvisaSemHandle> g_sems;

std::vector<std::string> Split(const std::string &s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string f;
  while (std::getline(in, f, ',')) out.push_back(f);
  return out;
}

unsigned long Num(const std::vector<std::string> &f, size_t i) {
  return i < f.size() ? strtoul(f[i].c_str(), nullptr, 0) : 0;
}
const char *Str(const std::vector<std::string> &f, size_t i) { return i < f.size() ? f[i].c_str() : ""; }

}  // namespace

namespace kxvisa::peer {
void Say(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  putchar('\n');
  fflush(stdout);
}
}  // namespace kxvisa::peer

using kxvisa::peer::Say;

int main(int argc, char **argv) {
  for (int a = 1; a < argc; ++a) {
    std::vector<std::string> f = Split(argv[a]);
    if (f.empty()) continue;
    const std::string &cmd = f[0];
    if (cmd == "status") {
      char reason[KXVISA_ATTACH_REASON_SIZE];
      ViStatus st = kxvisaGetAttachStatus(reason);
      Say("status 0x%08X %s", unsigned(st), reason);
    } else if (cmd == "services") {
      void *block = nullptr;
      ViBoolean created = 0;
      unsigned long max = f.size() > 1 ? Num(f, 1) : 256;
      ViStatus st = visaAllocShared(KXVISA_SERVICES_BLOCK_NAME, KXVISA_SERVICES_BLOCK_SIZE(max), &block, &created);
      if (st != VI_SUCCESS) {
        Say("services 0x%08X", unsigned(st));
        continue;
      }
      auto *h = static_cast<kxvisaServicesHeader *>(block);
      Say("services %u %d", unsigned(h->attachCount), int(h->minAsyncCount));
    } else if (cmd == "alloc") {
      void *block = nullptr;
      ViBoolean created = 0;
      ViStatus st = visaAllocShared(Str(f, 1), ViUInt32(Num(f, 2)), &block, &created);
      if (st == VI_SUCCESS) g_blocks[f[1]] = static_cast<uint8_t *>(block);
      Say("alloc 0x%08X %u", unsigned(st), unsigned(created));
    } else if (cmd == "write") {
      g_blocks.at(f.at(1))[Num(f, 2)] = uint8_t(Num(f, 3));
    } else if (cmd == "read") {
      Say("read %u", unsigned(g_blocks.at(f.at(1))[Num(f, 2)]));
    } else if (cmd == "sem") {
      kxvisaSemHandle h = nullptr;
      ViStatus st = visaSemAlloc(Str(f, 1), ViUInt16(Num(f, 2)), ViUInt16(Num(f, 3)), &h);
      if (st == VI_SUCCESS) g_sems[f[1]] = h;
      Say("sem 0x%08X", unsigned(st));
    } else if (cmd == "semfill") {
      unsigned long n = 0;
      ViStatus st;
      for (;; ++n) {
        kxvisaSemHandle h = nullptr;
        st = visaSemAlloc((std::string(Str(f, 1)) + std::to_string(n)).c_str(), 1, 1, &h);
        if (st != VI_SUCCESS) break;
      }
      Say("semfill %lu 0x%08X", n, unsigned(st));
    } else if (cmd == "listlock") {
      g_sems["list " + std::string(Str(f, 1))] = kxvisaGetObjectListMutex(ViUInt32(Num(f, 1)));
    } else if (cmd == "acquire") {
      auto start = std::chrono::steady_clock::now();
      ViStatus st = visaSemAcquire(g_sems[Str(f, 1)], ViUInt32(Num(f, 2)), nullptr);
      auto took = std::chrono::steady_clock::now() - start;
      Say("acquire 0x%08X %ld", unsigned(st), long(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    } else if (cmd == "release") {
      Say("release 0x%08X", unsigned(visaSemRelease(g_sems[Str(f, 1)], nullptr)));
    } else if (cmd == "block") {
      kxvisaSemHandle h = g_sems[Str(f, 1)];
      std::thread([h] { visaSemAcquire(h, VI_TMO_INFINITE, nullptr); }).detach();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else if (cmd == "holdinthread") {
      kxvisaSemHandle h = g_sems[Str(f, 1)];
      std::thread([h] {
        Say("holdinthread 0x%08X", unsigned(visaSemAcquire(h, 0, nullptr)));
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      }).detach();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else if (cmd == "unloading") {
      auto *enter = reinterpret_cast<ViStatus (*)(uintptr_t)>(dlsym(RTLD_DEFAULT, "visaLibIsUnloading"));
      if (enter) enter(0);
      Say("unloading %d", enter ? 1 : 0);
    } else if (cmd == "create-in-thread") {
      std::thread([] {
        auto start = std::chrono::steady_clock::now();
        ViObject h = 0;
        void *o = kxvisaCreateObject(KXVISA_KIND_SESSION_IO, sizeof(kxvisaSessionIO), &h);
        auto took = std::chrono::steady_clock::now() - start;
        Say("create %d %ld", o ? 1 : 0, long(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
      }).join();
    } else if (cmd == "say") {
      Say("%s", Str(f, 1));
    } else if (cmd == "wait") {
      char line[256];
      if (!fgets(line, sizeof line, stdin)) line[0] = 0;
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(Num(f, 1)));
    } else if (cmd == "exit") {
      exit(int(Num(f, 1)));
    } else if (cmd == "kill") {
      raise(SIGKILL);
    } else if (kxvisa::peer::RunLockStep(argv[a])) {
      // a lock step (peer_lock.cpp)
    } else if (kxvisa::peer::RunRecordStep(argv[a])) {
      // a record step (peer_records.cpp)
    } else if (kxvisa::peer::RunStormStep(argv[a])) {
      // a reliability step (peer_storm.cpp)
    } else {
      Say("unknown step %s", argv[a]);
      return 2;
    }
  }
  return 0;
}
