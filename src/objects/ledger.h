// SPDX-License-Identifier: MIT
// The ledger of contributions: for every process and record, what the
// process has added to the record's counts (kxvisa/resource.h has the
// layout), so that the counts of a process that is gone can be taken back.
//
// Writers and their locks:
//   process, slot, record, sessions   the table lock (entries are claimed
//                                     and freed only under it)
//   sharedHolders                     the record's resource mutex
//   lockWaiters, opsInProgress        raised under the resource mutex,
//                                     lowered by their own process with or
//                                     without it, by atomic decrements
// Only an entry's own process changes its counts, and only a recovery of a
// process found gone frees another's entry.
//
// Order of the paired updates, so that a record's count is never below
// what living processes have running: a count is raised in the ledger
// first and in the record second, and lowered in the record first and in
// the ledger second. The record's lockWaiters and opsInProgress are then
// never above the ledger's sum over living processes except by what dead
// ones left, and lowering them to that sum is always safe.
#ifndef KXVISA_SRC_OBJECTS_LEDGER_H
#define KXVISA_SRC_OBJECTS_LEDGER_H

#include <cstdint>

#include "kxvisa/resource.h"

namespace kxvisa::rsrc {

// Claims (every process at attach; the first creates it) the ledger block
// for maxNumResources records and remembers this process's attachment
// slot. False when the block cannot be claimed.
bool AttachLedger(uint32_t maxNumResources, uint32_t slot);
// Forgets the block (the shared block itself stays with the section).
void DetachLedger(bool release);

// The ledger's header and entries, or null / 0 before attach.
kxvisaRsrcLedgerHeader *Ledger();
kxvisaRsrcLedgerEntry *LedgerEntries();
uint32_t LedgerEntryCount();

// This process's entry for the record at pos, or null when it has none
// (or there is no ledger). Any thread; no lock needed.
kxvisaRsrcLedgerEntry *MyEntry(int64_t pos);

// Table lock held. This process's entry for the record at pos, claimed
// when it has none. Null when there is no ledger (*full false) or no free
// entry (*full true).
kxvisaRsrcLedgerEntry *ClaimMyEntry(int64_t pos, bool *full);
// Table lock held. Frees this process's entry for pos when all its counts
// are 0.
void ReleaseMyEntryIfIdle(int64_t pos);
// Table lock held. Frees an entry (of a process found gone).
void FreeEntry(kxvisaRsrcLedgerEntry *e);
// Table lock held. Appends a recovery to the log.
void LogRecovery(const kxvisaRsrcRecovery &r);

// Unlocked, rate-limited: true at most once per millisecond per record and
// process, so that decisions that refuse often look for gone processes
// only now and then.
bool AuditDue(int64_t pos);

}  // namespace kxvisa::rsrc

#endif  // KXVISA_SRC_OBJECTS_LEDGER_H
