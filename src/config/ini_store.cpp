// SPDX-License-Identifier: MIT
// The INI store and its parser.
//
// Divisions:
//   records      creation and destruction of the store, sections and keys
//   line reader  chunked reading, line ends and their pairs, blank lines
//   parse        classification of lines into headers, keys and the rest
//   continuation joining of "<base> Line<n>" keys after the whole file
//   load         byte-order marks, then the parse
//   lookup       the name comparison, the index of names, the result block
#include "config/ini_store.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/os.h"

namespace kxvisa::config {
namespace {

// Printable ASCII is never white space, in any locale the runtime may use;
// only the other bytes ask isspace (the hot path of every name comparison).
inline bool IsSpace(char c) {
  unsigned char u = (unsigned char)c;
  if (u > ' ' && u < 0x7F) return false;
  return isspace(u) != 0;
}
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char *CopyText(const char *text, size_t length) {
  auto *copy = static_cast<char *>(malloc(length + 1));
  if (!copy) return nullptr;
  memcpy(copy, text, length);
  copy[length] = 0;
  return copy;
}

// ---- records -----------------------------------------------------------

inline IniSection *SectionAt(const IniFile *store, int32_t position) {
  return *static_cast<IniSection **>(ListElemAddress(store->sections, position));
}

inline IniEntry *EntryAt(const IniSection *section, int32_t position) {
  return *static_cast<IniEntry **>(ListElemAddress(section->keys, position));
}

void FreeEntry(IniEntry *entry) {
  free(entry->name);
  free(entry->value);
  free(entry);
}

void FreeSection(IniSection *section) {
  for (int32_t i = 1, n = ListCount(section->keys); i <= n; ++i) FreeEntry(EntryAt(section, i));
  ListDestroy(section->keys);
  free(section->name);
  free(section);
}

// Appends a section of that name; it becomes *current. kIniNoMemory leaves
// nothing allocated.
int AppendSection(IniFile *store, const char *name, size_t length, IniSection **current) {
  auto *section = static_cast<IniSection *>(calloc(1, sizeof(IniSection)));
  if (!section) return kIniNoMemory;
  section->name = CopyText(name, length);
  section->keys = ListCreate(sizeof(IniEntry *));
  if (!section->name || !section->keys || !ListInsert(store->sections, &section, 0, 1)) {
    ListDestroy(section->keys);
    free(section->name);
    free(section);
    return kIniNoMemory;
  }
  *current = section;
  return kIniLoaded;
}

int AppendEntry(IniSection *section, const char *name, size_t nameLength, const char *value,
                size_t valueLength) {
  auto *entry = static_cast<IniEntry *>(calloc(1, sizeof(IniEntry)));
  if (!entry) return kIniNoMemory;
  entry->name = CopyText(name, nameLength);
  entry->value = CopyText(value, valueLength);
  if (!entry->name || !entry->value || !ListInsert(section->keys, &entry, 0, 1)) {
    FreeEntry(entry);
    return kIniNoMemory;
  }
  return kIniLoaded;
}

// ---- line reader -------------------------------------------------------

constexpr size_t kChunkSize = 2084;

enum ReadResult { kReadPart = 0, kReadLine = 1, kReadEnd = 2 };

struct IniLineReader {
  FILE *stream;
  size_t position;  // next byte of the chunk
  size_t left;      // bytes of the chunk not read yet
  int lastTerminator;   // the byte that ended the previous line; -1 none
  bool atLineStart;     // the next byte is the first after a line end
  bool lineUnderWay;    // the last call stopped because the buffer was full
  unsigned char chunk[kChunkSize];
};

// Refills the chunk; left stays 0 at the end of the file.
int Refill(IniLineReader *r) {
  r->position = 0;
  r->left = fread(r->chunk, 1, kChunkSize, r->stream);
  if (ferror(r->stream)) {
    r->left = 0;
    return kIniReadError;
  }
  return kIniLoaded;
}

// Reads at most room characters into buf and terminates them; *stored
// receives their number. kReadLine: the line ended (by a terminator or the
// end of the file); kReadPart: the buffer is full and the line goes on in
// the next call; kReadEnd: the file has no further line; or kIniReadError.
//
// CR, LF and NUL end a line. A terminator that is the very first byte after
// a line end and differs from the one that ended it is the second half of a
// pair (CR LF, LF CR, and pairs with NUL) and is skipped. A complete line of
// white space only is skipped; the part of a longer line never is.
int ReadLine(IniLineReader *r, char *buf, size_t room, size_t *stored) {
  const bool continuing = r->lineUnderWay;
  bool blank = true;
  size_t n = 0;
  for (;;) {
    if (n == room) {
      buf[n] = 0;
      *stored = n;
      r->lineUnderWay = true;
      return kReadPart;
    }
    if (r->left == 0) {
      int rc = Refill(r);
      if (rc != kIniLoaded) return rc;
      if (r->left == 0) {
        buf[n] = 0;
        *stored = n;
        r->lineUnderWay = false;
        // A line that already handed out parts is complete now, even when
        // this call found no further byte of it.
        if (continuing || (n > 0 && !blank)) return kReadLine;
        return kReadEnd;
      }
    }
    char c = char(r->chunk[r->position++]);
    --r->left;
    const bool first = r->atLineStart;
    r->atLineStart = false;
    if (c == '\r' || c == '\n' || c == '\0') {
      if (first && (unsigned char)c != r->lastTerminator) continue;
      r->lastTerminator = (unsigned char)c;
      r->atLineStart = true;
      if (!continuing && blank) {
        n = 0;
        continue;
      }
      buf[n] = 0;
      *stored = n;
      r->lineUnderWay = false;
      return kReadLine;
    }
    buf[n++] = c;
    if (!IsSpace(c)) blank = false;
  }
}

// ---- parse -------------------------------------------------------------

// Acts on one complete line (terminated, no NUL inside). Malformed lines
// and keys before the first header are ignored; only a failed allocation
// is an error.
int HandleLine(IniFile *store, const char *line, size_t length, IniSection **current) {
  const char *p = line;
  const char *lineEnd = line + length;
  while (p < lineEnd && IsSpace(*p)) ++p;
  if (p == lineEnd || *p == ';') return kIniLoaded;

  if (*p == '[') {
    ++p;
    while (p < lineEnd && IsSpace(*p)) ++p;
    const char *close = static_cast<const char *>(memchr(p, ']', size_t(lineEnd - p)));
    if (!close) return kIniLoaded;
    const char *end = close;
    while (end > p && IsSpace(end[-1])) --end;
    if (end == p) return kIniLoaded;
    return AppendSection(store, p, size_t(end - p), current);
  }

  const char *eq = static_cast<const char *>(memchr(p, '=', size_t(lineEnd - p)));
  if (!eq) return kIniLoaded;
  const char *nameEnd = eq;
  while (nameEnd > p && IsSpace(nameEnd[-1])) --nameEnd;
  if (nameEnd == p) return kIniLoaded;
  const char *value = eq + 1;
  const char *valueEnd = lineEnd;
  while (value < valueEnd && IsSpace(*value)) ++value;
  while (valueEnd > value && IsSpace(valueEnd[-1])) --valueEnd;
  if (value == valueEnd && !store->acceptEmpty) return kIniLoaded;
  if (!*current) return kIniLoaded;

  // At most one surrounding pair goes; what lies between stays as written.
  size_t valueLength = size_t(valueEnd - value);
  if (valueLength >= 2) {
    const char first = value[0], last = valueEnd[-1];
    if (((store->quoteFlags & kIniDoubleQuotes) && first == '"' && last == '"') ||
        ((store->quoteFlags & kIniSingleQuotes) && first == '\'' && last == '\'')) {
      ++value;
      valueLength -= 2;
    }
  }
  return AppendEntry(*current, p, size_t(nameEnd - p), value, valueLength);
}

int JoinContinuations(IniFile *store);

// The line buffer starts at 256 bytes and doubles while a line does not fit;
// it keeps its size for later lines.
int Parse(IniFile *store, IniLineReader *reader) {
  size_t size = 256;
  char *line = static_cast<char *>(malloc(size));
  if (!line) return kIniNoMemory;
  IniSection *current = nullptr;
  int rc = kIniLoaded;
  for (;;) {
    size_t length = 0, got = 0;
    int st = ReadLine(reader, line, size - 1, &got);
    length = got;
    while (st == kReadPart) {
      if (size > SIZE_MAX / 2) {
        st = kIniNoMemory;
        break;
      }
      auto *grown = static_cast<char *>(realloc(line, size * 2));
      if (!grown) {
        st = kIniNoMemory;
        break;
      }
      line = grown;
      st = ReadLine(reader, line + length, size, &got);
      length += got;
      size *= 2;
    }
    if (st == kReadEnd) break;
    if (st != kReadLine) {
      rc = st;
      break;
    }
    rc = HandleLine(store, line, length, &current);
    if (rc != kIniLoaded) break;
  }
  free(line);
  if (rc == kIniLoaded) rc = JoinContinuations(store);
  return rc;
}

// ---- continuation ------------------------------------------------------

// A line name: the first " Line" of the name followed by decimal digits
// only, whose number is below 2147483647. *baseLength is the length of the
// text before " Line".
bool LineName(const char *name, size_t *baseLength, uint32_t *number) {
  const char *at = strstr(name, " Line");
  if (!at) return false;
  const char *d = at + 5;
  if (!IsDigit(*d)) return false;
  // 64 bits: the value is below 2147483647 before each step, so ten times
  // it plus a digit cannot wrap round to a small number.
  uint64_t value = 0;
  for (; IsDigit(*d); ++d) {
    value = value * 10 + uint64_t(*d - '0');
    if (value >= 2147483647u) return false;
  }
  if (*d) return false;
  if (baseLength) *baseLength = size_t(at - name);
  *number = uint32_t(value);
  return true;
}

// Joins keys[0..n-1] into keys[0] (base name, values concatenated) and
// frees the others. On kIniNoMemory nothing has changed.
int JoinRun(IniEntry **keys, int32_t n, size_t baseLength) {
  size_t total = 0;
  for (int32_t i = 0; i < n; ++i) total += strlen(keys[i]->value);
  char *value = static_cast<char *>(malloc(total + 1));
  char *name = CopyText(keys[0]->name, baseLength);
  if (!value || !name) {
    free(value);
    free(name);
    return kIniNoMemory;
  }
  char *out = value;
  for (int32_t i = 0; i < n; ++i) {
    size_t len = strlen(keys[i]->value);
    memcpy(out, keys[i]->value, len);
    out += len;
  }
  *out = 0;
  free(keys[0]->name);
  free(keys[0]->value);
  keys[0]->name = name;
  keys[0]->value = value;
  for (int32_t i = 1; i < n; ++i) FreeEntry(keys[i]);
  return kIniLoaded;
}

// A run starts at a key with line number 1 and takes in every directly
// following line-name key whose number is not 1, whatever its base. The
// section's key array is compacted in one pass, so that long files with
// many runs stay linear; removed slots are then dropped from the end.
int JoinSection(IniSection *section) {
  const int32_t count = ListCount(section->keys);
  if (count == 0) return kIniLoaded;
  auto **keys = static_cast<IniEntry **>(ListElemAddress(section->keys, 1));
  int rc = kIniLoaded;
  int32_t w = 0, r = 0;
  while (r < count) {
    size_t baseLength;
    uint32_t number;
    if (rc == kIniLoaded && LineName(keys[r]->name, &baseLength, &number) && number == 1) {
      int32_t end = r + 1;
      uint32_t next;
      while (end < count && LineName(keys[end]->name, nullptr, &next) && next != 1) ++end;
      rc = JoinRun(keys + r, end - r, baseLength);
      if (rc == kIniLoaded) {
        keys[w++] = keys[r];
        r = end;
        continue;
      }
    }
    keys[w++] = keys[r++];
  }
  while (ListCount(section->keys) > w) ListTakeOut(section->keys, nullptr, 0);
  return rc;
}

int JoinContinuations(IniFile *store) {
  for (int32_t i = 1, n = ListCount(store->sections); i <= n; ++i) {
    int rc = JoinSection(SectionAt(store, i));
    if (rc != kIniLoaded) return rc;
  }
  return kIniLoaded;
}

// ---- lookup ------------------------------------------------------------

int CompareSection(const void *name, const void *element) {
  return IniNamesEqual(static_cast<const char *>(name), (*static_cast<IniSection *const *>(element))->name)
             ? 0
             : 1;
}

int CompareEntry(const void *name, const void *element) {
  return IniNamesEqual(static_cast<const char *>(name), (*static_cast<IniEntry *const *>(element))->name) ? 0
                                                                                                        : 1;
}

}  // namespace

// ---- records (exported to the subsystem) ---------------------------------

IniFile *IniCreate() {
  auto *store = static_cast<IniFile *>(calloc(1, sizeof(IniFile)));
  if (!store) return nullptr;
  store->sections = ListCreate(sizeof(IniSection *));
  store->result = MemBlockCreate(256);
  if (!store->sections || !store->result) {
    ListDestroy(store->sections);
    MemBlockDestroy(store->result);
    free(store);
    return nullptr;
  }
  store->acceptEmpty = 0;
  store->quoteFlags = kIniDoubleQuotes;
  return store;
}

int IniSetOptions(IniFile *store, int32_t acceptEmpty, int32_t quoteFlags) {
  store->acceptEmpty = acceptEmpty;
  store->quoteFlags = quoteFlags;
  return 1;
}

void IniDestroy(IniFile *store) {
  if (!store) return;
  for (int32_t i = 1, n = ListCount(store->sections); i <= n; ++i) FreeSection(SectionAt(store, i));
  ListDestroy(store->sections);
  MemBlockDestroy(store->result);
  free(store->index);
  free(store);
}

// ---- load ------------------------------------------------------------------

int IniLoad(IniFile *store, const char *path) {
  os::FileProblem problem;
  FILE *stream = os::OpenForRead(path, &problem);
  if (!stream) {
    switch (problem.kind) {
      case os::FileProblem::kNotRegular: return kIniNotRegular;
      case os::FileProblem::kTooLarge: return kIniTooLarge;
      case os::FileProblem::kUnreadable: return kIniUnreadable;
      default: return kIniCannotOpen;
    }
  }
  int rc = IniLoadStream(store, stream);
  fclose(stream);
  return rc;
}

// A UTF-8 mark is skipped; UTF-16 and UTF-32 marks are refused, as the
// store reads 8-bit text only. The UTF-32 marks are tested first, since
// FF FE also begins FF FE 00 00.
int IniLoadStream(IniFile *store, FILE *stream) {
  unsigned char mark[4];
  size_t n = fread(mark, 1, sizeof mark, stream);
  if (ferror(stream)) return kIniReadError;
  long start = 0;
  if (n == 4 && ((mark[0] == 0xFF && mark[1] == 0xFE && mark[2] == 0 && mark[3] == 0) ||
                 (mark[0] == 0 && mark[1] == 0 && mark[2] == 0xFE && mark[3] == 0xFF)))
    return kIniBadEncoding;
  if (n >= 3 && mark[0] == 0xEF && mark[1] == 0xBB && mark[2] == 0xBF)
    start = 3;
  else if (n >= 2 && ((mark[0] == 0xFF && mark[1] == 0xFE) || (mark[0] == 0xFE && mark[1] == 0xFF)))
    return kIniBadEncoding;
  int seek = fseek(stream, start, SEEK_SET);
  if (seek != 0) return seek < 0 ? seek : kIniReadError;

  auto *reader = static_cast<IniLineReader *>(malloc(sizeof(IniLineReader)));
  if (!reader) return kIniNoMemory;
  reader->stream = stream;
  reader->position = 0;
  reader->left = 0;
  reader->lastTerminator = -1;
  reader->atLineStart = false;
  reader->lineUnderWay = false;
  int rc = Parse(store, reader);
  free(reader);
  return rc;
}

// ---- lookup ----------------------------------------------------------------

bool IniNamesEqual(const char *a, const char *b) {
  while (IsSpace(*a)) ++a;
  while (IsSpace(*b)) ++b;
  // Equal bytes need no folding; only differing ones go through toupper.
  for (; *a && *b; ++a, ++b)
    if (*a != *b && toupper((unsigned char)*a) != toupper((unsigned char)*b)) return false;
  for (const char *rest = *a ? a : b; *rest; ++rest)
    if (!IsSpace(*rest)) return false;
  return true;
}

// ---- index of names ----------------------------------------------------------
//
// Names compare by the runtime's toupper and isspace, which follow the
// locale. Two names are equal exactly when their normal forms are: leading
// and trailing white space dropped, every byte through toupper (stored names
// have no surrounding white space, which the index checks when it is made).
// The index holds a hash of each normal form with the name's position,
// sorted by hash and then position, for the sections and for the keys of
// each section. A lookup hashes the name it is given, visits the entries of
// that hash in position order and confirms each with IniNamesEqual, so the
// first one confirmed is the first match in file order, as a scan finds it.
// The hashes are only valid under the character tables they were made with:
// the index records those of the C library (glibc keeps them per locale)
// and is used only while they are in force; elsewhere, and when memory is
// short, lookups scan.

struct IniIndexSlot {
  uint32_t hash;
  int32_t position;
  friend bool operator<(const IniIndexSlot &a, const IniIndexSlot &b) {
    return a.hash != b.hash ? a.hash < b.hash : a.position < b.position;
  }
};

// One block: the section slots, then the key slots of all sections, then
// per section the index of its first key slot (and one past the last).
struct IniIndex {
  const void *upperTable, *classTable;  // the tables the hashes were made with
  int32_t sections;                     // sections when the index was made
  bool usable;                          // false: names that the index cannot hold
  IniIndexSlot *sectionSlots;
  IniIndexSlot *keySlots;
  int32_t *keyStart;
};

namespace {

// The toupper mapping in force: glibc's table of the thread's locale,
// indexed by byte, or null to call toupper.
inline const int32_t *UpperTable() {
#if defined(__GLIBC__)
  return *__ctype_toupper_loc();
#else
  return nullptr;
#endif
}

void CharacterTables(const void **upper, const void **classes) {
#if defined(__GLIBC__)
  *upper = *__ctype_toupper_loc();
  *classes = *__ctype_b_loc();
#else
  *upper = *classes = nullptr;
#endif
}

// FNV-1a over the normal form.
uint32_t NameHash(const char *name) {
  while (IsSpace(*name)) ++name;
  const char *end = name + strlen(name);
  while (end > name && IsSpace(end[-1])) --end;
  uint32_t h = 2166136261u;
  if (const int32_t *upper = UpperTable()) {
    for (; name < end; ++name) h = (h ^ uint32_t(upper[(unsigned char)*name])) * 16777619u;
  } else {
    for (; name < end; ++name) h = (h ^ uint32_t(toupper((unsigned char)*name))) * 16777619u;
  }
  return h;
}

bool Trimmed(const char *name) { return *name && !IsSpace(name[0]) && !IsSpace(name[strlen(name) - 1]); }

// An index that says so, for a store whose names it cannot hold (so that
// the lookups scan without trying again); null when memory is short.
IniIndex *Unusable(IniIndex *x, int32_t sections) {
  if (!x) x = static_cast<IniIndex *>(malloc(sizeof(IniIndex)));
  if (!x) return nullptr;
  *x = IniIndex{nullptr, nullptr, sections, false, nullptr, nullptr, nullptr};
  return x;
}

IniIndex *MakeIndex(const IniFile *store) {
  const int32_t sections = ListCount(store->sections);
  const void *upper, *classes;
  CharacterTables(&upper, &classes);
  if (!upper || !classes) return Unusable(nullptr, sections);
  size_t keys = 0;
  for (int32_t s = 1; s <= sections; ++s) keys += size_t(ListCount(SectionAt(store, s)->keys));
  if (keys > INT32_MAX / 2) return Unusable(nullptr, sections);
  const size_t bytes = sizeof(IniIndex) + (size_t(sections) + keys) * sizeof(IniIndexSlot) +
                       (size_t(sections) + 1) * sizeof(int32_t);
  auto *x = static_cast<IniIndex *>(malloc(bytes));
  if (!x) return nullptr;
  x->upperTable = upper;
  x->classTable = classes;
  x->sections = sections;
  x->usable = true;
  x->sectionSlots = reinterpret_cast<IniIndexSlot *>(x + 1);
  x->keySlots = x->sectionSlots + sections;
  x->keyStart = reinterpret_cast<int32_t *>(x->keySlots + keys);
  int32_t k = 0;
  for (int32_t s = 1; s <= sections; ++s) {
    const IniSection *section = SectionAt(store, s);
    if (!Trimmed(section->name)) return Unusable(x, sections);
    x->sectionSlots[s - 1] = IniIndexSlot{NameHash(section->name), s};
    x->keyStart[s - 1] = k;
    const int32_t first = k;
    for (int32_t e = 1, n = ListCount(section->keys); e <= n; ++e) {
      const IniEntry *entry = EntryAt(section, e);
      if (!Trimmed(entry->name)) return Unusable(x, sections);
      x->keySlots[k++] = IniIndexSlot{NameHash(entry->name), e};
    }
    std::sort(x->keySlots + first, x->keySlots + k);
  }
  x->keyStart[sections] = k;
  std::sort(x->sectionSlots, x->sectionSlots + sections);
  return x;
}

// The index, made now if need be, when it may be used; else null.
const IniIndex *UsableIndex(IniFile *store) {
  if (store->index && store->index->sections != ListCount(store->sections)) {
    free(store->index);  // loaded again since it was made
    store->index = nullptr;
  }
  if (!store->index) store->index = MakeIndex(store);
  if (!store->index || !store->index->usable) return nullptr;
  const void *upper, *classes;
  CharacterTables(&upper, &classes);
  return upper == store->index->upperTable && classes == store->index->classTable ? store->index : nullptr;
}

// The smallest position among [first, last) whose slot has hash and whose
// name confirms; 0 when none.
template <class Confirm>
int32_t FindSlot(const IniIndexSlot *first, const IniIndexSlot *last, uint32_t hash, Confirm confirm) {
  for (const IniIndexSlot *p = std::lower_bound(first, last, IniIndexSlot{hash, 0}); p != last && p->hash == hash;
       ++p)
    if (confirm(p->position)) return p->position;
  return 0;
}

}  // namespace

// Only the first section of a name is searched. The result block holds at
// least max(length, 255) + 1 bytes and is resized when it lies outside
// [need, need + 1024], so it shrinks again after a long value.
int IniGetString(IniFile *store, const char *section, const char *key, const char **value) {
  *value = nullptr;
  if (!store || !section || !key) return 0;
  const IniIndex *index = UsableIndex(store);
  int32_t s = index ? FindSlot(index->sectionSlots, index->sectionSlots + index->sections, NameHash(section),
                               [&](int32_t p) { return IniNamesEqual(section, SectionAt(store, p)->name); })
                    : ListLinearFind(store->sections, section, -1, CompareSection);
  if (s == 0) return 0;
  const IniSection *found = SectionAt(store, s);
  int32_t k;
  if (index && index->keyStart[s] - index->keyStart[s - 1] == ListCount(found->keys))
    k = FindSlot(index->keySlots + index->keyStart[s - 1], index->keySlots + index->keyStart[s], NameHash(key),
                 [&](int32_t p) { return IniNamesEqual(key, EntryAt(found, p)->name); });
  else
    k = ListLinearFind(found->keys, key, -1, CompareEntry);
  if (k == 0) return 0;
  const IniEntry *entry = EntryAt(found, k);
  size_t length = strlen(entry->value);
  uint64_t need = uint64_t(length > 255 ? length : 255) + 1;
  if (need > UINT32_MAX) return kIniNoMemory;
  uint64_t size = MemBlockSize(store->result);
  if (size < need || size > need + 1024) {
    if (!MemBlockResize(store->result, uint32_t(need < 256 ? 256 : need))) return kIniNoMemory;
  }
  memcpy(store->result->data, entry->value, length + 1);
  *value = reinterpret_cast<const char *>(store->result->data);
  return 1;
}

}  // namespace kxvisa::config
