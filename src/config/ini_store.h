// SPDX-License-Identifier: MIT
// The INI store: a configuration file read into sections and keys, and the
// lookup of one key in one section. The store never writes the file.
//
// Calling order: create, set options, load once, any number of lookups,
// destroy. A store whose load failed holds what was parsed before the
// failure; its owner destroys it without querying it. Not safe for
// concurrent use: the configuration cache creates, loads, queries and
// destroys it only under the INI service semaphore.
//
// Result codes (they never leave the configuration subsystem):
#ifndef KXVISA_SRC_CONFIG_INI_STORE_H
#define KXVISA_SRC_CONFIG_INI_STORE_H

#include <cstdint>
#include <cstdio>

#include "config/containers.h"

namespace kxvisa::config {

constexpr int kIniLoaded = 0;
constexpr int kIniBadEncoding = -3;     // UTF-16 or UTF-32 byte-order mark
constexpr int kIniNoMemory = -12;
constexpr int kIniCannotOpen = -5001;
constexpr int kIniReadError = -5002;    // the stream reported an error (also: more than the size limit)
constexpr int kIniNotRegular = -5003;   // a directory, FIFO, device or socket: never read
constexpr int kIniTooLarge = -5004;     // larger than os::kMaxReadFileBytes: never read
constexpr int kIniUnreadable = -5005;   // exists, but this process may not read it
// Any other negative load result is that of the failed seek past a mark.

// Quote flags: which surrounding pair of quotes a value loses.
constexpr int32_t kIniDoubleQuotes = 1;
constexpr int32_t kIniSingleQuotes = 2;

struct IniEntry {
  char *name;   // owned; never empty, no surrounding white space
  char *value;  // owned; quotes removed, continuation lines joined
};

struct IniSection {
  char *name;      // owned; never empty, no surrounding white space
  ElemList *keys;  // IniEntry *, in file order
};

struct IniIndex;

struct IniFile {
  ElemList *sections;   // IniSection *, in file order; duplicates kept
  MemBlock *result;     // text of the value handed out by the last lookup
  int32_t acceptEmpty;  // 0 at creation
  int32_t quoteFlags;   // kIniDoubleQuotes at creation
  IniIndex *index;      // lookup index, made by the first lookup; may be null
};

// An empty store, or null when memory is short.
IniFile *IniCreate();
// Always 1.
int IniSetOptions(IniFile *store, int32_t acceptEmpty, int32_t quoteFlags);
// Loads the file at path (the library's own text; see os::OpenForRead).
// kIniCannotOpen: the file does not exist or cannot be opened.
int IniLoad(IniFile *store, const char *path);
// Loads from an open stream positioned at its start; the caller closes it.
int IniLoadStream(IniFile *store, FILE *stream);
// 1: found, *value points into the store's result block, valid until the
// next lookup or the store's destruction. The first lookup after the load
// indexes the names (see ini_store.cpp), so that a lookup costs the same
// in a file of any size; without the index (no memory, or a character
// classification it cannot rely on) the lookup scans, with the same result. 0: not found, *value null.
// kIniNoMemory: the result block could not be sized, *value null.
int IniGetString(IniFile *store, const char *section, const char *key, const char **value);
void IniDestroy(IniFile *store);  // null is ignored

// Names compare after their leading white space, by toupper of each byte;
// when one ends, the other may go on with white space only.
bool IniNamesEqual(const char *a, const char *b);

}  // namespace kxvisa::config

#endif  // KXVISA_SRC_CONFIG_INI_STORE_H
