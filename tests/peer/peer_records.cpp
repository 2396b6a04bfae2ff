// SPDX-License-Identifier: MIT
// Record steps of the peer program: many processes finding, counting and
// freeing resource records at the same moment. The processes of one run
// meet on a page of a file they all map (FILE), which holds a barrier and
// what each process saw.
//
//   race,ROUNDS,PARTIES,INDEX,FILE
//       every round, all PARTIES processes leave a barrier together and
//       call kxvisaRsrcCreateResource for the same new identity; process
//       INDEX writes the record's index it got to its column of the page,
//       then counts a session on it, and once all have, drops it and frees
//       the record when it was the last. "race done"
//   churn,SECONDS,FILE
//       opens and closes sessions on one resource in a loop, beside the
//       other churning processes; every session must have a live record of
//       its resource that a lock request accepts. "churn ok <opens>" or
//       "churn fail <what>"
#include "peer_records.h"

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "kxvisa/lock.h"
#include "kxvisa/objects.h"
#include "kxvisa/platform.h"
#include "kxvisa/resource.h"
#include "peer_lock.h"

namespace kxvisa::peer {
namespace {

constexpr uint16_t kRaceResource = 700;
constexpr uint16_t kChurnResource = 900;

void *MapPage(const std::string &file, size_t size) {
  int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return map == MAP_FAILED ? nullptr : map;
}

// A barrier of a fixed number of processes: the last to arrive opens it.
struct Barrier {
  std::atomic<uint32_t> arrived;
  std::atomic<uint32_t> generation;

  void Pass(uint32_t parties) {
    uint32_t g = generation.load();
    if (arrived.fetch_add(1) + 1 == parties) {
      arrived.store(0);
      generation.fetch_add(1);
      return;
    }
    while (generation.load() == g) sched_yield();
  }
};

void Race(uint32_t rounds, uint32_t parties, uint32_t index, const std::string &file) {
  size_t size = sizeof(Barrier) + sizeof(int32_t) * rounds * parties;
  void *map = MapPage(file, size);
  if (!map || index >= parties) {
    Say("race fail page");
    return;
  }
  auto *barrier = static_cast<Barrier *>(map);
  auto *seen = reinterpret_cast<int32_t *>(barrier + 1);
  for (uint32_t round = 0; round < rounds; ++round) {
    kxvisaSessionIO s{};
    s.rsrcIdA = kRaceResource;
    s.rsrcIdC = round + 1;  // a new resource every round: its record is claimed
    barrier->Pass(parties);
    kxvisaRsrcRecord *r = kxvisaRsrcCreateResource(&s);
    seen[round * parties + index] = r ? int32_t(r->index) : -1;
    if (r) kxvisaRsrcCreateSession(r);
    barrier->Pass(parties);
    if (r) {
      kxvisaRsrcFreeSession(r);
      if (kxvisaRsrcGetSessionCount(r) == 0) kxvisaRsrcFreeResource(r);
    }
  }
  barrier->Pass(parties);
  munmap(map, size);
  Say("race done");
}

struct ChurnPage {
  Barrier start;
  std::atomic<uint32_t> parties;
  std::atomic<uint32_t> violations;
};

void Churn(uint32_t seconds, const std::string &file) {
  auto *page = static_cast<ChurnPage *>(MapPage(file, sizeof(ChurnPage)));
  if (!page) {
    Say("churn fail page");
    return;
  }
  ViObject handle = 0;
  auto *s = static_cast<kxvisaSessionIO *>(kxvisaCreateObject(KXVISA_KIND_SESSION_IO, sizeof(kxvisaSessionIO), &handle));
  if (!s) {
    Say("churn fail object");
    return;
  }
  s->handle = handle;
  s->ownerProcess = visaProcGetID();
  s->rsrcIdA = kChurnResource;
  Say("churn ready");
  page->start.Pass(page->parties.load());
  std::string failure;
  uint64_t opens = 0;
  uint32_t end = visaGetTickCount() + seconds * 1000u;
  while (int32_t(end - visaGetTickCount()) > 0 && failure.empty()) {
    s->rsrcRecord = nullptr;
    kxvisaRsrcRecord *r = kxvisaRsrcOpenSession(s);
    if (!r) {
      failure = "open";
      break;
    }
    ++opens;
    ViStatus st = kxvisaLock(s, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr);
    if (st == VI_ERROR_INV_OBJECT) failure = "freed record";
    else if (r->rsrcIdA != kChurnResource) failure = "record of another resource";
    else if (kxvisaRsrcGetSessionCount(r) == KXVISA_RSRC_INVALID || kxvisaRsrcGetSessionCount(r) == 0)
      failure = "session not counted";
    if (st == VI_SUCCESS) kxvisaUnlock(s);
    kxvisaUnlockAllSessionLocks(s);
    kxvisaRsrcCloseSession(r);
  }
  if (!failure.empty()) page->violations.fetch_add(1);
  kxvisaFreeObject(KXVISA_KIND_SESSION_IO, s, handle);
  munmap(page, sizeof(ChurnPage));
  if (failure.empty()) Say("churn ok %llu", (unsigned long long)opens);
  else Say("churn fail %s", failure.c_str());
}

}  // namespace

bool RunRecordStep(const std::string &line) {
  std::vector<std::string> f;
  std::stringstream in(line);
  for (std::string field; std::getline(in, field, ',');) f.push_back(field);
  if (f.empty()) return false;
  auto number = [&](size_t i) { return i < f.size() ? uint32_t(strtoul(f[i].c_str(), nullptr, 0)) : 0u; };
  auto text = [&](size_t i) { return i < f.size() ? f[i] : std::string(); };
  if (f[0] == "race") {
    Race(number(1), number(2), number(3), text(4));
  } else if (f[0] == "churn") {
    Churn(number(1), text(2));
  } else {
    return false;
  }
  return true;
}

}  // namespace kxvisa::peer
