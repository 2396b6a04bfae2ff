// SPDX-License-Identifier: MIT
// The exported configuration queries and the per-process cache behind them.
//
// Divisions:
//   state        the cache and the INI service semaphore
//   lock         IniLock, the one place that acquires and releases it
//   change test  last-write time against a remembered time
//   text query   visaGetIniString and its bounded form
//   numbers      the Long/Short and index forms
//   other        suspension and timestamps
//
// Lock rules: the INI service semaphore guards the cached name, time and
// store and every change of the suspension count; the count is read without
// it only by the change test's first step. The semaphore cannot exist while
// the library attaches (the process semaphore table comes later): the
// queries then run without it, which is safe because only the loading
// thread is inside the library. Once a semaphore exists, a failed
// acquisition (time-out 0 while unloading) never touches the cache: text
// queries deliver the default and report VI_ERROR_TMO; suspension calls
// change nothing and report VI_ERROR_TMO; the change test and the timestamp
// go on with the file itself, which needs no cache.
//
// A query holds the semaphore once and runs the change test's core inside
// that hold, instead of acquiring the recursive semaphore a second time.
#include <atomic>
#include <mutex>
#include <new>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/cache.h"
#include "config/ini_store.h"
#include "kxvisa/config.h"
#include "kxvisa/sem.h"
#include "section/state.h"
#include "platform/os.h"

namespace kxvisa::config {
namespace {

// ---- state -------------------------------------------------------------

constexpr size_t kMaxFileName = 259;  // characters, without the terminator
constexpr size_t kNumberText = 80;    // default and value text of the number queries
constexpr size_t kIndexKey = 128;     // composed key of the index queries
constexpr char kSemName[] = "KX-VISA INI service mutex";

constexpr SemOps kDefaultOps = {visaSemAlloc, visaSemAcquire, visaSemRelease};
SemOps g_ops = kDefaultOps;

std::atomic<kxvisaSemHandle> g_sem{nullptr};

// Guarded by the INI service semaphore. The cached name is not empty
// exactly when a store is cached; the time may belong to a file whose load
// failed (it is taken before loading).
char g_cachedName[kMaxFileName + 1];
kxvisaFileTime g_cachedTime;
IniFile *g_store;

// Suspension of the change test; changed only under the semaphore.
std::atomic<int32_t> g_suspension{0};
std::atomic<uint32_t> g_loads{0};

// ---- lock --------------------------------------------------------------

// One hold of the INI service semaphore, allocated on first use. Every hold
// carries its acquired flag, so that a failed acquisition never releases an
// acquisition of another thread.
// Guards the cache while no INI service semaphore can be had: during attach
// (only the loading thread runs then) and when the process semaphore table
// is full afterwards, where concurrent queries would otherwise share the
// cache unguarded. Never destroyed: detach may query after static
// destructors have run.
std::recursive_mutex &FallbackLock() {
  // Built in static storage and never destroyed (nor allocated, which a
  // leak checker would report once the library is unloaded).
  alignas(std::recursive_mutex) static unsigned char storage[sizeof(std::recursive_mutex)];
  static std::recursive_mutex *lock = new (storage) std::recursive_mutex;
  return *lock;
}

class IniLock {
 public:
  IniLock() {
    handle_ = g_sem.load(std::memory_order_acquire);
    if (!handle_) {
      kxvisaSemHandle fresh = nullptr;
      if (g_ops.alloc(kSemName, 0, 1, &fresh) == VI_SUCCESS && fresh) {
        // Every allocation of the name in a process yields the same handle.
        kxvisaSemHandle expected = nullptr;
        handle_ = g_sem.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel) ? fresh : expected;
      }
    }
    if (!handle_) fallback_ = std::unique_lock<std::recursive_mutex>(FallbackLock());
    acquireStatus_ = g_ops.acquire(handle_, lib::SemTimeout(), &acquired_);
  }
  IniLock(const IniLock &) = delete;
  IniLock &operator=(const IniLock &) = delete;
  ~IniLock() {
    if (acquired_) g_ops.release(handle_, &acquired_);
  }

  // Whether the cache may be used: the semaphore is held, or none exists.
  bool MayUse() const { return acquired_ || !handle_; }
  ViStatus AcquireStatus() const { return acquireStatus_; }
  // Releases the hold; without a semaphore this is the release status of
  // a null handle (VI_ERROR_INV_OBJECT).
  ViStatus Release() {
    ViStatus status = g_ops.release(handle_, &acquired_);
    acquired_ = VI_FALSE;
    return status;
  }

 private:
  kxvisaSemHandle handle_ = nullptr;
  ViBoolean acquired_ = VI_FALSE;
  ViStatus acquireStatus_ = VI_SUCCESS;
  std::unique_lock<std::recursive_mutex> fallback_;  // held while there is no semaphore
};

// ---- change test -------------------------------------------------------

bool SameTime(const kxvisaFileTime &a, const kxvisaFileTime &b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// The file's last-write time, or all zero when it cannot be found.
kxvisaFileTime CurrentTime(const char *file) {
  kxvisaFileTime t{0, 0};
  unsigned char bytes[8];
  if (strlen(file) > kMaxFileName || !os::LastWriteTime(file, bytes)) return t;
  for (int i = 0; i < 4; ++i) {
    t.dwLowDateTime |= uint32_t(bytes[i]) << (8 * i);
    t.dwHighDateTime |= uint32_t(bytes[4 + i]) << (8 * i);
  }
  return t;
}

// Core of the change test, for callers that hold the semaphore (or run
// without one).
ViBoolean FileChanged(const char *file, bool storeTime, kxvisaFileTime *time) {
  kxvisaFileTime now = CurrentTime(file);
  bool found = now.dwLowDateTime != 0 || now.dwHighDateTime != 0;
  if (found && SameTime(now, *time)) return VI_FALSE;
  if (storeTime) *time = now;
  return VI_TRUE;
}

// ---- text query --------------------------------------------------------

void Deliver(const char *text, char *out, size_t outSize) {
  size_t length = strlen(text);
  if (length >= outSize) length = outSize - 1;
  memmove(out, text, length);
  out[length] = 0;
}

void DropStore() {
  IniDestroy(g_store);
  g_store = nullptr;
  g_cachedName[0] = 0;
}

// Whether a load result means that the file exists but was refused or could
// not be read: the query then says so (VI_ERROR_FILE_ACCESS) besides
// delivering the default. A missing file, or one in another encoding, is
// no failure of the query.
bool Refused(int loadResult) {
  return loadResult == kIniNotRegular || loadResult == kIniTooLarge || loadResult == kIniUnreadable ||
         loadResult == kIniReadError;
}

// Loads file into a fresh store, which becomes the cache on success.
// Returns the load's result.
int LoadStore(const char *file) {
  g_loads.fetch_add(1, std::memory_order_relaxed);
  IniFile *store = IniCreate();
  if (!store) return kIniNoMemory;
  IniSetOptions(store, 0, kIniDoubleQuotes | kIniSingleQuotes);
  int rc = IniLoad(store, file);
  if (rc != kIniLoaded) {
    IniDestroy(store);
    return rc;
  }
  g_store = store;
  memcpy(g_cachedName, file, strlen(file) + 1);
  return rc;
}

ViStatus Query(const char *file, const char *section, const char *key, const char *defaultText, char *out,
               size_t outSize) {
  if (!file || !section || !key) return VI_ERROR_USER_BUF;
  const bool releaseForm = !*file && !*section && !*key;
  if (!releaseForm && (!defaultText || !out || outSize == 0)) return VI_ERROR_USER_BUF;

  IniLock lock;
  if (!lock.MayUse()) {
    if (!releaseForm) Deliver(defaultText, out, outSize);
    return lock.AcquireStatus();
  }
  if (releaseForm) {
    DropStore();
    g_cachedTime = kxvisaFileTime{0, 0};
    return lock.Release();
  }
  if (strlen(file) > kMaxFileName) {
    // Cannot be named by the platform, nor cached: leave the cache alone.
    Deliver(defaultText, out, outSize);
    return lock.Release();
  }

  if (strcmp(file, g_cachedName) != 0) {
    DropStore();
    FileChanged(file, true, &g_cachedTime);
  } else if (g_suspension.load(std::memory_order_relaxed) == 0 && FileChanged(file, true, &g_cachedTime)) {
    DropStore();
  }
  int loadResult = g_store ? kIniLoaded : LoadStore(file);

  const char *text = nullptr;
  if (g_store && IniGetString(g_store, section, key, &text) == 1)
    Deliver(text, out, outSize);
  else
    Deliver(defaultText, out, outSize);
  ViStatus status = lock.Release();
  return Refused(loadResult) ? VI_ERROR_FILE_ACCESS : status;
}

// ---- numbers -----------------------------------------------------------

// The leading decimal number as the C runtime's atol reads it with a 32-bit
// long: white space, optional sign, digits; clamped to the 32-bit range.
ViInt32 ToInt32(const char *text) {
  long long v = strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return ViInt32(v);
}

// What "%ld" writes for v (a sign, then the digits without leading zeros),
// without the formatter's cost on every cached query.
void DecimalText(int64_t v, char (&out)[kNumberText]) {
  char digits[24];
  int n = 0;
  uint64_t u = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  do digits[n++] = char('0' + u % 10);
  while ((u /= 10) != 0);
  size_t at = 0;
  if (v < 0) out[at++] = '-';
  while (n > 0) out[at++] = digits[--n];
  out[at] = 0;
}

ViInt32 QueryLong(const char *file, const char *section, const char *key, ViInt32 defaultValue) {
  char defaultText[kNumberText], text[kNumberText];
  DecimalText(defaultValue, defaultText);
  // What a refused query or the release form leaves in the value text.
  memcpy(text, defaultText, sizeof text);
  GetIniText(file, section, key, defaultText, text, sizeof text);
  return ToInt32(text);
}

ViUInt16 QueryShort(const char *file, const char *section, const char *key, ViUInt16 defaultValue) {
  char defaultText[kNumberText], text[kNumberText];
  DecimalText(int16_t(defaultValue), defaultText);  // "%hd" of its 16 bits
  memcpy(text, defaultText, sizeof text);
  GetIniText(file, section, key, defaultText, text, sizeof text);
  return ViUInt16(uint32_t(ToInt32(text)));
}

// "%s%d" of base and index into key[kIndexKey]; false when it does not fit.
bool IndexKey(const char *base, ViUInt16 index, char (&key)[kIndexKey]) {
  if (!base) return false;
  int n = snprintf(key, sizeof key, "%s%d", base, int(index));
  return n >= 0 && size_t(n) < sizeof key;
}

}  // namespace

ViStatus GetIniText(const char *file, const char *section, const char *key, const char *defaultText, char *out,
                    size_t outSize) {
  return Query(file, section, key, defaultText, out, outSize);
}

uint32_t CacheLoadCount() { return g_loads.load(std::memory_order_relaxed); }

kxvisaSemHandle IniSemaphore() { return g_sem.load(std::memory_order_acquire); }

void ForgetSemaphore() { g_sem.store(nullptr, std::memory_order_release); }

void SetSemOpsForTesting(const SemOps *ops) {
  g_ops = ops ? *ops : kDefaultOps;
  g_sem.store(nullptr, std::memory_order_release);
}

}  // namespace kxvisa::config

using namespace kxvisa::config;

extern "C" {

KXVISA_EXPORT ViStatus visaGetIniString(ViConstString file, ViConstString section, ViConstString key,
                                        ViConstString defaultText, ViChar *value) {
  return Query(file, section, key, defaultText, value, SIZE_MAX);
}

KXVISA_EXPORT ViInt32 visaGetIniLong(ViConstString file, ViConstString section, ViConstString key,
                                     ViInt32 defaultValue, ViInt32 *value) {
  ViInt32 result = QueryLong(file, section, key, defaultValue);
  if (value) *value = result;
  return result;
}

KXVISA_EXPORT void visaGetIniShort(ViConstString file, ViConstString section, ViConstString key,
                                   ViUInt16 defaultValue, ViUInt16 *value) {
  ViUInt16 result = QueryShort(file, section, key, defaultValue);
  if (value) *value = result;
}

KXVISA_EXPORT ViInt32 visaGetIniIndexLong(ViConstString file, ViConstString section, ViConstString keyBase,
                                          ViUInt16 index, ViInt32 defaultValue, ViInt32 *value) {
  char key[kIndexKey];
  ViInt32 result = IndexKey(keyBase, index, key) ? QueryLong(file, section, key, defaultValue) : defaultValue;
  if (value) *value = result;
  return result;
}

KXVISA_EXPORT void visaGetIniIndexShort(ViConstString file, ViConstString section, ViConstString keyBase,
                                        ViUInt16 index, ViUInt16 defaultValue, ViUInt16 *value) {
  char key[kIndexKey];
  ViUInt16 result = IndexKey(keyBase, index, key) ? QueryShort(file, section, key, defaultValue) : defaultValue;
  if (value) *value = result;
}

KXVISA_EXPORT ViStatus visaGetIniIndexString(ViConstString file, ViConstString section, ViConstString keyBase,
                                             ViUInt16 index, ViConstString defaultText, ViChar *value) {
  if (!keyBase) return VI_ERROR_USER_BUF;
  char key[kIndexKey];
  if (!IndexKey(keyBase, index, key)) {
    if (!defaultText || !value) return VI_ERROR_USER_BUF;
    memmove(value, defaultText, strlen(defaultText) + 1);
    return VI_ERROR_INV_PARAMETER;
  }
  return Query(file, section, key, defaultText, value, SIZE_MAX);
}

KXVISA_EXPORT ViStatus kxvisaConfigFileCheckUpdates(ViBoolean check) {
  IniLock lock;
  if (!lock.MayUse()) return lock.AcquireStatus();
  if (check == VI_TRUE)
    g_suspension.fetch_sub(1, std::memory_order_relaxed);
  else
    g_suspension.fetch_add(1, std::memory_order_relaxed);
  return lock.Release();
}

KXVISA_EXPORT ViBoolean kxvisaConfigFileUpdated(ViConstString file, ViBoolean storeTime, ViBoolean honourSuspension,
                                                kxvisaFileTime *time) {
  if (honourSuspension && g_suspension.load(std::memory_order_relaxed) != 0) return VI_FALSE;
  if (!file || !time) return VI_TRUE;
  // The test reads only the file and the caller's time, so it goes on even
  // when the semaphore could not be acquired.
  IniLock lock;
  ViBoolean changed = FileChanged(file, storeTime != 0, time);
  lock.Release();
  return changed;
}

KXVISA_EXPORT ViStatus visaGetIniTimestamp(ViConstString file, kxvisaFileTime *time) {
  if (!file || !time) return VI_ERROR_USER_BUF;
  {
    IniLock lock;
    if (lock.MayUse() && g_suspension.load(std::memory_order_relaxed) != 0 && g_cachedName[0] &&
        strcmp(file, g_cachedName) == 0) {
      *time = g_cachedTime;
      lock.Release();
      return VI_SUCCESS;
    }
    lock.Release();
  }
  kxvisaFileTime now{0, 0};
  FileChanged(file, true, &now);
  *time = now;
  return (now.dwLowDateTime == 0 && now.dwHighDateTime == 0) ? VI_ERROR_FILE_ACCESS : VI_SUCCESS;
}

}  // extern "C"
