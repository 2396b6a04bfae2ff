// SPDX-License-Identifier: MIT
// kxvisa cleanup: removes the named objects of one namespace that no living
// process uses.
//
// The objects are the files of /dev/shm named by the namespace
// (KXVISA_NAMESPACE), the section or the mutex table, and an access tag:
// ".u<uid>" for a user's own, ".g<gid>" for a group's, none for files of
// older versions. Every user's and every group's are considered; which
// ones this user may remove is the system's rule (their owner, or root).
//
// A process that uses an object holds a shared lock on its users byte
// (byte 1), and one that opens or closes it holds its guard (byte 0); the
// kernel drops both when the process dies. Both files of an access tag
// are checked, each with its guard taken, and only when neither is in use
// are both removed, still under their guards: a process that opened one
// meanwhile finds it removed once it has the guard, and starts afresh.
//
// This tool has attached to the library like any program, so the objects
// of its own access setting are open in this process too: they are
// checked through the library's own descriptions, whose locks do not
// count against themselves, and are left for the library's detach at the
// tool's exit, which removes them when it is their last user.
//
// Processes that use an object are named from /proc/<pid>/fd (other
// users' processes only when the system lets us read them).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common.h"
#include "kxvisa/shared.h"

namespace kxtool {
namespace {

const char kCleanupUsage[] =
    "usage: kxvisa cleanup\n"
    "\n"
    "Removes the named objects of the namespace in KXVISA_NAMESPACE (unset: the\n"
    "production names) that no living process uses: the files of /dev/shm that a\n"
    "killed process left behind, for every user and group whose files you may\n"
    "remove (your own; as root, everybody's). Objects in use are left as they are,\n"
    "and the processes that use them are named. Left-over objects do no harm (the\n"
    "next process of their user or group starts them afresh); this is tidying.\n"
    "\n"
    "Exit status: 0 when no object of the namespace is left behind, 1 when one is\n"
    "in use or may not be removed by you, 2 for a usage error.\n";

const char *const kObjects[] = {KXVISA_SHARED_SECTION_NAME, "KX-VISA Named Mutexes"};

// The access tag of a /dev/shm file name of the namespace's object, or
// false when the name is none.
bool TagOf(const std::string &file, const std::string &ns, std::string *tag) {
  if (file.compare(0, ns.size(), ns) != 0) return false;
  for (const char *object : kObjects) {
    std::string base = ns + object;
    if (file.compare(0, base.size(), base) != 0) continue;
    std::string rest = file.substr(base.size());
    bool ok = rest.empty() || (rest.size() > 2 && rest[0] == '.' && (rest[1] == 'u' || rest[1] == 'g') &&
                               rest.find_first_not_of("0123456789", 2) == std::string::npos);
    if (ok) *tag = rest;
    return ok;
  }
  return false;
}

std::string Link(const std::string &path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Descriptor numbers of this process, by the file they lead to.
std::map<std::string, int> OwnFiles() {
  std::map<std::string, int> out;
  DIR *d = opendir("/proc/self/fd");
  if (!d) return out;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string target = Link(std::string("/proc/self/fd/") + e->d_name);
    if (!target.empty()) out.emplace(target, atoi(e->d_name));
  }
  closedir(d);
  return out;
}

// "1234 (prog, user alice)" for every other process that has path open.
std::vector<std::string> ProcessesUsing(const std::string &path) {
  std::vector<std::string> out;
  const pid_t self = getpid();
  DIR *d = opendir("/proc");
  if (!d) return out;
  while (dirent *e = readdir(d)) {
    char *end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (!end || *end || pid <= 0 || pid == self) continue;
    std::string dir = std::string("/proc/") + e->d_name;
    DIR *fds = opendir((dir + "/fd").c_str());
    if (!fds) continue;
    bool found = false;
    while (dirent *f = readdir(fds))
      if (f->d_name[0] != '.' && Link(dir + "/fd/" + f->d_name) == path) found = true;
    closedir(fds);
    if (!found) continue;
    std::string comm;
    if (FILE *c = fopen((dir + "/comm").c_str(), "r")) {
      char buf[64] = {};
      if (fgets(buf, sizeof buf, c)) comm = buf;
      fclose(c);
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    }
    struct stat st;
    std::string user = "?";
    if (stat(dir.c_str(), &st) == 0) {
      passwd *pw = getpwuid(st.st_uid);
      user = pw ? pw->pw_name : "#" + std::to_string(st.st_uid);
    }
    out.push_back(std::to_string(pid) + " (" + comm + ", user " + user + ")");
  }
  closedir(d);
  return out;
}

bool TryLock(int fd, off_t byte, int cmd) {
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  if (cmd == F_OFD_GETLK) return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_UNLCK;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

std::string Owner(uid_t uid) {
  passwd *pw = getpwuid(uid);
  return pw ? std::string(pw->pw_name) : "#" + std::to_string(uid);
}

// One file of an access tag, as checked.
struct Object {
  std::string path;
  int fd = -1;         // a descriptor of our own, holding the guard; -1 for none
  bool mine = false;   // the library of this process has it open
  bool regular = true;
};

}  // namespace

int CmdCleanup(int argc, char **argv) {
  Args args;
  if (!ParseArgs("cleanup", argc, argv, {}, &args)) return 2;
  if (args.help) {
    fputs(kCleanupUsage, stdout);
    return 0;
  }
  if (!args.operands.empty()) return UnexpectedArgument("cleanup", args.operands[0]);
  const char *nsValue = getenv("KXVISA_NAMESPACE");
  std::string ns = nsValue ? nsValue : "";
  for (char &c : ns)
    if (c == '/') c = '_';

  std::map<std::string, std::vector<std::string>> byTag;  // tag -> file names
  DIR *d = opendir("/dev/shm");
  if (!d) {
    fprintf(stderr, "kxvisa cleanup: cannot read /dev/shm: %s\n", strerror(errno));
    return 1;
  }
  while (dirent *e = readdir(d)) {
    std::string tag;
    if (TagOf(e->d_name, ns, &tag)) byTag[tag].push_back(e->d_name);
  }
  closedir(d);

  const std::map<std::string, int> own = OwnFiles();
  const uid_t me = geteuid();
  int removed = 0, left = 0;
  for (auto &[tag, files] : byTag) {
    std::vector<Object> objects;
    std::vector<std::string> problems;
    for (const std::string &name : files) {
      Object o;
      o.path = "/dev/shm/" + name;
      struct stat st;
      if (lstat(o.path.c_str(), &st) != 0) continue;  // gone meanwhile
      o.regular = S_ISREG(st.st_mode);
      auto mine = own.find(o.path);
      if (mine != own.end()) {
        o.mine = true;
        o.fd = mine->second;
      } else if (me != 0 && st.st_uid != me) {
        problems.push_back(o.path + " belongs to user " + Owner(st.st_uid) + ": only that user or root may remove it");
      } else if (o.regular) {
        o.fd = open(o.path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (o.fd < 0) problems.push_back(o.path + ": cannot open it: " + strerror(errno));
      }
      objects.push_back(o);
      if (!o.regular || o.fd < 0) continue;
      // Nothing of another process may hold either byte; a new descriptor
      // takes the guard so that no process opens or closes the file until
      // it is removed.
      bool guardFree = o.mine ? TryLock(o.fd, 0, F_OFD_GETLK) : TryLock(o.fd, 0, F_OFD_SETLK);
      bool usersFree = guardFree && TryLock(o.fd, 1, F_OFD_GETLK);
      if (!guardFree || !usersFree) {
        std::vector<std::string> users = ProcessesUsing(o.path);
        std::string who;
        for (const std::string &u : users) who += (who.empty() ? "" : ", ") + u;
        if (who.empty()) who = "a process this user cannot see (another user's)";
        problems.push_back(o.path + " is in use" + (guardFree ? "" : " (a process is opening or closing it)") +
                           " by process " + who);
      }
    }
    if (!problems.empty()) {
      for (const std::string &p : problems) fprintf(stderr, "kxvisa cleanup: %s; left as it is\n", p.c_str());
      left += int(objects.size());
    } else {
      for (const Object &o : objects) {
        if (o.mine) continue;  // removed by this process's own detach, at its exit
        if (unlink(o.path.c_str()) == 0) {
          printf("removed %s\n", o.path.c_str());
          ++removed;
        } else {
          fprintf(stderr, "kxvisa cleanup: cannot remove %s: %s\n", o.path.c_str(), strerror(errno));
          ++left;
        }
      }
    }
    for (const Object &o : objects)
      if (!o.mine && o.fd >= 0) close(o.fd);
  }
  const char *shown = ns.empty() ? "(production names)" : ns.c_str();
  if (left == 0)
    printf("namespace %s: no object is in use by another process; %d left-over file%s removed, and this tool's own "
           "go when it exits\n",
           shown, removed, removed == 1 ? "" : "s");
  else
    fprintf(stderr, "kxvisa cleanup: namespace %s: %d file%s left\n", shown, left, left == 1 ? "" : "s");
  return left ? 1 : 0;
}

}  // namespace kxtool
