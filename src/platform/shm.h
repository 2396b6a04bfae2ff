// Named shared segments and the object namespace.
//
// A segment is a file of the shared-memory file system (/dev/shm) that
// every process of the namespace maps under one name. Its life follows its
// users: the first process to open it creates it zero-filled (and may
// initialise it before anybody else can see it); it is removed when the
// last process that has it open closes it, or, when that process died, by
// the next one that opens it (a segment nobody uses is always recreated).
//
// Bookkeeping uses two open-file-description byte locks on the segment
// file itself, which the kernel drops when a process dies:
//   byte 0 "guard": exclusive during open and close, so that creating,
//          initialising and removing are never seen half done;
//   byte 1 "users": shared while a process has the segment open; whoever
//          gets it exclusively is alone.
// Each Open is its own open file description, so two opens in one process
// count as two users.
//
// Slots: bytes 2 .. 2 + kSlotCount - 1 of the same file. A process that
// takes part in a count of attached processes holds one of them
// exclusively (ClaimSlot); the number of slots held (CountSlots) is then the
// number of such processes alive, whatever happened to the others. Claims
// and counts must be serialised by the caller (the global mutex).
//
// Fork: a forked child shares the open file description of its parent's
// segment, and with it every lock on it. The child's Close therefore only
// unmaps and closes its descriptor: the locks, the slot and the removal stay
// with the process that opened the segment. A child that wants a segment of
// its own opens it anew.
//
// Namespace: environment KXVISA_NAMESPACE, when set, prefixes the name of
// every named object ('/' becomes '_'); unset means the production names.
// Access: objects are created for the user alone (0600). Environment
// KXVISA_GROUP (a group name or number) opens them to that group (0660 and
// the file's group set to it).
#ifndef KXVISA_SRC_PLATFORM_SHM_H
#define KXVISA_SRC_PLATFORM_SHM_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace kxvisa::os {

// The system-wide name of a named object: the namespace, then name.
std::string NamespacedName(const char *name);

class SharedSegment {
 public:
  // Called on the creating process only, with the zero-filled mapping,
  // before any other process can map the segment.
  using InitFn = bool (*)(uint8_t *data, size_t size, void *context);

  // Creates (size bytes, zero-filled) or opens the segment name. *created
  // tells which. An opened segment keeps the size its creator gave it.
  // Null on failure (no access, no memory, a failed init).
  static SharedSegment *Open(const char *name, size_t size, bool *created, InitFn init = nullptr,
                             void *context = nullptr);
  // Closes this process's use; removes the segment when it was the last.
  // With unmap false the mapping stays (for threads that may still be in
  // it) and is only released at process exit.
  static void Close(SharedSegment *segment, bool unmap = true);

  uint8_t *data() const { return data_; }
  size_t size() const { return size_; }

  static constexpr long kSlotCount = 65535;
  // Claims the lowest free slot for this segment's open file description
  // (true at once when it holds one). False when every slot is taken or the
  // locks cannot be had.
  bool ClaimSlot();
  // Gives the slot back. Does nothing in a forked child: the slot is its
  // parent's.
  void ReleaseSlot();
  // The number of slots held by living processes, this one's included;
  // -1 when the kernel cannot tell.
  long CountSlots() const;

 private:
  SharedSegment() = default;
  bool Opener() const;
  uint8_t *data_ = nullptr;
  size_t size_ = 0;
  int fd_ = -1;
  long slot_ = -1;  // the claimed slot, or -1
  uint32_t opener_ = 0;  // process id of the process that opened it
  std::string name_;
};

}  // namespace kxvisa::os

#endif  // KXVISA_SRC_PLATFORM_SHM_H
