// SPDX-License-Identifier: MIT
// Lock steps of the peer program: sessions on resources, lock requests,
// gate entries and a soak run, each step printing one line of results.
//
//   lock,S,TYPE,TIMEOUT[,KEY]   "lock S <status> <ms> <key>" (KEY: the rest)
//   unlock,S                    "unlock S <status>"
//   unlockall,S                 "unlockall S <status>"
//   enter,S / leave,S           gate entry and exit: "enter S <status>" /
//                               "leave S <status>"
//   state,S                     "state S <lockState> <waiters> <ops>"
//   soak,SECONDS,THREADS,RESOURCES,MODE,FILE
//                               "soak started", then "soak ok <ops>" or
//                               "soak fail <reason>"; MODE "all" or
//                               "exclusive" (exclusive locks only)
//   tick                        "tick <ms>" (the library's 32-bit tick count)
//   at,TICK                     waits until the tick count reaches TICK
//   hang                        sleeps until killed
// S names a session: "N" or "N/K", the K-th session on the resource whose
// first identity word is N, opened at first use. Statuses are printed as eight hexadecimal digits; times as
// the tick count of visaGetTickCount, which all processes share.
#include "peer_lock.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kxvisa/lock.h"
#include "kxvisa/objects.h"
#include "kxvisa/platform.h"
#include "kxvisa/resource.h"

namespace kxvisa::peer {
namespace {

kxvisaSessionIO *OpenSession(ViUInt16 resource) {
  ViObject handle = 0;
  auto *s = static_cast<kxvisaSessionIO *>(kxvisaCreateObject(KXVISA_KIND_SESSION_IO, sizeof(kxvisaSessionIO), &handle));
  if (!s) return nullptr;
  s->handle = handle;
  s->ownerProcess = visaProcGetID();
  s->rsrcIdA = resource;
  if (!kxvisaRsrcOpenSession(s)) {
    kxvisaFreeObject(KXVISA_KIND_SESSION_IO, s, handle);
    return nullptr;
  }
  return s;
}

void CloseSession(kxvisaSessionIO *s) {
  kxvisaUnlockAllSessionLocks(s);
  kxvisaRsrcCloseSession(s->rsrcRecord);
  kxvisaFreeObject(KXVISA_KIND_SESSION_IO, s, s->handle);
}

std::map<int, kxvisaSessionIO *> g_sessions;
std::map<kxvisaSessionIO *, int> g_entered;

// Sessions are named "N" or "N/K": the K-th session (0 for plain N) on
// resource N.
struct SessionName {
  int resource = 0, slot = 0;
  std::string text;
};

SessionName ParseName(const std::string &text) {
  SessionName name;
  name.text = text;
  name.resource = atoi(name.text.c_str());
  size_t slash = name.text.find('/');
  if (slash != std::string::npos) name.slot = atoi(name.text.c_str() + slash + 1);
  return name;
}

kxvisaSessionIO *SessionFor(const SessionName &name) {
  int id = name.resource * 1000 + name.slot;
  auto it = g_sessions.find(id);
  if (it != g_sessions.end()) return it->second;
  // Sessions are closed when the program exits normally, before the
  // library's detach runs.
  if (g_sessions.empty()) atexit([] { CloseLockSessions(); });
  kxvisaSessionIO *s = OpenSession(ViUInt16(name.resource));
  if (s) g_sessions[id] = s;
  return s;
}

// ---- Soak ---------------------------------------------------------------
//
// Every thread has a session on each resource and does random lock,
// unlock and gate steps with short time-outs, checking each status
// against what its own lock state allows. A page shared by all soak
// processes (FILE) records, per resource, who holds the exclusive lock,
// so that any thread can see a second holder or an operation admitted
// beside another session's exclusive lock.

struct SoakPage {
  std::atomic<uint64_t> holder[16];
  std::atomic<uint64_t> violations;
};

struct SoakThread {
  int index;
  uint64_t me;
  std::vector<kxvisaSessionIO *> sessions;
  std::vector<int> exclusiveDepth, sharedDepth;
  std::string failure;
  uint64_t ops = 0;
};

// Whether the soak thread that recorded itself as holder still runs; a
// killed process leaves its entry behind, as it leaves its lock.
bool HolderLives(uint64_t holder) {
  ViBoolean alive = VI_TRUE;
  return visaProcIsAlive(ViUInt32(holder >> 8), &alive) < 0 || alive;
}

// Records t as the exclusive holder of resource r; a second living holder
// is a violation.
void BecomeHolder(SoakThread &t, SoakPage *page, int r) {
  uint64_t cur = 0;
  while (!page->holder[r].compare_exchange_strong(cur, t.me)) {
    if (HolderLives(cur)) {
      page->violations++;
      return;
    }
  }
}

// An operation admitted beside another living session's exclusive lock.
void CheckAdmission(SoakThread &t, SoakPage *page, int r) {
  uint64_t h = page->holder[r].load();
  if (h != 0 && h != t.me && HolderLives(h)) page->violations++;
}

bool Allowed(ViStatus st, std::initializer_list<ViStatus> set) {
  for (ViStatus s : set)
    if (s == st) return true;
  return false;
}

void SoakFail(SoakThread &t, const char *what, ViStatus st) {
  if (!t.failure.empty()) return;
  char buf[128];
  snprintf(buf, sizeof buf, "thread%d:%s:%08X", t.index, what, unsigned(st));
  t.failure = buf;
}

void Unlock(SoakThread &t, SoakPage *page, int r) {
  kxvisaSessionIO *s = t.sessions[r];
  int &ex = t.exclusiveDepth[r], &sh = t.sharedDepth[r];
  ViStatus expected;
  if (ex > 0) {
    if (ex == 1) {
      uint64_t me = t.me;
      if (!page->holder[r].compare_exchange_strong(me, 0)) page->violations++;
    }
    expected = ex > 1 ? VI_SUCCESS_NESTED_EXCLUSIVE : (sh > 0 ? VI_SUCCESS_NESTED_SHARED : VI_SUCCESS);
    --ex;
  } else {
    expected = sh > 1 ? VI_SUCCESS_NESTED_SHARED : VI_SUCCESS;
    --sh;
  }
  ViStatus st = kxvisaUnlock(s);
  if (st != expected) SoakFail(t, "unlock", st);
}

void SoakLoop(SoakThread &t, SoakPage *page, uint32_t endTick, bool exclusiveOnly, unsigned seed) {
  std::mt19937 rng(seed);
  int n = int(t.sessions.size());
  while (int32_t(endTick - visaGetTickCount()) > 0 && t.failure.empty()) {
    int r = int(rng() % unsigned(n));
    kxvisaSessionIO *s = t.sessions[r];
    int &ex = t.exclusiveDepth[r], &sh = t.sharedDepth[r];
    unsigned op = exclusiveOnly ? (rng() % 2 == 0 ? 0 : 2) : rng() % 4;
    ViUInt32 timeout = rng() % 20;
    ++t.ops;
    if ((op == 0 || op == 1) && ex + sh >= 3) op = 2;  // keep nesting shallow
    if (op == 2 && ex + sh == 0) op = exclusiveOnly ? 0 : 3;
    switch (op) {
      case 0: {
        ViStatus st = kxvisaLock(s, VI_EXCLUSIVE_LOCK, timeout, nullptr, nullptr);
        if (ex > 0) {
          if (st != VI_SUCCESS_NESTED_EXCLUSIVE) SoakFail(t, "nested-exclusive", st);
          else ++ex;
        } else if (st == VI_SUCCESS) {
          BecomeHolder(t, page, r);
          ++ex;
        } else if (!Allowed(st, {VI_ERROR_RSRC_LOCKED, VI_ERROR_TMO})) {
          SoakFail(t, "exclusive", st);
        }
        if (exclusiveOnly && ex > 0) visaSleep(rng() % 3);
        break;
      }
      case 1: {
        char key[KXVISA_ACCESS_KEY_SIZE];
        ViStatus st = kxvisaLock(s, VI_SHARED_LOCK, timeout, "soak", key);
        if (ex > 0 && sh > 0) {
          if (st != VI_ERROR_INV_SETUP) SoakFail(t, "shared-by-holder", st);
        } else if (ex > 0) {
          if (st != VI_ERROR_RSRC_LOCKED) SoakFail(t, "shared-by-lone-holder", st);
        } else if (sh > 0) {
          // Nests at once, unless another session's exclusive lock on top
          // has operations running that the request must wait for.
          if (st == VI_SUCCESS_NESTED_SHARED) ++sh;
          else if (!Allowed(st, {VI_ERROR_RSRC_LOCKED, VI_ERROR_TMO})) SoakFail(t, "nested-shared", st);
        } else if (st == VI_SUCCESS) {
          if (strcmp(key, "soak") != 0) SoakFail(t, "key", st);
          ++sh;
        } else if (!Allowed(st, {VI_ERROR_RSRC_LOCKED, VI_ERROR_TMO})) {
          SoakFail(t, "shared", st);
        }
        break;
      }
      case 2:
        Unlock(t, page, r);
        break;
      case 3: {
        ViUInt16 entered = 0;
        kxvisaSessionIO *inside = nullptr;
        ViStatus st = kxvisaEnterLockOperImpl(s->handle, &entered, &inside);
        if (ex > 0 && st != VI_SUCCESS) SoakFail(t, "gate-for-holder", st);
        if (st != VI_SUCCESS && st != VI_ERROR_RSRC_LOCKED) SoakFail(t, "gate", st);
        if (entered) {
          CheckAdmission(t, page, r);
          // A short operation: mostly a busy loop, sometimes a sleep.
          if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
          else
            for (unsigned spin = rng() % 2000; spin > 0; --spin) __asm__ volatile("" ::: "memory");
          CheckAdmission(t, page, r);
          st = visaExitLockOper(inside, entered);
          if (st != VI_SUCCESS) SoakFail(t, "gate-exit", st);
        }
        break;
      }
    }
  }
  for (int r = 0; r < n; ++r)
    while (t.exclusiveDepth[r] + t.sharedDepth[r] > 0) Unlock(t, page, r);
}

void Soak(uint32_t seconds, int threads, int resources, const std::string &mode, const std::string &file) {
  if (threads <= 0 || resources <= 0 || resources > 16 || file.empty()) {
    Say("soak fail arguments");
    return;
  }
  int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
  void *map = fd >= 0 ? mmap(nullptr, sizeof(SoakPage), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (fd >= 0) close(fd);
  if (map == MAP_FAILED) {
    Say("soak fail page");
    return;
  }
  auto *page = static_cast<SoakPage *>(map);
  bool exclusiveOnly = mode == "exclusive";
  std::vector<SoakThread> ts(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) {
    ts[i].index = i;
    ts[i].me = (uint64_t(visaProcGetID()) << 8) | uint64_t(i + 1);
    for (int r = 0; r < resources; ++r) {
      kxvisaSessionIO *s = OpenSession(ViUInt16(100 + r));
      if (!s) {
        Say("soak fail session");
        return;
      }
      ts[i].sessions.push_back(s);
    }
    ts[i].exclusiveDepth.assign(size_t(resources), 0);
    ts[i].sharedDepth.assign(size_t(resources), 0);
  }
  Say("soak started");
  uint32_t end = visaGetTickCount() + seconds * 1000u;
  std::random_device rd;
  std::vector<std::thread> running;
  for (auto &t : ts) running.emplace_back([&t, page, end, exclusiveOnly, seed = rd()] {
    SoakLoop(t, page, end, exclusiveOnly, seed);
  });
  for (auto &th : running) th.join();
  uint64_t ops = 0;
  std::string failure;
  for (auto &t : ts) {
    ops += t.ops;
    if (failure.empty()) failure = t.failure;
    for (kxvisaSessionIO *s : t.sessions) CloseSession(s);
  }
  if (page->violations.load() != 0) failure = "exclusion violated " + std::to_string(page->violations.load());
  munmap(map, sizeof(SoakPage));
  if (failure.empty()) Say("soak ok %llu", (unsigned long long)ops);
  else Say("soak fail %s", failure.c_str());
}

}  // namespace

bool RunLockStep(const std::string &line) {
  std::vector<std::string> f;
  {
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, ',')) f.push_back(field);
  }
  if (f.empty()) return false;
  auto field = [&](size_t i) { return i < f.size() ? f[i] : std::string(); };
  auto number = [&](size_t i) { return uint32_t(strtoul(field(i).c_str(), nullptr, 0)); };
  const std::string &verb = f[0];
  SessionName name = ParseName(field(1));

  if (verb == "lock") {
    // The key is the rest of the line: generated keys hold blanks and colons.
    std::string key;
    for (size_t i = 4; i < f.size(); ++i) key += (i > 4 ? "," : "") + f[i];
    kxvisaSessionIO *s = SessionFor(name);
    char out[KXVISA_ACCESS_KEY_SIZE] = "";
    uint32_t t0 = visaGetTickCount();
    ViStatus st = s ? kxvisaLock(s, number(2), number(3), key.c_str(), out) : VI_ERROR_INV_OBJECT;
    Say("lock %s %08X %u %s", name.text.c_str(), unsigned(st), visaGetTickCount() - t0, out);
  } else if (verb == "unlock" || verb == "unlockall") {
    kxvisaSessionIO *s = SessionFor(name);
    ViStatus st = !s ? VI_ERROR_INV_OBJECT : verb == "unlock" ? kxvisaUnlock(s) : kxvisaUnlockAllSessionLocks(s);
    Say("%s %s %08X", verb.c_str(), name.text.c_str(), unsigned(st));
  } else if (verb == "enter") {
    kxvisaSessionIO *s = SessionFor(name);
    ViUInt16 entered = 0;
    ViStatus st = s ? visaEnterLockOper(s->handle, &entered) : VI_ERROR_INV_OBJECT;
    if (entered) g_entered[s]++;
    Say("enter %s %08X", name.text.c_str(), unsigned(st));
  } else if (verb == "leave") {
    kxvisaSessionIO *s = SessionFor(name);
    ViUInt16 entered = s && g_entered[s] > 0 ? 1 : 0;
    if (entered) g_entered[s]--;
    ViStatus st = s ? visaExitLockOper(s, entered) : VI_ERROR_INV_OBJECT;
    Say("leave %s %08X", name.text.c_str(), unsigned(st));
  } else if (verb == "state") {
    kxvisaSessionIO *s = SessionFor(name);
    kxvisaRsrcRecord *r = s ? s->rsrcRecord : nullptr;
    if (r) Say("state %s %u %u %u", name.text.c_str(), kxvisaRsrcGetLockState(r), r->lockWaiters, r->opsInProgress);
    else Say("state %s none", name.text.c_str());
  } else if (verb == "tick") {
    Say("tick %u", visaGetTickCount());
  } else if (verb == "at") {
    uint32_t when = number(1);
    while (int32_t(when - visaGetTickCount()) > 0) usleep(200);
  } else if (verb == "hang") {
    for (;;) pause();
  } else if (verb == "soak") {
    Soak(uint32_t(number(1)), int(number(2)), int(number(3)), field(4), field(5));
  } else {
    return false;
  }
  return true;
}

void CloseLockSessions() {
  for (auto &[id, s] : g_sessions) {
    for (; g_entered[s] > 0; g_entered[s]--) visaExitLockOper(s, 1);
    CloseSession(s);
  }
  g_sessions.clear();
}

}  // namespace kxvisa::peer
