// Holder tests, dead-holder recovery and access keys.
#include "lock/lock_internal.h"

#include <cstdio>
#include <cstring>

#include "kxvisa/platform.h"
#include "objects/resource_table.h"
#include "platform/os.h"
#include "platform/random.h"

namespace kxvisa::lock {
namespace {

uint32_t LowWord(ViSession h) { return uint32_t(uint64_t(h)); }
uint32_t HighWord(ViSession h) { return uint32_t(uint64_t(h) >> 32); }

}  // namespace

bool IsExclusiveHolder(const kxvisaRsrcRecord *r, const kxvisaSessionIO *s) {
  return rsrc::Load(r->lockState) == KXVISA_LOCK_EXCLUSIVE_STATE && r->exclusiveOwner == LowWord(s->handle) &&
         r->exclusiveOwnerHigh == HighWord(s->handle) &&
         visaProcIsSame(rsrc::Load(r->exclusiveProcess), s->ownerProcess) != VI_FALSE;
}

void GrantExclusive(kxvisaRsrcRecord *r, const kxvisaSessionIO *s) {
  r->exclusiveCount = 1;
  r->exclusiveOwner = LowWord(s->handle);
  r->exclusiveOwnerHigh = HighWord(s->handle);
  rsrc::Store(r->exclusiveProcess, s->ownerProcess);
  rsrc::Store(r->lockState, KXVISA_LOCK_EXCLUSIVE_STATE);
}

void ClearExclusive(kxvisaRsrcRecord *r) {
  r->exclusiveCount = 0;
  r->exclusiveOwner = 0;
  r->exclusiveOwnerHigh = 0;
  rsrc::Store(r->exclusiveProcess, 0u);
  rsrc::Store(r->lockState, r->sharedHolders != 0 ? KXVISA_LOCK_SHARED_STATE : KXVISA_LOCK_NONE);
}

bool RecoverDeadHolder(kxvisaRsrcRecord *r) {
  ViBoolean alive = VI_TRUE;
  if (visaProcIsAlive(rsrc::Load(r->exclusiveProcess), &alive) < 0 || alive) return false;
  ClearExclusive(r);
  return true;
}

bool HolderProcessGone(const kxvisaRsrcRecord *r) {
  if (rsrc::Load(r->lockState) != KXVISA_LOCK_EXCLUSIVE_STATE) return false;
  ViBoolean alive = VI_TRUE;
  return visaProcIsAlive(rsrc::Load(r->exclusiveProcess), &alive) >= 0 && !alive;
}

void MakeAccessKey(char out[KXVISA_ACCESS_KEY_SIZE]) {
  // The number comes straight from the system's random source: a key is
  // made once per new shared lock, and no generator state can then be
  // guessed, shared with a forked child or kept per thread.
  uint32_t random = 0;
  os::SystemRandom(&random, sizeof random);
  int number = int(random & 0x7FFFFFFFu);
  os::UtcTime t = os::CurrentUtcTime();
  snprintf(out, KXVISA_ACCESS_KEY_SIZE, "%d_%d:%d:%d %d %d %d", number, t.hour, t.minute, t.second, t.day, t.month,
           t.year);
}

void CopyKeyOut(const kxvisaRsrcRecord *r, char *out) {
  if (!out) return;
  size_t n = strnlen(r->accessKey, KXVISA_ACCESS_KEY_SIZE - 1);
  memcpy(out, r->accessKey, n);
  out[n] = '\0';
}

}  // namespace kxvisa::lock
