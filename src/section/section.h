// SPDX-License-Identifier: MIT
// The shared data section "KX-VISA Shared Data" and the global mutex
// "KX-VISA Global Mutex Lock" of this process (both set up by attach).
//
// Lock order: the global mutex is taken briefly (block claims, system
// semaphore table changes, the attach count) and never while waiting for a
// semaphore. It is recursive for its owner: attach holds it around the
// first-time set-up, inside which block claims take it again.
#ifndef KXVISA_SRC_SECTION_SECTION_H
#define KXVISA_SRC_SECTION_SECTION_H

#include <cstddef>
#include <cstdint>

namespace kxvisa::lib {

// Creates or opens the global mutex; false on failure.
bool GlobalMutexOpen();
void GlobalMutexClose();
// Takes the global mutex (an abandoned one is taken over), waiting at most
// os::HoldTimeoutMs: it is held only briefly, so a longer hold is a wedged
// process. False when it does not exist, the wait failed or timed out
// (then GlobalLockTimedOut tells so).
bool GlobalLock();
bool GlobalLockTimedOut();
void GlobalUnlock();

// Creates or opens and maps the section of the given size. *created tells
// whether this process created it (zero-filled, with one free header).
bool SectionOpen(uint32_t size, bool *created);
// Unmaps and closes the section; see SharedSegment::Close for unmap.
void SectionClose(bool unmap);
// This process's view of the section and its size, or null and 0.
uint8_t *SectionView();
size_t SectionSize();

// Attachment slots of the section (count with the global mutex held; a
// forked child claims its slot without it). An attached process holds one; the kernel drops it when the process dies,
// so the number held is the number of processes attached, killed ones
// left out. Claim is false when no slot can be had; Count is -1 when the
// slots cannot be counted.
bool SectionClaimSlot();
void SectionReleaseSlot();
long SectionCountSlots();
// The slot this process holds, or -1.
long SectionSlot();

// Fork: the section becomes the forked child's own (see SharedSegment).
// SectionForkedChild is false when there is a section that the child could
// not make its own.
void SectionPrepareFork();
void SectionForkedParent();
bool SectionForkedChild();
// Forgets the global mutex and the section in a forked child that could
// not make them its own, without closing them (they are still its
// parent's): every use then fails.
void ForgetSharedState();

}  // namespace kxvisa::lib

#endif  // KXVISA_SRC_SECTION_SECTION_H
