// SPDX-License-Identifier: MIT
// Attribute matching of resource searches: the attribute and type tables,
// the process's library callbacks, the gathering of a candidate's values
// and the exports.
//
// Lock: visaMatchAttrExpr holds the ViFindList list lock around the
// callbacks and the evaluation, so that one attribute match runs at a time
// in a process. It is recursive: a callback may take it again on its own
// thread.
#include "match/attr_match.h"

#include <atomic>
#include <cstring>

#include "kxvisa/objects.h"
#include "kxvisa/platform.h"
#include "kxvisa/sem.h"
#include "section/state.h"
#include "match/attr_expr.h"

namespace kxvisa::attr {

namespace {

// ------------------------------------------------------------------ Tables

// The attributes every resource has, resolved without the lookup callback.
struct BuiltinAttr {
  const char *name;
  ViAttr id;
  ViUInt16 type;
};
constexpr BuiltinAttr kBuiltinAttrs[] = {
#define KXVISA_BUILTIN_ROW(name, id, type) {#name, id, type},
    KXVISA_BUILTIN_ATTRIBUTES(KXVISA_BUILTIN_ROW)
#undef KXVISA_BUILTIN_ROW
};

// The value types that can be gathered: the bytes getAttribute stores and
// the flags of the evaluator's entry. Numbers are widened to 32 bits.
struct ValueType {
  ViUInt16 code;
  uint8_t width;  // 0: a string
  uint32_t flags;
};
constexpr ValueType kValueTypes[] = {
    {KXVISA_ATTR_TYPE_INT8, 1, kAttrSigned},   {KXVISA_ATTR_TYPE_UINT8, 1, kAttrUnsigned},
    {KXVISA_ATTR_TYPE_INT16, 2, kAttrSigned},  {KXVISA_ATTR_TYPE_UINT16, 2, kAttrUnsigned},
    {KXVISA_ATTR_TYPE_INT32, 4, kAttrSigned},  {KXVISA_ATTR_TYPE_UINT32, 4, kAttrUnsigned},
    {KXVISA_ATTR_TYPE_STRING, 0, kAttrString},
};

// A string value: at most this many bytes with its terminator, both in the
// callback's buffer and in the entry's copy.
constexpr size_t kStringSize = 256;

const BuiltinAttr *FindBuiltin(const char *name) {
  for (const BuiltinAttr &a : kBuiltinAttrs) {
    if (visaStricmp(name, a.name)) return &a;
  }
  return nullptr;
}

const ValueType *FindType(ViUInt16 code) {
  for (const ValueType &t : kValueTypes) {
    if (t.code == code) return &t;
  }
  return nullptr;
}

uint32_t Widen(const ValueType &type, const unsigned char *bytes) {
  switch (type.width) {
    case 1: {
      uint8_t v;
      std::memcpy(&v, bytes, 1);
      return type.flags == kAttrSigned ? uint32_t(int32_t(int8_t(v))) : v;
    }
    case 2: {
      uint16_t v;
      std::memcpy(&v, bytes, 2);
      return type.flags == kAttrSigned ? uint32_t(int32_t(int16_t(v))) : v;
    }
    default: {
      uint32_t v;
      std::memcpy(&v, bytes, 4);
      return v;
    }
  }
}

// --------------------------------------------------------------- Callbacks

// Stored without a lock: the core library registers its set before any
// search, and a search reads each slot once.
std::atomic<kxvisaOpenCallback> g_open{nullptr};
std::atomic<kxvisaGetAttributeCallback> g_getAttribute{nullptr};
std::atomic<kxvisaReservedCallback> g_third{nullptr};
std::atomic<kxvisaCloseCallback> g_close{nullptr};

// --------------------------------------------------------------- Gathering

inline bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The growing list of one search. Owns the entries and their strings.
class Gathered {
 public:
  ~Gathered() {
    for (uint32_t i = 0; i < count_; ++i) {
      if (entries_[i].flags & kAttrString) visaFree(const_cast<char *>(entries_[i].value.string));
    }
    visaFree(entries_);
  }

  // One more entry, not yet counted, or null when the array cannot grow.
  // The array grows by doubling, so that an expression with many names
  // costs linear time.
  AttrValue *Grow() {
    if (count_ == capacity_) {
      constexpr uint32_t kMaxEntries = UINT32_MAX / sizeof(AttrValue);
      if (capacity_ == kMaxEntries) return nullptr;
      uint32_t capacity = capacity_ < kMaxEntries / 2 ? (capacity_ ? capacity_ * 2 : 4) : kMaxEntries;
      void *grown = visaRealloc(entries_, ViUInt32(capacity * sizeof(AttrValue)));
      if (!grown) return nullptr;
      entries_ = static_cast<AttrValue *>(grown);
      capacity_ = capacity;
    }
    AttrValue *e = &entries_[count_];
    std::memset(e, 0, sizeof *e);
    return e;
  }
  void Count() { ++count_; }
  // Whether an entry of that name (ignoring case) is listed already.
  bool Has(const char *name) const {
    for (uint32_t i = 0; i < count_; ++i)
      if (visaStricmp(entries_[i].name, name)) return true;
    return false;
  }
  AttrValueList List() const { return {int32_t(count_), entries_}; }

 private:
  AttrValue *entries_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
};

// Reads every "VI_ATTR..." name of the attribute part that can be resolved
// and read. False when the entries array could not grow.
bool Gather(const LibraryCallbacks &cb, ViSession handle, const char *expression, kxvisaAttrLookup lookup,
            ViAddr lookupContext, Gathered *out) {
  static constexpr char kPrefix[] = "VI_ATTR";
  const char *p = std::strchr(expression, '{');
  while ((p = std::strstr(p, kPrefix)) != nullptr) {
    char name[kAttrNameSize];
    size_t length = 0;
    while (length < kAttrNameSize - 1 && IsNameByte(p[length])) {
      name[length] = p[length];
      ++length;
    }
    name[length] = '\0';
    p += length;

    ViAttr id;
    ViUInt16 code;
    if (const BuiltinAttr *builtin = FindBuiltin(name)) {
      id = builtin->id;
      code = builtin->type;
    } else {
      ViBoolean known = VI_FALSE;
      code = 0;
      id = 0;
      if (!lookup || lookup(handle, name, &known, &code, &id, lookupContext) < 0 || !known) continue;
    }
    // An unknown type has no known width: getAttribute is not asked.
    const ValueType *type = FindType(code);
    if (!type) continue;
    // Room for a string whatever the type, so that a callback that writes
    // more than the type's width writes into this buffer.
    alignas(8) unsigned char buffer[kStringSize] = {};
    if (cb.getAttribute(handle, id, buffer) < 0) continue;
    // The evaluator reads only the first entry of a name. A repeat is read
    // like every occurrence but not listed again, so that the list, and
    // every name look-up in it, stays as short as the distinct names: an
    // expression repeating one name by the thousand stays linear.
    if (out->Has(name)) continue;

    AttrValue *e = out->Grow();
    if (!e) return false;
    std::memcpy(e->name, name, length + 1);
    e->flags = type->flags;
    if (type->width == 0) {
      char *copy = static_cast<char *>(visaCalloc(1, kStringSize));
      if (!copy) break;  // evaluate what was gathered so far
      // Always terminated, even if the callback filled its whole buffer.
      std::memcpy(copy, buffer, kStringSize - 1);
      e->value.string = copy;
    } else {
      e->value.number = Widen(*type, buffer);
    }
    out->Count();
  }
  return true;
}

}  // namespace

LibraryCallbacks RegisteredCallbacks() {
  return {g_open.load(std::memory_order_acquire), g_getAttribute.load(std::memory_order_acquire),
          g_third.load(std::memory_order_acquire), g_close.load(std::memory_order_acquire)};
}

ViStatus MatchCandidate(const LibraryCallbacks &cb, ViSession session, const char *expression,
                        const char *rsrcName, kxvisaAttrLookup lookup, ViAddr lookupContext) {
  ViStatus status;
  ViSession handle = 0;
  if (cb.open(session, rsrcName, 0, 0, &handle) < 0) {
    status = VI_ERROR_RSRC_NFOUND;
  } else {
    Gathered gathered;
    if (!Gather(cb, handle, expression, lookup, lookupContext, &gathered)) {
      status = VI_ERROR_ALLOC;
    } else if (gathered.List().count == 0) {
      status = VI_ERROR_RSRC_NFOUND;
    } else {
      switch (EvalAttrExpr(expression, gathered.List())) {
        case 1: status = VI_SUCCESS; break;
        case 0: status = VI_ERROR_RSRC_NFOUND; break;
        default: status = VI_ERROR_INV_EXPR; break;
      }
    }
  }
  // Also after a failed open: a handle it stored is closed.
  if (handle != 0) cb.close(handle);
  return status;
}

}  // namespace kxvisa::attr

using namespace kxvisa;

extern "C" {

KXVISA_EXPORT void kxvisaSetLibraryCallbacks(kxvisaOpenCallback open, kxvisaGetAttributeCallback getAttribute,
                                             kxvisaReservedCallback third, kxvisaCloseCallback close) {
  attr::g_open.store(open, std::memory_order_release);
  attr::g_getAttribute.store(getAttribute, std::memory_order_release);
  attr::g_third.store(third, std::memory_order_release);
  attr::g_close.store(close, std::memory_order_release);
}

KXVISA_EXPORT ViStatus visaMatchAttrExpr(ViSession session, ViConstString expression, ViConstString rsrcName,
                                         kxvisaAttrLookup lookup, ViAddr lookupContext) {
  if (!expression) return VI_ERROR_USER_BUF;
  if (!std::strchr(expression, '{')) return VI_SUCCESS;
  // Trailing white space after the brace makes the expression malformed.
  if (expression[std::strlen(expression) - 1] != '}') return VI_ERROR_INV_EXPR;
  if (!rsrcName) return VI_ERROR_USER_BUF;
  attr::LibraryCallbacks callbacks = attr::RegisteredCallbacks();
  if (!callbacks.open || !callbacks.getAttribute || !callbacks.close) return VI_ERROR_INV_SETUP;

  kxvisaSemHandle lock = kxvisaGetObjectListMutex(KXVISA_KIND_FIND_LIST);
  ViBoolean acquired = VI_FALSE;
  if (visaSemAcquire(lock, lib::SemTimeout(), &acquired) < 0 || !acquired) {
    visaSemRelease(lock, &acquired);  // releases nothing unless acquired
    return VI_ERROR_SYSTEM_ERROR;
  }
  ViStatus status = attr::MatchCandidate(callbacks, session, expression, rsrcName, lookup, lookupContext);
  visaSemRelease(lock, &acquired);
  return status;
}

}  // extern "C"
