// SPDX-License-Identifier: MIT
// The ledger of contributions (see ledger.h).
#include "objects/ledger.h"

#include <atomic>
#include <cstring>

#include "kxvisa/platform.h"
#include "kxvisa/shared.h"
#include "objects/resource_table.h"
#include "platform/os.h"
#include "sem/tables.h"

namespace kxvisa::rsrc {
namespace {

// Gives this process its view of a shared block that holds a header followed by an array of
// entries, one for each process and record that has contributed counts. Attach fills the private
// tables and sizes first and publishes the block pointer last, so a reader that finds the pointer
// also finds the rest. Lookups go through a cached index per record position and recheck the entry
// itself, while a claim falls back to scanning the array and refills the cache.
std::atomic<kxvisaRsrcLedgerHeader *> g_ledger{nullptr};
std::atomic<uint32_t> g_entryCount{0};
std::atomic<uint32_t> g_slot{0xFFFFFFFFu};
// Per record position: 1 + the index of this process's entry (0: none yet
// known), and the tick of the last audit. Process memory, sized at attach.
std::atomic<std::atomic<uint32_t> *> g_mine{nullptr};
std::atomic<std::atomic<uint32_t> *> g_audited{nullptr};
std::atomic<uint32_t> g_positions{0};

// Entries start directly behind the header. The index is not checked here, so callers keep it
// below the entry count.
kxvisaRsrcLedgerEntry *EntryAt(kxvisaRsrcLedgerHeader *h, uint32_t i) {
  return reinterpret_cast<kxvisaRsrcLedgerEntry *>(reinterpret_cast<uint8_t *>(h) + sizeof *h) + i;
}

// The cast loses nothing, because callers have already bounded pos by the 32-bit position count.
bool Mine(const kxvisaRsrcLedgerEntry *e, uint32_t me, int64_t pos) {
  return Load(e->process) == me && Load(e->record) == uint32_t(pos);
}

}  // namespace

bool AttachLedger(uint32_t maxNumResources, uint32_t slot) {
  void *block = nullptr;
  ViBoolean created = 0;
  if (visaAllocShared(KXVISA_RSRC_LEDGER_NAME, KXVISA_RSRC_LEDGER_SIZE(maxNumResources), &block, &created) < 0)
    return false;
  // At least one position, so that neither table is requested with zero elements.
  uint32_t n = maxNumResources ? maxNumResources : 1;
  auto *mine = static_cast<std::atomic<uint32_t> *>(visaCalloc(n, sizeof(std::atomic<uint32_t>)));
  auto *audited = static_cast<std::atomic<uint32_t> *>(visaCalloc(n, sizeof(std::atomic<uint32_t>)));
  if (!mine || !audited) {
    visaFree(mine);
    visaFree(audited);
    return false;
  }
  auto *h = static_cast<kxvisaRsrcLedgerHeader *>(block);
  // The creator holds the global mutex (block claims run under it), and
  // attach holds it too, so nobody reads the count before it is set.
  if (created) h->entryCount = KXVISA_RSRC_LEDGER_ENTRIES(maxNumResources);
  g_mine.store(mine);
  g_audited.store(audited);
  g_positions.store(n);
  g_slot.store(slot);
  // Read back from the header, so a process that did not create the block uses the creator's
  // count.
  g_entryCount.store(h->entryCount);
  g_ledger.store(h, std::memory_order_release);
  return true;
}

void DetachLedger(bool release) {
  // Cleared before the tables go, so that new lookups stop at the null ledger.
  g_ledger.store(nullptr);
  g_entryCount.store(0);
  g_positions.store(0);
  std::atomic<uint32_t> *mine = g_mine.exchange(nullptr), *audited = g_audited.exchange(nullptr);
  // Other threads may still be in the lock code: their tables stay.
  if (release) {
    visaFree(mine);
    visaFree(audited);
  } else {
    sem::Retain(mine);
    sem::Retain(audited);
  }
}

kxvisaRsrcLedgerHeader *Ledger() { return g_ledger.load(std::memory_order_acquire); }
kxvisaRsrcLedgerEntry *LedgerEntries() {
  kxvisaRsrcLedgerHeader *h = Ledger();
  return h ? EntryAt(h, 0) : nullptr;
}
uint32_t LedgerEntryCount() { return g_ledger.load(std::memory_order_acquire) ? g_entryCount.load() : 0; }

kxvisaRsrcLedgerEntry *MyEntry(int64_t pos) {
  kxvisaRsrcLedgerHeader *h = Ledger();
  std::atomic<uint32_t> *mine = g_mine.load(std::memory_order_acquire);
  if (!h || !mine || pos < 0 || uint64_t(pos) >= g_positions.load()) return nullptr;
  uint32_t k = mine[pos].load(std::memory_order_acquire);
  // The cache stores index + 1: a value of 6 means entry 5, and 0 means nothing is cached.
  if (k == 0 || k > g_entryCount.load()) return nullptr;
  kxvisaRsrcLedgerEntry *e = EntryAt(h, k - 1);
  // A forked child inherits the cache but not the entries: they are its
  // parent's.
  return Mine(e, os::CurrentProcessId(), pos) ? e : nullptr;
}

kxvisaRsrcLedgerEntry *ClaimMyEntry(int64_t pos, bool *full) {
  *full = false;
  kxvisaRsrcLedgerHeader *h = Ledger();
  std::atomic<uint32_t> *mine = g_mine.load(std::memory_order_acquire);
  if (!h || !mine || pos < 0 || uint64_t(pos) >= g_positions.load()) return nullptr;
  if (kxvisaRsrcLedgerEntry *e = MyEntry(pos)) return e;
  uint32_t me = os::CurrentProcessId();
  uint32_t n = g_entryCount.load();
  kxvisaRsrcLedgerEntry *free = nullptr;
  // The scan does not stop at the first free entry, because this process may own a later one that
  // its cache does not know. With entry 2 free and entry 5 its own, it caches 6 and returns entry
  // 5.
  for (uint32_t i = 0; i < n; ++i) {
    kxvisaRsrcLedgerEntry *e = EntryAt(h, i);
    if (Mine(e, me, pos)) {
      mine[pos].store(i + 1, std::memory_order_release);
      return e;
    }
    if (!free && Load(e->process) == 0) free = e;
  }
  if (!free) {
    *full = true;
    return nullptr;
  }
  memset(free, 0, sizeof *free);
  free->slot = g_slot.load();
  free->record = uint32_t(pos);
  // The owner is written last, so an unlocked lookup does not match an entry that is still being
  // filled.
  Store(free->process, me);
  mine[pos].store(uint32_t(free - EntryAt(h, 0)) + 1, std::memory_order_release);
  return free;
}

void ReleaseMyEntryIfIdle(int64_t pos) {
  kxvisaRsrcLedgerEntry *e = MyEntry(pos);
  if (!e) return;
  // One nonzero count keeps the entry, since freeing it would lose what a recovery has to take
  // back.
  if (Load(e->sessions) != 0 || Load(e->sharedHolders) != 0 || Load(e->lockWaiters) != 0 ||
      Load(e->opsInProgress) != 0)
    return;
  FreeEntry(e);
  if (std::atomic<uint32_t> *mine = g_mine.load(std::memory_order_acquire)) mine[pos].store(0, std::memory_order_release);
}

void FreeEntry(kxvisaRsrcLedgerEntry *e) {
  // Clearing the owner ends matches before the counts are zeroed. Slot and record keep old values
  // until the next claim wipes the entry.
  Store(e->process, 0u);
  e->sessions = 0;
  e->sharedHolders = 0;
  e->lockWaiters = 0;
  e->opsInProgress = 0;
}

void LogRecovery(const kxvisaRsrcRecovery &r) {
  kxvisaRsrcLedgerHeader *h = Ledger();
  if (!h) return;
  uint32_t n = h->recoveries;
  // The log is a ring: the count keeps growing, and its remainder picks the place, overwriting the
  // oldest record once full. The count is raised after the record is written.
  h->log[n % KXVISA_RSRC_LEDGER_LOG] = r;
  Store(h->recoveries, n + 1);
}

bool AuditDue(int64_t pos) {
  std::atomic<uint32_t> *audited = g_audited.load(std::memory_order_acquire);
  if (!Ledger() || !audited || pos < 0 || uint64_t(pos) >= g_positions.load()) return false;
  uint32_t now = os::TickCount();
  uint32_t last = audited[pos].load(std::memory_order_relaxed);
  if (last == now) return false;
  // If two threads both read 500 at tick 501, one swap succeeds and returns true, and the other
  // fails and returns false.
  return audited[pos].compare_exchange_strong(last, now, std::memory_order_relaxed);
}

}  // namespace kxvisa::rsrc
