// SPDX-License-Identifier: MIT
// The shared data section, its block chain and the global mutex.
//
// The chain walk trusts nothing it reads: every header it visits and every
// size it follows must lie inside this process's mapping, or the walk stops
// with VI_ERROR_SYSTEM_ERROR.
#include "section/section.h"

#include <atomic>
#include <cstring>

#include "kxvisa/shared.h"
#include "platform/mutex.h"
#include "platform/os.h"
#include "platform/shm.h"

namespace kxvisa::lib {
namespace {

// Keeps this process's global mutex and its mapping of the shared section behind two atomic
// pointers, and hands out named blocks from that section. A block is a header followed by its
// payload; the 32-bit count at offset 80 is negative for a claimed block and non-negative for the
// free header that ends the chain. visaAllocShared checks its arguments, takes the global mutex
// and lets Claim walk the chain, so mutex and section must both be open first.
constexpr char kGlobalMutexName[] = "KX-VISA Global Mutex Lock";
constexpr size_t kHeader = sizeof(kxvisaBlockHeader);

std::atomic<os::NamedMutex *> g_global{nullptr};
std::atomic<os::SharedSegment *> g_section{nullptr};

int32_t ReadSize(const uint8_t *header) {
  int32_t v;
  memcpy(&v, header + 80, 4);
  return v;
}
void WriteSize(uint8_t *header, int32_t v) { memcpy(header + 80, &v, 4); }

bool InitSection(uint8_t *data, size_t size, void *) {
  // The segment is zero-filled already; one free header covers the rest.
  WriteSize(data, int32_t(size - kHeader));
  return true;
}

}  // namespace

bool GlobalMutexOpen() {
  if (g_global.load()) return true;
  os::NamedMutex *m = os::NamedMutex::Open(kGlobalMutexName);
  if (!m) return false;
  g_global.store(m);
  return true;
}

// The exchange empties the pointer before the close, so a later GlobalLock returns false instead
// of reaching a closed mutex.
void GlobalMutexClose() { os::NamedMutex::Close(g_global.exchange(nullptr)); }

thread_local bool t_globalTimedOut = false;

bool GlobalLock() {
  os::NamedMutex *m = g_global.load();
  if (!m) return false;
  os::NamedMutex::Result r = m->Lock(os::HoldTimeoutMs());
  // Kept per thread and overwritten by the next wait, so ask on the same thread right after
  // GlobalLock fails.
  t_globalTimedOut = r == os::NamedMutex::Result::kTimeout;
  return r == os::NamedMutex::Result::kAcquired || r == os::NamedMutex::Result::kAbandoned;
}

bool GlobalLockTimedOut() { return t_globalTimedOut; }

void GlobalUnlock() {
  if (os::NamedMutex *m = g_global.load()) m->Unlock();
}

bool SectionOpen(uint32_t size, bool *created) {
  if (g_section.load()) return false;
  if (size < kHeader) return false;
  bool made = false;
  os::SharedSegment *seg = os::SharedSegment::Open(KXVISA_SHARED_SECTION_NAME, size, &made, InitSection);
  if (!seg) return false;
  // Tests the mapped size, not the requested one, because Claim bounds its walk by SectionSize.
  if (seg->size() < kHeader) {
    os::SharedSegment::Close(seg);
    return false;
  }
  g_section.store(seg);
  *created = made;
  return true;
}

void SectionClose(bool unmap) { os::SharedSegment::Close(g_section.exchange(nullptr), unmap); }

uint8_t *SectionView() {
  os::SharedSegment *seg = g_section.load();
  return seg ? seg->data() : nullptr;
}

size_t SectionSize() {
  os::SharedSegment *seg = g_section.load();
  return seg ? seg->size() : 0;
}

bool SectionClaimSlot() {
  os::SharedSegment *seg = g_section.load();
  return seg && seg->ClaimSlot();
}

void SectionReleaseSlot() {
  if (os::SharedSegment *seg = g_section.load()) seg->ReleaseSlot();
}

long SectionSlot() {
  os::SharedSegment *seg = g_section.load();
  return seg ? seg->slot() : -1;
}

long SectionCountSlots() {
  os::SharedSegment *seg = g_section.load();
  return seg ? seg->CountSlots() : -1;
}

void SectionPrepareFork() {
  if (os::SharedSegment *seg = g_section.load()) seg->PrepareFork();
}

void SectionForkedParent() {
  if (os::SharedSegment *seg = g_section.load()) seg->ForkedParent();
}

bool SectionForkedChild() {
  os::SharedSegment *seg = g_section.load();
  return !seg || seg->ForkedChild();
}

void ForgetSharedState() {
  g_global.store(nullptr);
  g_section.store(nullptr);
}

namespace {

// The caller holds the global mutex and passes a positive multiple of 8 as rounded.
ViStatus Claim(const char *name, size_t nameLen, int32_t rounded, void **address, ViBoolean *created) {
  uint8_t *base = SectionView();
  size_t size = SectionSize();
  if (!base) return VI_ERROR_SYSTEM_ERROR;
  size_t at = 0;
  while (at + kHeader <= size) {
    uint8_t *h = base + at;
    int32_t field = ReadSize(h);
    // Comparing the terminator too keeps "AB" from matching "ABC".
    if (memcmp(h, name, nameLen + 1) == 0) {
      // The first claim fixes a block's size: later requests for 17 or 24 bytes both match a block
      // of 24, but 25 rounds to 32 and fails.
      if (field != -rounded) return VI_ERROR_SYSTEM_ERROR;
      *created = 0;
      *address = h + kHeader;
      return VI_SUCCESS;
    }
    if (field < 0) {
      // Widening before the negation keeps the most negative count from overflowing.
      uint64_t next = uint64_t(at) + kHeader + uint64_t(-int64_t(field));
      if (next + kHeader > size) return VI_ERROR_SYSTEM_ERROR;
      at = size_t(next);
      continue;
    }
    // The free header: its count must fit what the mapping holds.
    uint64_t free = uint64_t(field);
    if (free > size - at - kHeader) return VI_ERROR_SYSTEM_ERROR;
    // The extra header is for the free one that must follow, so a request that fits exactly is
    // refused.
    if (free < uint64_t(rounded) + kHeader) return VI_ERROR_ALLOC;
    uint8_t *next = h + kHeader + rounded;
    // A new block reads as zeros, whatever a crashed writer left behind.
    memset(h + kHeader, 0, size_t(rounded) + kHeader);
    // The new free header is written before h turns negative, since a negative count sends walks
    // on to it.
    WriteSize(next, int32_t(free - uint64_t(rounded) - kHeader));
    // Clearing first supplies the terminator that the copy below leaves out.
    memset(h, 0, 80);
    memcpy(h, name, nameLen);
    WriteSize(h, -rounded);
    *created = 1;
    *address = h + kHeader;
    return VI_SUCCESS;
  }
  return VI_ERROR_SYSTEM_ERROR;
}

}  // namespace
}  // namespace kxvisa::lib

using namespace kxvisa;

extern "C" KXVISA_EXPORT ViStatus visaAllocShared(ViConstString name, ViUInt32 size, void **address,
                                                  ViBoolean *created) {
  if (!name || !address || !created) return VI_ERROR_USER_BUF;
  // 13 becomes 16; 0 stays 0, 0x7FFFFFF9 turns negative and 0xFFFFFFF9 wraps to 0, all three
  // refused below.
  int32_t rounded = int32_t((size + 7u) & ~7u);
  size_t len = strnlen(name, KXVISA_MAX_BLOCK_NAME + 1);
  if (rounded <= 0 || len > KXVISA_MAX_BLOCK_NAME) return VI_ERROR_INV_PARAMETER;
  *address = nullptr;
  if (!lib::GlobalLock()) return VI_ERROR_SYSTEM_ERROR;
  ViBoolean made = 0;
  void *where = nullptr;
  ViStatus status = lib::Claim(name, len, rounded, &where, &made);
  lib::GlobalUnlock();
  if (status == VI_SUCCESS) {
    *address = where;
    *created = made;
  }
  return status;
}
