// SPDX-License-Identifier: MIT
// Set-up of the object lists, for attach and detach: their locks are
// process semaphores, allocated right after the process semaphore table is
// set up and forgotten right before it is taken down.
#ifndef KXVISA_SRC_OBJECTS_LISTS_H
#define KXVISA_SRC_OBJECTS_LISTS_H

namespace kxvisa::objects {

// Allocates the four list locks in the order "ViRsrcManager List",
// "ViFindList List", "ViSessionIO List", "ViEventTable List"; stops at the
// first failure and returns whether all four exist.
bool SetUpLists();
// Forgets the list locks (their semaphores are closed with the process
// semaphore table). The lists themselves are left as they are.
void ForgetLists();
// In a forked child: forgets the validations that the parent's other
// threads were running at the fork.
void ForkedChild();

}  // namespace kxvisa::objects

#endif  // KXVISA_SRC_OBJECTS_LISTS_H
