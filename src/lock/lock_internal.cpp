// SPDX-License-Identifier: MIT
// Holder tests, dead-holder recovery and access keys.
#include "lock/lock_internal.h"

#include <cstdio>
#include <cstring>

#include "kxvisa/platform.h"
#include "objects/ledger.h"
#include "objects/resource_table.h"
#include "platform/os.h"
#include "platform/random.h"

namespace kxvisa::lock {

std::atomic<StoreHook> g_storeHook{nullptr};
void SetStoreHook(StoreHook hook) { g_storeHook.store(hook); }

bool RecoverDeadHolder(kxvisaRsrcRecord *r) {
  ViBoolean alive = VI_TRUE;
  if (visaProcIsAlive(rsrc::Load(r->exclusiveProcess), &alive) < 0 || alive) return false;
  // Whatever else the dead process left counted goes with its lock.
  if (!Reconcile(r, false, false, false)) ClearExclusive(r);
  return true;
}

void CountSharedHolder(kxvisaRsrcRecord *r, int delta) {
  kxvisaRsrcLedgerEntry *e = delta > 0 ? rsrc::MyEntryForChange(rsrc::PositionOf(r)) : rsrc::MyEntry(rsrc::PositionOf(r));
  if (delta > 0) {
    if (e) rsrc::Add(e->sharedHolders, 1u);
    Stored();
    rsrc::Add(r->sharedHolders, 1u);
  } else {
    rsrc::DecrementAboveZero(r->sharedHolders);
    Stored();
    if (e) rsrc::DecrementAboveZero(e->sharedHolders);
  }
  Stored();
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
