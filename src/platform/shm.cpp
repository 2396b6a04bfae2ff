// Named shared segments on /dev/shm with open-file-description byte locks,
// the object namespace and access rights. See shm.h for the design.
#include "platform/shm.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/os.h"
#include "platform/syscalls.h"

namespace kxvisa::os {
namespace {

constexpr off_t kGuardByte = 0;
constexpr off_t kUsersByte = 1;
constexpr off_t kFirstSlot = 2;
constexpr off_t kSlotEnd = kFirstSlot + SharedSegment::kSlotCount;

// Sets (type F_RDLCK / F_WRLCK) or clears (F_UNLCK) the lock on one byte.
// A lock that is not waited for fails at once when another holder has it;
// any other failure (no lock record to be had) is tried again a few times,
// so that a passing shortage is not taken for another user of the segment.
bool ByteLock(int fd, off_t byte, short type, bool wait) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  int r;
  int tries = 0;
  do {
    r = g_syscalls.fcntlLock(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (r != 0 && (errno == EINTR || (errno != EAGAIN && errno != EACCES && ++tries < 3)));
  return r == 0;
}

// Asks which lock of another open file description conflicts with an
// exclusive lock on [lo, hi): false when the kernel cannot tell, else *start
// and *end describe it (start == end when there is none).
bool ConflictIn(int fd, off_t lo, off_t hi, off_t *start, off_t *end) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = lo;
  fl.l_len = hi - lo;
  int r;
  int tries = 0;
  do {
    r = g_syscalls.fcntlLock(fd, F_OFD_GETLK, &fl);
  } while (r != 0 && (errno == EINTR || ++tries < 3));
  if (r != 0) return false;
  if (fl.l_type == F_UNLCK) {
    *start = *end = lo;
    return true;
  }
  // The holder's lock may reach past the range asked about (the kernel
  // merges adjacent locks of one holder); only its part inside counts.
  *start = fl.l_start > lo ? fl.l_start : lo;
  *end = fl.l_len == 0 || fl.l_start + fl.l_len > hi ? hi : fl.l_start + fl.l_len;
  return *start < *end;
}

// The number of bytes of [lo, hi) that other open file descriptions have
// locked, or -1. The kernel names one conflicting lock per question, not
// necessarily the lowest, so the range is split around each lock found:
// about two questions per lock. The smaller side is counted recursively and
// the larger one in the loop, which keeps the depth within log2 of the range.
long CountLocked(int fd, off_t lo, off_t hi) {
  long n = 0;
  while (lo < hi) {
    off_t start, end;
    if (!ConflictIn(fd, lo, hi, &start, &end)) return -1;
    if (start == end) break;
    n += long(end - start);
    long side;
    if (start - lo < hi - end) {
      side = CountLocked(fd, lo, start);
      lo = end;
    } else {
      side = CountLocked(fd, end, hi);
      hi = start;
    }
    if (side < 0) return -1;
    n += side;
  }
  return n;
}

std::string ShmName(const char *name) {
  std::string shm(1, '/');
  shm += NamespacedName(name);
  return shm;
}

// The group of KXVISA_GROUP; false when it is set but names no group.
bool AccessGroup(bool *wanted, gid_t *gid) {
  const char *g = GetEnv("KXVISA_GROUP");
  *wanted = g != nullptr;
  if (!g) return true;
  char *end = nullptr;
  long n = strtol(g, &end, 10);
  if (end && *end == 0 && n >= 0) {
    *gid = gid_t(n);
    return true;
  }
  struct group grp, *found = nullptr;
  char buf[4096];
  if (getgrnam_r(g, &grp, buf, sizeof buf, &found) != 0 || !found) return false;
  *gid = found->gr_gid;
  return true;
}

// Gives a newly created object file its access rights.
bool ApplyAccess(int fd) {
  bool group = false;
  gid_t gid = 0;
  if (!AccessGroup(&group, &gid)) return false;
  if (group) {
    if (g_syscalls.fchown(fd, uid_t(-1), gid) != 0) return false;
    return g_syscalls.fchmod(fd, 0660) == 0;
  }
  return g_syscalls.fchmod(fd, 0600) == 0;
}

// Closes a descriptor of a segment file that this process failed to set
// up, holding its guard. When nobody uses the file (the users byte can be
// had exclusively) it is removed too, so that a failure leaves nothing
// behind; a process that opened it meanwhile finds it unlinked once it
// holds the guard and starts again.
void Abandon(int fd, const std::string &name) {
  if (ByteLock(fd, kUsersByte, F_WRLCK, false)) g_syscalls.shmUnlink(name.c_str());
  g_syscalls.close(fd);
}

int OpenFile(const std::string &name) {
  bool group = false;
  gid_t gid = 0;
  AccessGroup(&group, &gid);
  int fd;
  do {
    fd = g_syscalls.shmOpen(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, group ? 0660 : 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::string NamespacedName(const char *name) {
  std::string full;
  if (const char *ns = GetEnv("KXVISA_NAMESPACE")) full = ns;
  full += name;
  for (char &c : full)
    if (c == '/') c = '_';
  return full;
}

SharedSegment *SharedSegment::Open(const char *name, size_t size, bool *created, InitFn init, void *context) {
  std::string shm = ShmName(name);
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = OpenFile(shm);
    if (fd < 0) return nullptr;
    if (!ByteLock(fd, kGuardByte, F_WRLCK, true)) {
      // Without the guard the file is not ours to remove: a creator may be
      // between its test for other users and its first byte lock.
      g_syscalls.close(fd);
      return nullptr;
    }
    // The last user may have removed the file between the open and the
    // lock: then this descriptor is of a file nobody will find any more.
    struct stat st;
    if (g_syscalls.fstat(fd, &st) != 0) {
      Abandon(fd, shm);
      return nullptr;
    }
    if (st.st_nlink == 0) {
      g_syscalls.close(fd);
      continue;
    }
    bool alone = ByteLock(fd, kUsersByte, F_WRLCK, false);
    size_t mapSize = size;
    if (alone) {
      // Nobody uses the segment: whatever the file holds is left over from
      // a process that died. Start afresh, zero-filled.
      if (g_syscalls.ftruncate(fd, 0) != 0 || g_syscalls.ftruncate(fd, off_t(size)) != 0 || !ApplyAccess(fd)) {
        g_syscalls.shmUnlink(shm.c_str());
        g_syscalls.close(fd);
        return nullptr;
      }
    } else {
      mapSize = size_t(st.st_size);
    }
    void *p = mapSize ? g_syscalls.mmap(nullptr, mapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (p == MAP_FAILED) {
      if (alone) g_syscalls.shmUnlink(shm.c_str());
      g_syscalls.close(fd);
      return nullptr;
    }
    auto *data = static_cast<uint8_t *>(p);
    if (alone && init && !init(data, mapSize, context)) {
      g_syscalls.munmap(p, mapSize);
      g_syscalls.shmUnlink(shm.c_str());
      g_syscalls.close(fd);
      return nullptr;
    }
    void *room = g_syscalls.malloc(sizeof(SharedSegment));
    auto *seg = room ? new (room) SharedSegment : nullptr;
    // Downgrading to shared is atomic for open-file-description locks.
    if (!seg || !ByteLock(fd, kUsersByte, F_RDLCK, true)) {
      DeleteObject(seg);
      g_syscalls.munmap(p, mapSize);
      if (alone) g_syscalls.shmUnlink(shm.c_str());
      g_syscalls.close(fd);
      return nullptr;
    }
    ByteLock(fd, kGuardByte, F_UNLCK, false);
    seg->data_ = data;
    seg->size_ = mapSize;
    seg->fd_ = fd;
    seg->opener_ = CurrentProcessId();
    seg->name_ = shm;
    if (created) *created = alone;
    return seg;
  }
  return nullptr;
}

void SharedSegment::Close(SharedSegment *seg, bool unmap) {
  if (!seg) return;
  if (!seg->Opener()) {
    // A forked child: the locks are its parent's too, and stay.
    if (unmap) g_syscalls.munmap(seg->data_, seg->size_);
    g_syscalls.close(seg->fd_);
    DeleteObject(seg);
    return;
  }
  ByteLock(seg->fd_, kGuardByte, F_WRLCK, true);
  if (unmap) g_syscalls.munmap(seg->data_, seg->size_);
  // A failed upgrade leaves the shared lock in place: somebody else still
  // uses the segment.
  struct stat st;
  if (ByteLock(seg->fd_, kUsersByte, F_WRLCK, false) && g_syscalls.fstat(seg->fd_, &st) == 0 && st.st_nlink > 0)
    g_syscalls.shmUnlink(seg->name_.c_str());
  // A forked child may still share the description, and with it the locks
  // that the close would otherwise drop: the guard must not stay taken.
  ByteLock(seg->fd_, kGuardByte, F_UNLCK, false);
  g_syscalls.close(seg->fd_);  // drops the other locks, unless a child shares them
  DeleteObject(seg);
}

bool SharedSegment::Opener() const { return opener_ == CurrentProcessId(); }

bool SharedSegment::ClaimSlot() {
  if (slot_ >= 0) return true;
  for (long k = 0; k < kSlotCount; ++k) {
    if (ByteLock(fd_, kFirstSlot + k, F_WRLCK, false)) {
      slot_ = k;
      return true;
    }
    if (errno != EAGAIN && errno != EACCES) return false;  // not taken: the kernel refused
  }
  return false;
}

void SharedSegment::ReleaseSlot() {
  if (slot_ < 0 || !Opener()) return;
  ByteLock(fd_, kFirstSlot + slot_, F_UNLCK, false);
  slot_ = -1;
}

long SharedSegment::CountSlots() const {
  long others = CountLocked(fd_, kFirstSlot, kSlotEnd);
  if (others < 0) return -1;
  // This description's own slot (also when a forked child asks for its
  // parent's) is no conflict to the kernel.
  return others + (slot_ >= 0 ? 1 : 0);
}

}  // namespace kxvisa::os
