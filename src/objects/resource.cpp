// Resource records in the services shared block: lookup and claim, session
// counting, and this process's resource mutexes.
#include <cstdio>
#include <cstring>

#include "kxvisa/resource.h"
#include "kxvisa/sem.h"
#include "lifetime/state.h"
#include "objects/resource_table.h"

namespace kxvisa::rsrc {
namespace {

kxvisaRsrcRecord *RecordAt(uint8_t *block, uint32_t i) {
  return reinterpret_cast<kxvisaRsrcRecord *>(block + KXVISA_RSRC_TABLE_OFFSET + uintptr_t(i) * KXVISA_RSRC_RECORD_SIZE);
}

bool SameResource(const kxvisaRsrcRecord *r, const kxvisaSessionIO *s) {
  return r->rsrcIdA == s->rsrcIdA && r->rsrcIdB == s->rsrcIdB && r->rsrcIdC == s->rsrcIdC && r->rsrcIdD == s->rsrcIdD;
}

}  // namespace

int64_t PositionOf(const kxvisaRsrcRecord *record) {
  const uint8_t *block = lib::ServicesBlock();
  uint32_t n = lib::MaxNumResources();
  if (!record || !block || n == 0) return -1;
  uintptr_t first = uintptr_t(block) + KXVISA_RSRC_TABLE_OFFSET;
  uintptr_t at = uintptr_t(record);
  if (at < first) return -1;
  uintptr_t delta = at - first;
  if (delta % KXVISA_RSRC_RECORD_SIZE != 0 || delta / KXVISA_RSRC_RECORD_SIZE >= n) return -1;
  return int64_t(delta / KXVISA_RSRC_RECORD_SIZE);
}

bool IsValid(const kxvisaRsrcRecord *record) { return PositionOf(record) >= 0 && Load(record->inUse) != 0; }

kxvisaSemHandle MutexOf(const kxvisaRsrcRecord *record) {
  int64_t pos = PositionOf(record);
  kxvisaSemHandle *table = lib::ResourceMutexTable();
  if (pos < 0 || !table) return nullptr;
  return Load(table[pos]);
}

bool Resolve(const kxvisaRsrcRecord *record, kxvisaSemHandle *mutex) {
  *mutex = nullptr;
  int64_t pos = PositionOf(record);
  if (pos < 0 || Load(record->inUse) == 0) return false;
  if (kxvisaSemHandle *table = lib::ResourceMutexTable()) *mutex = Load(table[pos]);
  return true;
}

bool MutexHold::Take(uint32_t timeoutMs) {
  if (!mutex_) return false;
  if (acquired_) return true;
  // An abandoned mutex (its holder died) is still acquired; the flag, not
  // the status, says whether this thread holds it now.
  visaSemAcquire(mutex_, timeoutMs, &acquired_);
  return acquired_ != 0;
}

void MutexHold::Release() {
  if (acquired_) visaSemRelease(mutex_, &acquired_);
  acquired_ = VI_FALSE;
}

}  // namespace kxvisa::rsrc

using namespace kxvisa;
using namespace kxvisa::rsrc;

extern "C" {

KXVISA_EXPORT kxvisaRsrcRecord *kxvisaRsrcCreateResource(kxvisaSessionIO *session) {
  uint8_t *block = lib::ServicesBlock();
  uint32_t n = lib::MaxNumResources();
  if (!session || !block || n == 0) return nullptr;
  // A match anywhere wins over a free record before it.
  for (uint32_t i = 0; i < n; ++i) {
    kxvisaRsrcRecord *r = RecordAt(block, i);
    if (Load(r->inUse) != 0 && SameResource(r, session)) {
      session->rsrcRecord = r;
      return r;
    }
  }
  for (uint32_t i = 0; i < n; ++i) {
    kxvisaRsrcRecord *r = RecordAt(block, i);
    ViUInt16 expected = 0;
    // The claim is atomic so that creators of two resources racing in two
    // processes never take the same record; the rest of a free record is
    // already 0.
    if (!__atomic_compare_exchange_n(&r->inUse, &expected, ViUInt16(1), false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      continue;
    r->index = i;
    r->rsrcIdA = session->rsrcIdA;
    r->rsrcIdB = session->rsrcIdB;
    r->rsrcIdC = session->rsrcIdC;
    r->rsrcIdD = session->rsrcIdD;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    session->rsrcRecord = r;
    return r;
  }
  return nullptr;
}

KXVISA_EXPORT ViUInt32 kxvisaRsrcFreeResource(kxvisaRsrcRecord *record) {
  if (!IsValid(record)) return 0;
  // Everything but inUse first, then inUse, so that a concurrent claim only
  // ever sees a fully cleared record as free.
  auto *bytes = reinterpret_cast<uint8_t *>(record);
  constexpr size_t kInUse = offsetof(kxvisaRsrcRecord, inUse);
  constexpr size_t kAfter = kInUse + sizeof(record->inUse);
  memset(bytes, 0, kInUse);
  memset(bytes + kAfter, 0, KXVISA_RSRC_RECORD_SIZE - kAfter);
  Store(record->inUse, ViUInt16(0));
  return 1;
}

KXVISA_EXPORT ViUInt32 kxvisaRsrcCreateSession(kxvisaRsrcRecord *record) {
  if (!IsValid(record)) return 0;
  kxvisaSemHandle *table = lib::ResourceMutexTable();
  if (!table) return 0;
  int64_t pos = PositionOf(record);
  if (!Load(table[pos])) {
    char name[64];
    snprintf(name, sizeof name, KXVISA_RSRC_MUTEX_NAME, (unsigned short)pos);
    kxvisaSemHandle mutex = nullptr;
    // Threads of this process racing here get the same handle: a process
    // holds one handle per semaphore name.
    if (visaSemAlloc(name, 1, 1, &mutex) < 0 || !mutex) return 0;
    Store(table[pos], mutex);
  }
  Add(record->sessionCount, ViInt32(1));
  return 1;
}

KXVISA_EXPORT ViUInt32 kxvisaRsrcFreeSession(kxvisaRsrcRecord *record) {
  if (!IsValid(record)) return 0;
  ViInt32 cur = Load(record->sessionCount);
  while (cur > 0) {
    if (__atomic_compare_exchange_n(&record->sessionCount, &cur, cur - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      return 1;
  }
  return 0;
}

KXVISA_EXPORT ViUInt32 kxvisaRsrcGetSessionCount(kxvisaRsrcRecord *record) {
  if (!IsValid(record)) return KXVISA_RSRC_INVALID;
  return ViUInt32(Load(record->sessionCount));
}

KXVISA_EXPORT ViUInt32 kxvisaRsrcGetLockState(kxvisaRsrcRecord *record) {
  if (!IsValid(record)) return KXVISA_RSRC_INVALID;
  MutexHold hold(MutexOf(record));
  if (!hold.Take(VI_TMO_INFINITE)) return KXVISA_RSRC_INVALID;
  return Load(record->inUse) != 0 ? Load(record->lockState) : KXVISA_RSRC_INVALID;
}

}  // extern "C"
