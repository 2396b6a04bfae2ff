// SPDX-License-Identifier: MIT
// The operation registry of a process.
//
//   1. The operation rows: KXVISA_OPERATION_TABLE as data, checked when
//      compiled (slots in range and unique, codes unique, names fit), and
//      the look-ups by code and by registered name; then the process state.
//   2. Operation names by code (kxvisaLookupOperName).
//   3. Vector tables: registration by name, slots by operation name,
//      enumeration and freeing.
//   4. Session and find information.
//   5. The unload callback and the unloading mode.
//
// The list of vector tables is private to the process and has no lock: the
// callers serialise registration, enumeration and freeing (see registry.h).
#include <atomic>
#include <cstring>

#include "kxvisa/platform.h"
#include "kxvisa/registry.h"
#include "section/state.h"

namespace kxvisa::registry {
namespace {

// ---- 1. The operation rows -------------------------------------------------

struct OperRow {
  uint16_t code;     // 0: the row has no operation code
  const char *name;  // "viName"; the registered name is name + 2
  uint8_t slot;      // 0: the name fills no slot
};

#define KXVISA_ROW_(code, name, slot) {code, "vi" #name, slot},
#define KXVISA_CODE_ROW_(code, name) {code, "vi" #name, 0},
#define KXVISA_SLOT_ROW_(name, slot) {0, "vi" #name, slot},
constexpr OperRow kRows[] = {KXVISA_OPERATION_TABLE(KXVISA_ROW_, KXVISA_CODE_ROW_, KXVISA_SLOT_ROW_)};
#undef KXVISA_ROW_
#undef KXVISA_CODE_ROW_
#undef KXVISA_SLOT_ROW_

// Room that kxvisaLookupOperName's caller provides.
constexpr size_t kNameBufferSize = 21;
constexpr char kUnknownName[] = "<unknown operation>";

constexpr size_t Length(const char *s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

constexpr bool RowsAreSound() {
  bool slotSeen[KXVISA_LAST_SLOT + 1] = {};
  for (size_t i = 0; i < sizeof kRows / sizeof kRows[0]; ++i) {
    const OperRow &r = kRows[i];
    if (r.code == 0 && r.slot == 0) return false;
    if (r.code != 0 && (r.code & 0xFF) == 0) return false;  // indices count from 1
    if (Length(r.name) + 1 > kNameBufferSize || Length(r.name) + 1 < 4) return false;
    if (r.slot != 0) {
      if (r.slot < KXVISA_FIRST_SLOT || r.slot > KXVISA_LAST_SLOT || slotSeen[r.slot]) return false;
      slotSeen[r.slot] = true;
    }
    for (size_t j = 0; j < i; ++j)
      if (r.code != 0 && kRows[j].code == r.code) return false;
  }
  return true;
}
static_assert(RowsAreSound(), "operation rows: a row with neither code nor slot, an index 0, a slot out of range "
                              "or twice, a code twice, or a name too long or too short");
static_assert(sizeof kUnknownName <= kNameBufferSize, "unknown-operation text fits the caller's buffer");

// Names by code, indexed when compiled: a code's group (high byte) selects
// a run of entries, its index in the group (low byte, from 1) the entry in
// the run. An entry of size 0 is a hole: no operation has that code. The
// look-up is two loads and a bounded copy, with no search.
struct NameEntry {
  char text[kNameBufferSize];
  uint8_t size;  // with the terminator; 0 for a hole
};

constexpr size_t IndexedEntryCount() {
  size_t highest[256] = {};
  for (const OperRow &r : kRows)
    if (r.code != 0 && (r.code & 0xFF) > highest[r.code >> 8]) highest[r.code >> 8] = r.code & 0xFF;
  size_t total = 0;
  for (size_t h : highest) total += h;
  return total;
}

struct NameIndex {
  uint16_t first[256] = {};  // the group's first entry
  uint8_t count[256] = {};   // entries of the group: its highest index
  NameEntry entries[IndexedEntryCount()] = {};
};

constexpr NameIndex BuildNameIndex() {
  NameIndex index;
  for (const OperRow &r : kRows)
    if (r.code != 0 && (r.code & 0xFF) > index.count[r.code >> 8]) index.count[r.code >> 8] = r.code & 0xFF;
  uint16_t next = 0;
  for (size_t g = 0; g < 256; ++g) {
    index.first[g] = next;
    next += index.count[g];
  }
  for (const OperRow &r : kRows) {
    if (r.code == 0 || (r.code & 0xFF) == 0) continue;
    NameEntry &e = index.entries[index.first[r.code >> 8] + (r.code & 0xFF) - 1];
    size_t n = Length(r.name);
    for (size_t i = 0; i <= n; ++i) e.text[i] = r.name[i];
    e.size = uint8_t(n + 1);
  }
  return index;
}

constexpr NameIndex kNameIndex = BuildNameIndex();

// The entry of code, or null when no operation has it.
const NameEntry *NameOf(uint16_t code) {
  unsigned group = code >> 8, item = code & 0xFF;
  if (item == 0 || item > kNameIndex.count[group]) return nullptr;
  const NameEntry &e = kNameIndex.entries[kNameIndex.first[group] + item - 1];
  return e.size ? &e : nullptr;
}

// Copies the entry's size bytes with two overlapping fixed-size copies,
// which compile to a few moves, instead of a call for a variable length.
inline void CopyName(char *out, const NameEntry &e) {
  size_t n = e.size;
  if (n >= 16) {
    std::memcpy(out, e.text, 16);
    std::memcpy(out + n - 16, e.text + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(out, e.text, 8);
    std::memcpy(out + n - 8, e.text + n - 8, 8);
  } else {
    std::memcpy(out, e.text, 4);
    std::memcpy(out + n - 4, e.text + n - 4, 4);
  }
}

// The slot that "vi" + registered fills, or 0.
unsigned SlotOf(const char *registered) {
  for (const OperRow &r : kRows)
    if (r.slot != 0 && std::strcmp(r.name + 2, registered) == 0) return r.slot;
  return 0;
}

// ---- Process state ---------------------------------------------------------

constexpr ViUInt32 kMinVersionExclusive = 0x00200000u;
constexpr size_t kMaxTableName = KXVISA_VECTOR_TABLE_NAME_SIZE - 1;

// The newest registered table; guarded by the callers (see the file head).
kxvisaVectorTable *g_head = nullptr;

// The unload callback: a single word, written without a lock and read at
// the next query.
std::atomic<kxvisaUnloadCallback> g_unloadCallback{nullptr};

}  // namespace
}  // namespace kxvisa::registry

using namespace kxvisa::registry;

extern "C" {

// ---- 2. Operation names by code --------------------------------------------

KXVISA_EXPORT ViStatus kxvisaLookupOperName(kxvisaOperId identifier, ViChar *name) {
  if (!name) return VI_ERROR_USER_BUF;
  const NameEntry *e = NameOf(KXVISA_OPER_CODE(identifier));
  if (!e) {
    std::memcpy(name, kUnknownName, sizeof kUnknownName);
    return VI_WARN_UNKNOWN_STATUS;
  }
  CopyName(name, *e);
  return VI_SUCCESS;
}

// ---- 3. Vector tables ------------------------------------------------------

KXVISA_EXPORT ViStatus visaRegisterTable(ViConstString name, ViUInt32 version, ViUInt32 /*reserved*/,
                                         kxvisaVectorTable **table) {
  if (!name || !table) return VI_ERROR_USER_BUF;
  if (version <= kMinVersionExclusive) return VI_ERROR_INV_PARAMETER;
  size_t length = strnlen(name, kMaxTableName + 1);
  if (length > kMaxTableName) return VI_ERROR_INV_PARAMETER;

  // A name registered again yields the existing table, whatever the version.
  for (kxvisaVectorTable *t = g_head; t; t = t->next) {
    if (std::strcmp(t->name, name) == 0) {
      *table = t;
      return VI_SUCCESS;
    }
  }
  auto *t = static_cast<kxvisaVectorTable *>(visaCalloc(1, sizeof(kxvisaVectorTable)));
  if (!t) return VI_ERROR_ALLOC;
  std::memcpy(t->name, name, length + 1);
  t->next = g_head;
  if (g_head) g_head->previous = t;
  g_head = t;
  *table = t;
  return VI_SUCCESS;
}

KXVISA_EXPORT ViStatus visaRegisterOper(kxvisaVectorTable *table, ViConstString operationName,
                                        kxvisaOperProc function) {
  if (!table || !operationName || !function) return VI_ERROR_INV_PARAMETER;
  if (operationName[0] != 'v' || operationName[1] != 'i') return VI_ERROR_NSUP_OPER;
  unsigned slot = SlotOf(operationName + 2);
  if (slot == 0) return VI_ERROR_NSUP_OPER;
  kxvisaOperProc &held = KXVISA_VT_SLOT(table, slot);
  if (held == nullptr) {
    held = function;
    return VI_SUCCESS;
  }
  // Slots are never replaced: a passport cannot take over another's entry.
  return held == function ? VI_SUCCESS : VI_ERROR_ALLOC;
}

KXVISA_EXPORT ViStatus kxvisaEnumVectorTables(kxvisaEnumVectorTablesCallback callback, ViAddr userValue) {
  if (!callback) return VI_ERROR_INV_HNDLR_REF;
  if (!g_head) return VI_WARN_NULL_OBJECT;
  ViStatus status = VI_SUCCESS;
  for (kxvisaVectorTable *t = g_head; t; t = t->next) {
    status = callback(t, userValue);
    if (status < 0 || status == VI_SUCCESS_NCHAIN) break;
  }
  return status;
}

KXVISA_EXPORT ViStatus kxvisaFreeVectorTables(void) {
  if (!g_head) return VI_WARN_NULL_OBJECT;
  kxvisaVectorTable *t = g_head;
  g_head = nullptr;
  while (t) {
    kxvisaVectorTable *next = t->next;
    visaFree(t);
    t = next;
  }
  return VI_SUCCESS;
}

// ---- 4. Session and find information ---------------------------------------

KXVISA_EXPORT ViStatus visaSetSessionInfo(kxvisaSessionIO *session, kxvisaVectorTable *vectorTable,
                                          ViUInt32 /*reserved*/, ViUInt32 rsrcIdC, ViUInt32 rsrcIdD) {
  if (!session || !vectorTable) return VI_ERROR_INV_OBJECT;
  session->vectorTable = vectorTable;
  session->rsrcIdC = rsrcIdC;
  session->rsrcIdD = rsrcIdD;
  return VI_SUCCESS;
}

KXVISA_EXPORT void visaSetFindInfo(ViAddr /*findList*/, ...) {}

// ---- 5. Unloading ----------------------------------------------------------

KXVISA_EXPORT void kxvisaSetUnloadCallback(kxvisaUnloadCallback callback) {
  kxvisa::lib::SetUnloading(false);
  g_unloadCallback.store(callback, std::memory_order_release);
}

KXVISA_EXPORT ViUInt32 visaLibIsUnloading(ViAddr argument) {
  if (kxvisaUnloadCallback callback = g_unloadCallback.load(std::memory_order_acquire)) {
    if (ViUInt32 answer = callback(argument)) return answer;
  }
  kxvisa::lib::SetUnloading(true);
  return 1;
}

}  // extern "C"
