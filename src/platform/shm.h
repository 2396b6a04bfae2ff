// SPDX-License-Identifier: MIT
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
//          initialising and removing are never seen half done; waits for
//          it end after HoldTimeoutMs (os.h);
//   byte 1 "users": shared while a process has the segment open; whoever
//          gets it exclusively is alone.
// Each Open is its own open file description, so two opens in one process
// count as two users.
//
// Slots: bytes 2 .. 2 + kSlotCount - 1 of the same file. A process that
// takes part in a count of attached processes holds one of them
// exclusively (ClaimSlot); the number of slots held (CountSlots) is then the
// number of such processes alive, whatever happened to the others. A claim
// is atomic by itself (two claimers never get one slot); a count that is
// stored somewhere must be serialised with the others by the caller (the
// global mutex).
//
// Fork: a forked child shares the open file description of its parent's
// segment, and with it every lock on it (also through its copy of the
// mapping, which keeps the description alive). A segment becomes the
// child's own in three steps: PrepareFork, in the parent before the fork,
// opens a spare description of the same file holding its own users mark;
// after the fork the parent closes its copy (ForkedParent) and the child
// maps the spare description over the inherited mapping, at the same
// address, and keeps it (ForkedChild). The child is then a user like any
// other: its Close removes the segment if it is the last, its slot is its
// own. A segment the child does not make its own stays its parent's: the
// child's Close only unmaps and closes its descriptor.
//
// Namespace: environment KXVISA_NAMESPACE, when set, prefixes the name of
// every named object ('/' becomes '_'); unset means the production names.
// Access: without a group setting, objects are the user's alone (0600) and
// their names end in ".u<uid>" (the effective user), so that no two users'
// objects ever meet: a crash of one user's process leaves files no other
// user needs. With a group (KXVISA_GROUP, or the value that attach passes
// to SetObjectAccess, a group name or number) they are the group's (0660,
// the file's group set to it) and their names end in ".g<gid>": every
// member opens the same ones, and a file nobody uses any more is started
// afresh in place by the next member that opens it, whoever created it.
// A file is created with O_EXCL; one that exists is used only when it is
// what the library makes: a regular file of this user (with a group: of
// that group, its owner this user or its mode open to the group), with no
// access for other users. Symbolic links are never followed. The check
// comes before any lock on the file.
#ifndef KXVISA_SRC_PLATFORM_SHM_H
#define KXVISA_SRC_PLATFORM_SHM_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace kxvisa::os {

// The system-wide name of a named object: the namespace, the name, then
// the access tag (".u<uid>" or ".g<gid>").
std::string NamespacedName(const char *name);

// Chooses the access setting of the named objects this process opens from
// now on: the environment's KXVISA_GROUP when set, else group (null or
// empty: none), which source describes for messages ("the registry
// value AccessGroup of FILE"). False, with the sentence that says why and
// the fix in *problem, when the setting names no group, or a group this
// user (not root) is not a member of: no object can then be opened until a
// setting that works is chosen. Until it is first called the
// environment alone decides.
bool SetObjectAccess(const char *group, const char *source, std::string *problem);

// Why the named object name cannot have a file under the namespace and
// access setting in force, as a sentence with the fix: the namespace holds
// a control character, or the file name would be longer than a file name
// may be. Empty when it can.
std::string NameProblem(const char *name);

// Why the calling thread's last SharedSegment::Open refused the file it
// found (the sentence names the file, its owner and the fix); empty when
// it refused nothing.
std::string SegmentProblem();

class SharedSegment {
 public:
  // Called on the creating process only, with the zero-filled mapping,
  // before any other process can map the segment.
  using InitFn = bool (*)(uint8_t *data, size_t size, void *context);

  // Creates (size bytes, zero-filled) or opens the segment name. *created
  // tells which. An opened segment keeps the size its creator gave it.
  // Null on failure (no access, no memory, a failed init); errno ETIMEDOUT
  // when another process held the guard past HoldTimeoutMs.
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
  // The slot this process holds, or -1.
  long slot() const { return slot_; }

  // Fork (see above). PrepareFork is false when no spare description can be
  // had (or the file is not this segment's any more); ForkedChild is false
  // when there was none or it cannot be mapped, and the segment then stays
  // the parent's. Callers serialise these with every other use of the
  // segment in the process.
  bool PrepareFork();
  void ForkedParent();
  bool ForkedChild();

 private:
  SharedSegment() = default;
  bool Opener() const;
  uint8_t *data_ = nullptr;
  size_t size_ = 0;
  int fd_ = -1;
  long slot_ = -1;  // the claimed slot, or -1
  uint32_t opener_ = 0;  // process id of the process that opened it
  int spare_ = -1;       // the spare description of a fork under way
  long spareSlot_ = -1;  // the slot it holds for the child, or -1
  std::string name_;
};

}  // namespace kxvisa::os

#endif  // KXVISA_SRC_PLATFORM_SHM_H
