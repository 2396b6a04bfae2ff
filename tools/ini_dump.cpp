// SPDX-License-Identifier: MIT
// kxvisa config --dump FILE: an INI file as the library reads it.
//
// The sections and keys come from the library's own INI store, compiled
// into the tool from src/config (the store is internal to the library), with
// the options of the configuration queries: both kinds of quotes removed,
// empty values ignored. The store keeps no record of what it skipped, so the
// lines are classified a second time here by the same rules, to name the
// malformed ones with their line numbers.
//
// Divisions: line splitting, classification, output.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "common.h"
#include "config/containers.h"
#include "config/ini_store.h"
#include "platform/os.h"

// The store opens files through the platform layer, which the tool does
// not link; the dump hands it an open stream, and this is the store's path
// for IniLoad, which the tool does not use.
namespace kxvisa::os {
FILE *OpenForRead(const char *path, FileProblem *) { return fopen(path, "rb"); }
}  // namespace kxvisa::os

namespace kxtool {
namespace {

using namespace kxvisa::config;

bool IsSpace(char c) { return isspace((unsigned char)c) != 0; }

struct Line {
  unsigned number;  // 1-based, counting every line end of the file
  std::string text;
};

// Splits the file as the store's reader does: CR, LF and NUL end a line; a
// terminator right after a line end that differs from the one that ended it
// is the second half of a pair; lines of white space only are dropped. A
// UTF-8 byte-order mark is skipped.
std::vector<Line> SplitLines(const std::string &data) {
  std::vector<Line> out;
  size_t i = data.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  unsigned number = 1;
  int lastTerminator = -1;
  bool atLineStart = false;
  std::string cur;
  for (; i < data.size(); ++i) {
    char c = data[i];
    bool first = atLineStart;
    atLineStart = false;
    if (c == '\r' || c == '\n' || c == '\0') {
      if (first && (unsigned char)c != lastTerminator) continue;
      lastTerminator = (unsigned char)c;
      atLineStart = true;
      out.push_back({number++, cur});
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (!cur.empty()) out.push_back({number, cur});
  std::vector<Line> kept;
  for (Line &l : out) {
    bool blank = true;
    for (char c : l.text)
      if (!IsSpace(c)) blank = false;
    if (!blank) kept.push_back(std::move(l));
  }
  return kept;
}

struct Skipped {
  unsigned line;
  std::string reason, text;
};

// The reasons the store ignores a line, in the order it tests them.
std::vector<Skipped> Classify(const std::vector<Line> &lines) {
  std::vector<Skipped> out;
  bool inSection = false;
  for (const Line &l : lines) {
    const std::string &t = l.text;
    size_t p = 0;
    while (p < t.size() && IsSpace(t[p])) ++p;
    if (p == t.size() || t[p] == ';') continue;
    if (t[p] == '[') {
      size_t close = t.find(']', p);
      if (close == std::string::npos) {
        out.push_back({l.number, "section header without ']'", t});
        continue;
      }
      size_t b = p + 1, e = close;
      while (b < e && IsSpace(t[b])) ++b;
      while (e > b && IsSpace(t[e - 1])) --e;
      if (e == b) {
        out.push_back({l.number, "section header with an empty name", t});
        continue;
      }
      inSection = true;
      continue;
    }
    size_t eq = t.find('=', p);
    if (eq == std::string::npos) {
      out.push_back({l.number, "neither a section header nor a key (no '=')", t});
      continue;
    }
    size_t ne = eq;
    while (ne > p && IsSpace(t[ne - 1])) --ne;
    if (ne == p) {
      out.push_back({l.number, "key without a name", t});
      continue;
    }
    size_t vb = eq + 1, ve = t.size();
    while (vb < ve && IsSpace(t[vb])) ++vb;
    while (ve > vb && IsSpace(t[ve - 1])) --ve;
    if (vb == ve) {
      out.push_back({l.number, "key without a value (empty values are ignored)", t});
      continue;
    }
    if (!inSection) out.push_back({l.number, "key before the first section header", t});
  }
  return out;
}

struct Key {
  std::string name, value;
  bool shadowed;  // an earlier key of the same name wins every lookup
};
struct Section {
  std::string name;
  bool shadowed;  // an earlier section of the same name wins every lookup
  std::vector<Key> keys;
};

std::vector<Section> StoreContents(IniFile *store) {
  std::vector<Section> out;
  for (int32_t i = 1, n = ListCount(store->sections); i <= n; ++i) {
    const IniSection *s = *static_cast<IniSection **>(ListElemAddress(store->sections, i));
    Section sec{s->name, false, {}};
    for (const Section &earlier : out)
      if (IniNamesEqual(earlier.name.c_str(), s->name)) sec.shadowed = true;
    for (int32_t k = 1, m = ListCount(s->keys); k <= m; ++k) {
      const IniEntry *e = *static_cast<IniEntry **>(ListElemAddress(s->keys, k));
      Key key{e->name, e->value, false};
      for (const Key &earlier : sec.keys)
        if (IniNamesEqual(earlier.name.c_str(), e->name)) key.shadowed = true;
      sec.keys.push_back(key);
    }
    out.push_back(sec);
  }
  return out;
}

const char *LoadError(int rc) {
  switch (rc) {
    case kIniBadEncoding: return "it starts with a UTF-16 or UTF-32 byte-order mark; the library reads 8-bit text only";
    case kIniNoMemory: return "out of memory";
    case kIniReadError: return "read error";
    default: return "it cannot be read";
  }
}

}  // namespace

int ConfigDump(const char *file, bool json) {
  std::string problem = AttachProblem();
  if (!problem.empty()) fprintf(stderr, "kxvisa config: %s\n", problem.c_str());
  // The same files as the library's are refused: only regular files, opened
  // without blocking, up to the library's size limit.
  int fd = open(file, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "kxvisa config: cannot open %s: %s\n", file, strerror(errno));
    return 1;
  }
  struct stat st;
  std::string refusal;
  if (fstat(fd, &st) != 0)
    refusal = strerror(errno);
  else if (!S_ISREG(st.st_mode))
    refusal = "it is not a regular file";
  else if (uint64_t(st.st_size) > kxvisa::os::kMaxReadFileBytes)
    refusal = "it is larger than the library's limit of " + std::to_string(kxvisa::os::kMaxReadFileBytes) + " bytes";
  FILE *f = refusal.empty() ? fdopen(fd, "rb") : nullptr;
  if (!f) {
    if (refusal.empty()) refusal = strerror(errno);
    close(fd);
    fprintf(stderr, "kxvisa config: the library does not read %s: %s\n", file, refusal.c_str());
    return 1;
  }
  std::string data;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  bool readError = ferror(f) != 0;
  rewind(f);
  IniFile *store = IniCreate();
  if (!store) {
    fclose(f);
    fprintf(stderr, "kxvisa config: out of memory\n");
    return 1;
  }
  IniSetOptions(store, 0, kIniDoubleQuotes | kIniSingleQuotes);
  int rc = readError ? kIniReadError : IniLoadStream(store, f);
  fclose(f);
  if (rc != kIniLoaded) {
    IniDestroy(store);
    fprintf(stderr, "kxvisa config: the library does not read %s: %s\n", file, LoadError(rc));
    return 1;
  }
  std::vector<Section> sections = StoreContents(store);
  IniDestroy(store);
  std::vector<Skipped> skipped = Classify(SplitLines(data));

  if (json) {
    printf("{\"file\":%s,\"sections\":[", JsonString(file).c_str());
    for (size_t i = 0; i < sections.size(); ++i) {
      printf("%s{\"name\":%s,\"shadowed\":%s,\"keys\":[", i ? "," : "", JsonString(sections[i].name).c_str(),
             sections[i].shadowed ? "true" : "false");
      for (size_t k = 0; k < sections[i].keys.size(); ++k) {
        const Key &key = sections[i].keys[k];
        printf("%s{\"name\":%s,\"value\":%s,\"shadowed\":%s}", k ? "," : "", JsonString(key.name).c_str(),
               JsonString(key.value).c_str(), key.shadowed ? "true" : "false");
      }
      printf("]}");
    }
    printf("],\"skipped\":[");
    for (size_t i = 0; i < skipped.size(); ++i)
      printf("%s{\"line\":%u,\"reason\":%s,\"text\":%s}", i ? "," : "", skipped[i].line,
             JsonString(skipped[i].reason).c_str(), JsonString(skipped[i].text).c_str());
    printf("]}\n");
    return 0;
  }
  for (const Section &s : sections) {
    printf("[%s]%s\n", s.name.c_str(), s.shadowed ? "    ; hidden by an earlier section of this name" : "");
    for (const Key &k : s.keys)
      printf("  %s = %s%s\n", k.name.c_str(), k.value.c_str(),
             k.shadowed ? "    ; hidden by an earlier key of this name" : "");
  }
  if (!skipped.empty()) {
    printf("\nskipped lines:\n");
    for (const Skipped &s : skipped) printf("  %s:%u: %s: %s\n", file, s.line, s.reason.c_str(), s.text.c_str());
  }
  return 0;
}

}  // namespace kxtool
