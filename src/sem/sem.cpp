// Placeholder until the semaphore tables exist: no semaphore can be
// allocated, and a null handle is refused as the real operations refuse it.
#include "kxvisa/sem.h"

extern "C" {
KXVISA_EXPORT ViStatus visaSemAlloc(ViConstString name, ViUInt16, ViUInt16, kxvisaSemHandle *semaphore) {
  if (!name || !semaphore) return VI_ERROR_USER_BUF;
  return VI_ERROR_ALLOC;
}
KXVISA_EXPORT ViStatus visaSemAcquire(kxvisaSemHandle, ViUInt32, ViBoolean *) { return VI_ERROR_INV_OBJECT; }
KXVISA_EXPORT ViStatus visaSemRelease(kxvisaSemHandle, ViBoolean *) { return VI_ERROR_INV_OBJECT; }
KXVISA_EXPORT ViStatus visaSemFree(kxvisaSemHandle) { return VI_ERROR_INV_OBJECT; }
KXVISA_EXPORT ViBoolean kxvisaSemCloseMutex(kxvisaSemHandle) { return VI_FALSE; }
}
