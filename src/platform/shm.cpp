// SPDX-License-Identifier: MIT
// Named shared segments on /dev/shm with open-file-description byte locks,
// the object namespace and access rights. See shm.h for the design.
#include "platform/shm.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <new>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// Takes the guard, waiting for another process's hold to end for at most
// HoldTimeoutMs. The wait polls (a blocking byte lock cannot time out); the
// guard is held only for an instant, so the pauses stay short. False, with
// errno ETIMEDOUT when the hold did not end in time.
bool TakeGuard(int fd) {
  const uint32_t limit = HoldTimeoutMs();
  const uint32_t start = TickCount();
  uint32_t pause = 1;
  for (;;) {
    if (ByteLock(fd, kGuardByte, F_WRLCK, false)) return true;
    if (errno != EAGAIN && errno != EACCES) return false;
    uint32_t waited = TickCount() - start;
    if (waited >= limit) {
      errno = ETIMEDOUT;
      return false;
    }
    Sleep(pause < limit - waited ? pause : limit - waited);
    if (pause < 4) pause *= 2;
  }
}

std::string ShmName(const char *name) {
  std::string shm(1, '/');
  shm += NamespacedName(name);
  return shm;
}

// A group name or number; false when it names no group.
bool ResolveGroup(const char *g, gid_t *gid) {
  char *end = nullptr;
  errno = 0;
  long n = strtol(g, &end, 10);
  if (end && end != g && *end == 0 && n >= 0 && errno == 0) {
    *gid = gid_t(n);
    return true;
  }
  struct group grp, *found = nullptr;
  char buf[4096];
  if (getgrnam_r(g, &grp, buf, sizeof buf, &found) != 0 || !found) return false;
  *gid = found->gr_gid;
  return true;
}

// The access setting that SetObjectAccess chose. Plain values: detach may
// run after the static destructors.
struct Access {
  bool chosen, group, unresolved;
  gid_t gid;
};
Access g_access = {};

// The access setting in force: *wanted whether the objects are a group's,
// *gid which; false when the setting names no group.
bool AccessGroup(bool *wanted, gid_t *gid) {
  if (g_access.chosen) {
    *wanted = g_access.group;
    *gid = g_access.gid;
    return !g_access.unresolved;
  }
  const char *g = GetEnv("KXVISA_GROUP");
  *wanted = g != nullptr;
  return !g || ResolveGroup(g, gid);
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

// Why this thread's last Open refused a file. Plain characters: a
// thread-local object with a destructor would keep the library from ever
// being unloaded.
thread_local char t_problem[1024];

void SetProblem(const std::string &text) { snprintf(t_problem, sizeof t_problem, "%s", text.c_str()); }

// "#N" for an id the user database does not know. (Built by appending: GCC
// 12 warns falsely about "#" + std::to_string() at -O3.)
std::string NumberName(unsigned long id) {
  std::string name = "#";
  name += std::to_string(id);
  return name;
}

std::string UserName(uid_t uid) {
  struct passwd pw, *found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
  return NumberName(uid);
}

std::string GroupName(gid_t gid) {
  struct group gr, *found = nullptr;
  char buf[4096];
  if (getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found) return found->gr_name;
  return NumberName(gid);
}

// Whether this process has the group among its own (effective or
// supplementary).
bool IsMember(gid_t gid) {
  if (getegid() == gid) return true;
  int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(size_t(n) + 1);
  n = getgroups(int(groups.size()), groups.data());
  for (int i = 0; i < n; ++i)
    if (groups[size_t(i)] == gid) return true;
  return false;
}

// This process's groups, "name (gid), ...".
std::string MemberGroups() {
  std::vector<gid_t> groups{getegid()};
  int n = getgroups(0, nullptr);
  if (n > 0) {
    std::vector<gid_t> more(size_t(n) + 1);
    n = getgroups(int(more.size()), more.data());
    for (int i = 0; i < n; ++i)
      if (std::find(groups.begin(), groups.end(), more[size_t(i)]) == groups.end()) groups.push_back(more[size_t(i)]);
  }
  std::string list;
  for (gid_t g : groups) list += (list.empty() ? "" : ", ") + GroupName(g) + " (" + std::to_string(g) + ")";
  return list;
}

// Refuses a segment file that this process did not create unless it is
// what the library itself would have made: a regular file of this user
// (or, with a group setting, of that group and open to it) that no other
// user may use. Anything else may be another user's trap: a section
// another user can read and write would hand out the access keys and lock
// state of every process. False, with the reason in t_problem.
bool Trusted(int fd, const std::string &name) {
  struct stat st;
  if (g_syscalls.fstat(fd, &st) != 0) return false;
  const std::string path = "/dev/shm" + name;
  bool group = false;
  gid_t gid = 0;
  AccessGroup(&group, &gid);
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
  const std::string owner = "user " + UserName(st.st_uid) + " (uid " + std::to_string(st.st_uid) + ")";
  const std::string fix = "; to fix it, remove it if no process uses it (as root or its owner: rm '" + path +
                          "', or kxvisa cleanup), or use a KXVISA_NAMESPACE of your own";
  if (!S_ISREG(st.st_mode)) {
    SetProblem(path + " is not a regular file (owner " + owner + ")" + fix);
  } else if (group ? st.st_gid != gid || (st.st_uid != geteuid() && (st.st_mode & 0060) != 0060)
                   : st.st_uid != geteuid()) {
    if (group)
      SetProblem(path + " of " + owner + ", group " + GroupName(st.st_gid) + ", mode " + mode +
                  ", is not a file of group " + GroupName(gid) + " (the group setting) open to it: another user "
                  "put it in the group's place" + fix);
    else
      SetProblem(path + " belongs to " + owner + ", not to " + UserName(geteuid()) +
                  ": another user put it in this user's place" + fix);
  } else if (st.st_mode & 0007) {
    SetProblem(path + " of " + owner + " is open to every user (mode " + mode + ")" + fix);
  } else {
    return true;
  }
  return false;
}

// shm_open, tried again when interrupted. The descriptor is never one of
// the standard streams: in a process that started with one of them closed,
// the stream's output (a printf) would otherwise go into the segment's file.
int OpenShm(const char *name, int flags, mode_t mode) {
  int fd;
  do {
    fd = g_syscalls.shmOpen(name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int error = errno;
  if (moved < 0 && (flags & O_EXCL)) g_syscalls.shmUnlink(name);  // made just now: leave nothing behind
  g_syscalls.close(fd);
  errno = error;
  return moved;
}

// Creates the file (O_EXCL: never another's, given its access rights at
// once) or opens the existing one; *made tells which. -1 on failure, with
// t_problem set when the name is a symbolic link.
int OpenFile(const std::string &name, bool *made) {
  bool group = false;
  gid_t gid = 0;
  AccessGroup(&group, &gid);
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = OpenShm(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, group ? 0660 : 0600);
    if (fd >= 0) {
      *made = true;
      if (!ApplyAccess(fd)) {
        g_syscalls.shmUnlink(name.c_str());
        g_syscalls.close(fd);
        return -1;
      }
      return fd;
    }
    if (errno != EEXIST) return fd;
    *made = false;
    fd = OpenShm(name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd >= 0) return fd;
    if (errno == ELOOP) {
      SetProblem("/dev/shm" + name + " is a symbolic link, not a file of the library; to fix it, remove it if no "
                  "process uses it (rm '/dev/shm" + name + "'), or use a KXVISA_NAMESPACE of your own");
      return -1;
    }
    if (errno != ENOENT) return -1;  // removed between the two calls: create it
  }
  return -1;
}

}  // namespace

std::string NamespacedName(const char *name) {
  std::string full;
  if (const char *ns = GetEnv("KXVISA_NAMESPACE")) full = ns;
  full += name;
  for (char &c : full)
    if (c == '/') c = '_';
  bool group = false;
  gid_t gid = 0;
  if (!AccessGroup(&group, &gid))
    full += ".g?";  // never opened: the setting names no group
  else if (group)
    full += ".g" + std::to_string(gid);
  else
    full += ".u" + std::to_string(geteuid());
  return full;
}

bool SetObjectAccess(const char *group, const char *source, std::string *problem) {
  const char *env = GetEnv("KXVISA_GROUP");
  const char *g = env ? env : group && *group ? group : nullptr;
  g_access = {true, g != nullptr, false, 0};
  if (!g) return true;
  const std::string setting =
      (env ? std::string("KXVISA_GROUP") : std::string(source ? source : "the group setting")) + " \"" + g + "\"";
  const std::string change =
      env ? "set KXVISA_GROUP to " : "set the value AccessGroup (or KXVISA_GROUP, which wins) to ";
  if (!ResolveGroup(g, &g_access.gid)) {
    g_access.unresolved = true;
    if (problem)
      *problem = setting + " names no group of this system; to fix it, " + change +
                 "a group of this system (a name or a number), or remove the setting";
    return false;
  }
  // Only a member (or root) can give a file to the group and open the
  // group's files, so another setting can work where this one cannot.
  if (geteuid() == 0 || IsMember(g_access.gid)) return true;
  g_access.unresolved = true;
  if (problem) {
    const std::string user = UserName(geteuid());
    *problem = setting + " names group " + GroupName(g_access.gid) + " (gid " + std::to_string(g_access.gid) +
               "), and user " + user + " is not a member of it; to fix it, add " + user +
               " to that group (it counts from the next login), " + change + "one of " + user + "'s groups (" +
               MemberGroups() + "), or remove the setting";
  }
  return false;
}

std::string NameProblem(const char *name) {
  const char *ns = GetEnv("KXVISA_NAMESPACE");
  for (const char *c = ns; c && *c; ++c) {
    if ((unsigned char)*c >= 0x20 && *c != 0x7F) continue;
    char byte[8];
    snprintf(byte, sizeof byte, "0x%02X", unsigned((unsigned char)*c));
    return std::string("KXVISA_NAMESPACE holds the control character ") + byte + " (byte " +
           std::to_string(c - ns + 1) + "), which no file name of the library may hold; to fix it, use a " +
           "KXVISA_NAMESPACE of printable characters";
  }
  const std::string file = NamespacedName(name);
  if (file.size() <= NAME_MAX) return "";
  const size_t nsLength = ns ? strlen(ns) : 0;
  const size_t rest = file.size() - nsLength;
  return "KXVISA_NAMESPACE is " + std::to_string(nsLength) + " bytes long, so the file /dev/shm/<KXVISA_NAMESPACE>" +
         file.substr(nsLength) + " would have a name of " + std::to_string(file.size()) + " bytes, more than the " +
         std::to_string(NAME_MAX) + " a file name may have; to fix it, use a KXVISA_NAMESPACE of at most " +
         std::to_string(rest < NAME_MAX ? NAME_MAX - rest : 0) + " bytes";
}

std::string SegmentProblem() { return t_problem; }

SharedSegment *SharedSegment::Open(const char *name, size_t size, bool *created, InitFn init, void *context) {
  std::string shm = ShmName(name);
  t_problem[0] = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    bool made = false;
    int fd = OpenFile(shm, &made);
    if (fd < 0) return nullptr;
    // Checked before any lock is taken, so that another user's file can
    // neither be used nor make this process wait. A file that is still
    // empty may be one its creator has not given its group yet: it is
    // checked again once the creator has let go of the guard.
    struct stat early;
    bool recheck = false;
    if (!made && !Trusted(fd, shm)) {
      if (g_syscalls.fstat(fd, &early) != 0 || early.st_size != 0 || !S_ISREG(early.st_mode)) {
        g_syscalls.close(fd);
        return nullptr;
      }
      recheck = true;
    }
    if (!TakeGuard(fd)) {
      // Without the guard the file is not ours to remove: a creator may be
      // between its test for other users and its first byte lock.
      int error = errno;
      g_syscalls.close(fd);
      errno = error;
      return nullptr;
    }
    if (recheck) {
      t_problem[0] = 0;
      if (!Trusted(fd, shm)) {
        ByteLock(fd, kGuardByte, F_UNLCK, false);
        g_syscalls.close(fd);
        return nullptr;
      }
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
      // a process that died. Start afresh, zero-filled. A group's file may
      // be another member's (or root's), whose rights only its owner can
      // set: it was found open to the group, as it must stay.
      if (g_syscalls.ftruncate(fd, 0) != 0 || g_syscalls.ftruncate(fd, off_t(size)) != 0 ||
          (st.st_uid == geteuid() && !ApplyAccess(fd))) {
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
  // Without the guard (another process holds it past the time-out) the
  // segment is closed but not removed: whoever opens it next finds it
  // unused and starts it afresh.
  bool guarded = TakeGuard(seg->fd_);
  if (unmap) g_syscalls.munmap(seg->data_, seg->size_);
  // A failed upgrade leaves the shared lock in place: somebody else still
  // uses the segment.
  struct stat st;
  if (guarded && ByteLock(seg->fd_, kUsersByte, F_WRLCK, false) && g_syscalls.fstat(seg->fd_, &st) == 0 &&
      st.st_nlink > 0)
    g_syscalls.shmUnlink(seg->name_.c_str());
  // A forked child may still share the description, and with it the locks
  // that the close would otherwise drop: the guard must not stay taken.
  ByteLock(seg->fd_, kGuardByte, F_UNLCK, false);
  g_syscalls.close(seg->fd_);  // drops the other locks, unless a child shares them
  DeleteObject(seg);
}

bool SharedSegment::Opener() const { return opener_ == CurrentProcessId(); }

namespace {

// The first free attachment slot, now held by fd's description, or -1.
long ClaimFreeSlot(int fd) {
  for (long k = 0; k < SharedSegment::kSlotCount; ++k) {
    if (ByteLock(fd, kFirstSlot + k, F_WRLCK, false)) return k;
    if (errno != EAGAIN && errno != EACCES) return -1;  // not taken: the kernel refused
  }
  return -1;
}

}  // namespace

bool SharedSegment::ClaimSlot() {
  if (slot_ < 0) slot_ = ClaimFreeSlot(fd_);
  return slot_ >= 0;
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

// ---- Fork -----------------------------------------------------------------

bool SharedSegment::PrepareFork() {
  if (spare_ >= 0 || !Opener()) return spare_ >= 0;
  // Opens the existing file only: a name that no longer leads to it is
  // refused below, and nothing is ever created here.
  int fd = OpenShm(name_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return false;
  // This process is a user, so the file cannot be removed meanwhile; the
  // name may still lead to another file if it was removed before (another
  // process's detach beside a child of this one): then it is not ours.
  struct stat mine, found;
  if (g_syscalls.fstat(fd_, &mine) != 0 || g_syscalls.fstat(fd, &found) != 0 || mine.st_ino != found.st_ino ||
      mine.st_dev != found.st_dev || found.st_nlink == 0 || !ByteLock(fd, kUsersByte, F_RDLCK, true)) {
    g_syscalls.close(fd);
    return false;
  }
  spare_ = fd;
  // The child is counted from the moment it exists, not only once it has
  // run: a slot held by the description it inherits. If none is free, the
  // child claims one itself.
  spareSlot_ = slot_ >= 0 ? ClaimFreeSlot(fd) : -1;
  return true;
}

void SharedSegment::ForkedParent() {
  if (spare_ < 0) return;
  g_syscalls.close(spare_);  // the child's copy keeps the description, its mark and slot
  spare_ = -1;
  spareSlot_ = -1;
}

bool SharedSegment::ForkedChild() {
  int fd = spare_;
  long slot = spareSlot_;
  spare_ = -1;
  spareSlot_ = -1;
  if (fd < 0) return false;
  // Replacing the mapping in place keeps every address into the segment
  // valid and drops the parent's description from this process.
  // A failure may have taken the old mapping away too: the caller must then
  // stop using the segment.
  void *p = g_syscalls.mmap(data_, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
  if (p != data_) {
    g_syscalls.close(fd);
    return false;
  }
  g_syscalls.close(fd_);
  fd_ = fd;
  slot_ = slot;
  opener_ = CurrentProcessId();
  return true;
}

}  // namespace kxvisa::os
