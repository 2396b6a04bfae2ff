// SPDX-License-Identifier: MIT
// The exported primitives: time, identity, liveness, dynamic libraries, the
// shared heap and the case-insensitive string tests.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

#include "kxvisa/platform.h"
#include "platform/os.h"
#include "platform/syscalls.h"

using namespace kxvisa;

namespace {

// Case folding of the string tests: the C runtime's toupper of the byte
// taken as a signed 8-bit value, so that only a-z fold.
inline int Fold(char c) {
  int v = (signed char)c;
  return (v >= 'a' && v <= 'z') ? v - 'a' + 'A' : v;
}

// Longest library name, in characters with its terminator.
constexpr size_t kMaxLibraryName = 260;

}  // namespace

extern "C" {

KXVISA_EXPORT ViUInt32 visaGetTickCount(void) { return os::TickCount(); }

KXVISA_EXPORT void visaSleep(ViUInt32 ms) { os::Sleep(ms); }

KXVISA_EXPORT ViUInt32 visaProcGetID(void) { return os::ProcessId(); }

KXVISA_EXPORT ViUInt32 visaThreadGetID(void) { return os::ThreadId(); }

KXVISA_EXPORT ViBoolean visaProcIsSame(ViUInt32 a, ViUInt32 b) { return a == b ? VI_TRUE : VI_FALSE; }

KXVISA_EXPORT ViStatus visaProcIsAlive(ViUInt32 processId, ViBoolean *isAlive) {
  if (!isAlive) return VI_ERROR_USER_BUF;
  switch (os::ProcessLiveness(processId)) {
    case os::Liveness::kAlive:
      *isAlive = VI_TRUE;
      return VI_SUCCESS;
    case os::Liveness::kGone:
      *isAlive = VI_FALSE;
      return VI_SUCCESS;
    case os::Liveness::kDenied:
      return VI_ERROR_NPERMISSION;
    case os::Liveness::kError:
      break;
  }
  return VI_ERROR_SYSTEM_ERROR;
}

KXVISA_EXPORT ViStatus visaLibLoad(ViConstString name, kxvisaLibHandle *lib) {
  if (!lib) return VI_ERROR_USER_BUF;
  *lib = nullptr;
  if (!name || strnlen(name, kMaxLibraryName) >= kMaxLibraryName) return VI_ERROR_LIBRARY_NFOUND;
  std::string native = os::NativePath(name);
  void *h = os::g_syscalls.dlopen(native.c_str(), RTLD_NOW);
  if (!h) return VI_ERROR_LIBRARY_NFOUND;
  *lib = h;
  return VI_SUCCESS;
}

KXVISA_EXPORT ViStatus visaLibSymbol(kxvisaLibHandle lib, ViConstString name, void **addr) {
  if (!addr) return VI_ERROR_USER_BUF;
  *addr = nullptr;
  if (!lib || !name) return VI_ERROR_LIBRARY_NFOUND;
  void *p = dlsym(lib, name);
  if (!p) return VI_ERROR_LIBRARY_NFOUND;
  *addr = p;
  return VI_SUCCESS;
}

KXVISA_EXPORT ViStatus visaLibFree(kxvisaLibHandle lib) {
  if (!lib || dlclose(lib) != 0) return VI_ERROR_CLOSING_FAILED;
  return VI_SUCCESS;
}

KXVISA_EXPORT void *visaCalloc(ViUInt32 count, ViUInt32 size) { return os::g_syscalls.calloc(count, size); }

KXVISA_EXPORT void *visaCallocDbg(ViUInt32 count, ViUInt32 size, ...) { return os::g_syscalls.calloc(count, size); }

KXVISA_EXPORT void *visaRealloc(void *block, ViUInt32 size) {
  if (!block) return os::g_syscalls.calloc(1, size);
  // realloc(p, 0) may free p and return null, which a caller would read as
  // a failure that left p valid: keep a block of one byte instead.
  return os::g_syscalls.realloc(block, size ? size : 1);
}

KXVISA_EXPORT void *visaReallocDbg(void *block, ViUInt32 size, ...) { return visaRealloc(block, size); }

KXVISA_EXPORT void visaFree(void *block) { free(block); }

KXVISA_EXPORT ViBoolean visaStricmp(ViConstString a, ViConstString b) {
  while (*a) {
    if (Fold(*a) != Fold(*b)) break;
    ++a;
    ++b;
  }
  return Fold(*a) == Fold(*b) ? VI_TRUE : VI_FALSE;
}

KXVISA_EXPORT ViBoolean visaStrnicmp(ViConstString a, ViConstString b, ViUInt32 n) {
  ViUInt32 k = n - 1;  // n = 0 wraps: the whole strings are compared
  while (k != 0 && *a) {
    if (Fold(*a) != Fold(*b)) break;
    ++a;
    ++b;
    --k;
  }
  return Fold(*a) == Fold(*b) ? VI_TRUE : VI_FALSE;
}

KXVISA_EXPORT void kxvisaSetSpyModePtr(void *) {}

}  // extern "C"
