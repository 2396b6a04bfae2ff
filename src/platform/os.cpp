// SPDX-License-Identifier: MIT
// Time, identity, liveness, environment, files and the registry file.
#include "platform/os.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "platform/syscalls.h"

namespace kxvisa::os {

// The value wraps after 2^32 ms, about 49.7 days, so times are compared by unsigned subtraction:
// from 4294967290 to 4 is 10 ms.
uint32_t TickCount() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
  return uint32_t(ms);
}

uint64_t MonotonicMicros() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

void Sleep(uint32_t ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  // tv_nsec must stay below one second, hence the split: 2500 ms becomes 2 s and 500000000 ns.
  timespec req{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  // nanosleep writes the time still to wait back into req when a signal interrupts it, so the loop
  // finishes the wait instead of starting it again.
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

uint32_t ProcessId() { return uint32_t(getpid()); }

uint32_t ThreadId() { return uint32_t(syscall(SYS_gettid)); }

namespace {

// State letter of /proc/<pid>/stat: the character after the last ')'.
// Returns 0 when the file cannot be read.
char ProcState(uint32_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%u/stat", pid);
  int fd = g_syscalls.open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return 0;
  char buf[512];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  g_syscalls.close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  // The second field is the command name in parentheses, which may itself hold spaces and
  // parentheses. For "12 (a) b) S 1" only the last ')' leads to the state, S.
  const char *paren = strrchr(buf, ')');
  if (!paren || paren[1] != ' ') return 0;
  return paren[2];
}

}  // namespace

Liveness ProcessLiveness(uint32_t pid) {
  // 0 and values that are negative as a pid_t name process groups for
  // kill(); they name no process here.
  if (pid == 0 || pid > uint32_t(INT_MAX)) return Liveness::kGone;
  // Signal 0 delivers nothing; kill() only checks that the process exists and may be signalled.
  if (kill(pid_t(pid), 0) != 0) {
    if (errno == ESRCH) return Liveness::kGone;
    if (errno == EPERM) return Liveness::kDenied;
    return Liveness::kError;
  }
  // kill() succeeds on zombies: an ended process whose parent has not
  // reaped it yet is not alive.
  char state = ProcState(pid);
  // A state of 0, when the stat file could not be read, is not taken as an end: the process counts
  // as alive because kill() found it.
  if (state == 'Z' || state == 'X') return Liveness::kGone;
  return Liveness::kAlive;
}

const char *GetEnv(const char *name) {
  const char *v = secure_getenv(name);
  return (v && *v) ? v : nullptr;
}

uint32_t HoldTimeoutMs() {
  constexpr uint32_t kDefault = 10000;
  const char *v = GetEnv("KXVISA_ATTACH_TIMEOUT");
  if (!v) return kDefault;
  char *end = nullptr;
  unsigned long ms = strtoul(v, &end, 10);
  // Text after the number, as in "500ms", gives the default, and so does a value too large for
  // strtoul, which then returns ULONG_MAX. 0 is accepted and makes LockGuard try just once.
  if (!end || *end || ms > 0x7FFFFFFFul) return kDefault;
  return uint32_t(ms);
}

std::string NativePath(const char *path) {
  std::string p(path ? path : "");
  for (char &c : p)
    if (c == '\\') c = '/';
  return p;
}

namespace {

const char *FileType(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// The stream behind OpenForRead: a descriptor whose reads stop with an
// error once more than kMaxReadFileBytes would have been delivered. One
// byte past the limit is asked for, so that a file ending exactly at the
// limit still reads whole.
struct BoundedFile {
  // Owned by the stream once fopencookie has succeeded; BoundedClose then closes it.
  int fd;
  // Offset of the next read, kept in step with the descriptor by BoundedRead and BoundedSeek. The
  // limit is measured against it, so seeking back makes room again.
  uint64_t position;
};

ssize_t BoundedRead(void *cookie, char *buffer, size_t size) {
  auto *f = static_cast<BoundedFile *>(cookie);
  // With the limit of 8388608 and a position of 8388600, room is 9: eight allowed bytes and one
  // that proves the file too long. At the limit itself room is 1, and a read of 0 bytes is then a
  // normal end of file.
  uint64_t room = f->position < kMaxReadFileBytes ? kMaxReadFileBytes - f->position + 1 : 1;
  if (size > room) size = size_t(room);
  ssize_t n;
  do {
    n = read(f->fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  if (f->position + uint64_t(n) > kMaxReadFileBytes) {
    errno = EFBIG;
    return -1;
  }
  f->position += uint64_t(n);
  return n;
}

int BoundedSeek(void *cookie, off64_t *offset, int whence) {
  auto *f = static_cast<BoundedFile *>(cookie);
  // lseek resolves whence, and the absolute offset it returns goes back through *offset, as
  // fopencookie requires of a seek function.
  off_t at = lseek(f->fd, off_t(*offset), whence);
  if (at < 0) return -1;
  f->position = uint64_t(at);
  *offset = at;
  return 0;
}

int BoundedClose(void *cookie) {
  auto *f = static_cast<BoundedFile *>(cookie);
  int r = g_syscalls.close(f->fd);
  free(f);
  return r;
}

}  // namespace

std::string DescribeFileProblem(const std::string &path, const FileProblem &problem) {
  switch (problem.kind) {
    case FileProblem::kNone:
      return "";
    case FileProblem::kMissing:
      return path + " does not exist";
    case FileProblem::kNotRegular:
      return path + " is " + problem.type + ", not a regular file";
    case FileProblem::kTooLarge:
      return path + " is " + std::to_string(problem.size) + " bytes long, more than the " +
             std::to_string(kMaxReadFileBytes) + " bytes a configuration file may have";
    case FileProblem::kUnreadable:
      return path + " cannot be read: " + strerror(problem.error);
    case FileProblem::kError:
      break;
  }
  return path + " cannot be opened: " + strerror(problem.error);
}

// The descriptor has one owner at a time: this function until fopencookie succeeds, the stream
// from then on. Failures after the open meet at the !f block, which closes it.
FILE *OpenForRead(const char *path, FileProblem *problem) {
  FileProblem local;
  FileProblem &p = problem ? *problem : local;
  p = FileProblem{};
  std::string native = NativePath(path);
  // Non-blocking, so that opening a FIFO without a writer returns at once;
  // a regular file ignores the flag, and anything else is refused below.
  int fd;
  do {
    fd = g_syscalls.open(native.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    p.error = errno;
    // ENOTDIR means that a directory part of the path is something else, so the file cannot exist.
    // RegistryOpen treats kMissing as an absent key and reports no problem.
    p.kind = errno == ENOENT || errno == ENOTDIR ? FileProblem::kMissing
             : errno == EACCES || errno == EPERM ? FileProblem::kUnreadable
                                                 : FileProblem::kError;
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    p.kind = FileProblem::kError;
    p.error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    p.kind = FileProblem::kNotRegular;
    p.type = FileType(st.st_mode);
  } else if (uint64_t(st.st_size) > kMaxReadFileBytes) {
    p.kind = FileProblem::kTooLarge;
    p.size = uint64_t(st.st_size);
  }
  FILE *f = nullptr;
  // Comes from malloc because BoundedClose releases it with free. It is allocated only while no
  // problem is recorded.
  auto *cookie = p.kind == FileProblem::kNone ? static_cast<BoundedFile *>(malloc(sizeof(BoundedFile))) : nullptr;
  if (cookie) {
    *cookie = BoundedFile{fd, 0};
    f = fopencookie(cookie, "rb", cookie_io_functions_t{BoundedRead, nullptr, BoundedSeek, BoundedClose});
    if (!f) free(cookie);
  }
  if (!f) {
    // A reason found by the checks above is kept; kNone here means that the cookie or the stream
    // could not be made.
    if (p.kind == FileProblem::kNone) {
      p.kind = FileProblem::kError;
      p.error = ENOMEM;
    }
    g_syscalls.close(fd);
  }
  return f;
}

bool LastWriteTime(const char *path, unsigned char out[8]) {
  memset(out, 0, 8);
  struct stat st;
  std::string native = NativePath(path);
  if (native.empty() || stat(native.c_str(), &st) != 0) return false;
  // 100-ns intervals between 1601-01-01 and 1970-01-01.
  constexpr uint64_t kEpochOffset = 116444736000000000ull;
  // One second after the start of 1970 gives 116444736010000000. Seconds before 1970 are negative;
  // converted to unsigned they wrap, and the sum still comes out right.
  uint64_t t = kEpochOffset + uint64_t(int64_t(st.st_mtim.tv_sec)) * 10000000ull +
               uint64_t(st.st_mtim.tv_nsec) / 100u;
  for (int i = 0; i < 8; ++i) out[i] = (unsigned char)(t >> (8 * i));
  return true;
}

// ---- Registry file ----------------------------------------------------------

struct RegistryKey {
  // Name and text in file order, duplicates included; RegistryQuery returns the first match.
  std::vector<std::pair<std::string, std::string>> values;
};

namespace {

std::string Trim(const std::string &s) {
  size_t b = 0, e = s.size();
  while (b < e && isspace((unsigned char)s[b])) ++b;
  while (e > b && isspace((unsigned char)s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool SameName(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (toupper((unsigned char)a[i]) != toupper((unsigned char)b[i])) return false;
  return true;
}

}  // namespace

std::string RegistryFile(bool *fromEnvironment) {
  const char *env = GetEnv("KXVISA_REGISTRY");
  if (fromEnvironment) *fromEnvironment = env != nullptr;
  return env ? std::string(env) : std::string(KXVISA_DEFAULT_REGISTRY);
}

// Reads the whole file and collects the values of the one wanted section. The caller owns the
// result and releases it with RegistryClose. A missing section gives null with *problem empty.
RegistryKey *RegistryOpen(const char *path, std::string *problem) {
  if (problem) problem->clear();
  if (!path) return nullptr;
  std::string file = RegistryFile(nullptr);
  FileProblem why;
  FILE *f = OpenForRead(file.c_str(), &why);
  if (!f) {
    if (problem && why.kind != FileProblem::kMissing) *problem = DescribeFileProblem(file, why);
    return nullptr;
  }
  std::string want = std::string("HKEY_LOCAL_MACHINE\\") + path;
  RegistryKey *key = nullptr;
  bool inKey = false;
  std::string line;
  int c;
  auto handle = [&]() {
    std::string t = Trim(line);
    line.clear();
    if (t.empty() || t[0] == ';' || t[0] == '#') return;
    if (t[0] == '[') {
      size_t close = t.find(']');
      // Any line that starts with '[' ends the current section, even one without a closing
      // bracket, so the lines after it are not added to the wrong key.
      inKey = false;
      if (close == std::string::npos) return;
      if (SameName(Trim(t.substr(1, close - 1)), want)) {
        inKey = true;
        // Created at the first matching header only; a later section of the same name adds its
        // values to the same key.
        if (!key) key = new RegistryKey;
      }
      return;
    }
    // The first '=' separates, so "A=b=c" has the name A and the value "b=c".
    size_t eq = t.find('=');
    if (!inKey || eq == std::string::npos) return;
    std::string name = Trim(t.substr(0, eq));
    std::string value = Trim(t.substr(eq + 1));
    // The length check keeps a lone quote from counting as both ends. Quotes preserve outer
    // blanks: "\" x \"" written in the file keeps its spaces, since trimming came before.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (!name.empty()) key->values.emplace_back(name, value);
  };
  while ((c = fgetc(f)) != EOF) {
    // A CR LF pair ends the line twice; the second, empty line is skipped by handle.
    if (c == '\n' || c == '\r' || c == 0)
      handle();
    else
      line.push_back(char(c));
  }
  // The last line may lack a line end, so what is left in line is handled here.
  handle();
  bool readError = ferror(f) != 0;
  // Saved before fclose, which may change errno; BoundedRead sets EFBIG when the limit is passed.
  int error = errno;
  fclose(f);
  if (readError) {
    // A file that grew past the limit, or one that tells no size and
    // streams on: what was read is not the whole key.
    delete key;
    if (problem) *problem = file + " could not be read whole: " + strerror(error);
    return nullptr;
  }
  return key;
}

bool RegistryQuery(const RegistryKey *key, const char *value, std::string *out) {
  if (!key || !value) return false;
  for (const auto &[name, text] : key->values) {
    if (SameName(name, value)) {
      *out = text;
      return true;
    }
  }
  return false;
}

void RegistryClose(RegistryKey *key) { delete key; }

}  // namespace kxvisa::os
