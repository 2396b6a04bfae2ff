// SPDX-License-Identifier: MIT
// The functions of the VISA C API that the core does not implement yet:
// exported, so that programs written against the whole API link, and
// refusing with VI_ERROR_NSUP_OPER (the register access functions without
// a status write 0 / do nothing).
#include "visa.h"

extern "C" {

// The parameters are unnamed because none is looked at: a closed or made-up session gets the same
// status as an open one, not VI_ERROR_INV_OBJECT. The count behind the last pointer is not written
// either, so a caller must test the status before reading it. The error is returned directly, not
// through Reported, so no exception handler is called for it.
KXVISA_CORE_EXPORT ViStatus viReadToFile(ViSession, ViConstString, ViUInt32, ViPUInt32) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viWriteFromFile(ViSession, ViConstString, ViUInt32, ViPUInt32) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viBufWrite(ViSession, ViConstBuf, ViUInt32, ViPUInt32) { return VI_ERROR_NSUP_OPER; }
// The buffer keeps whatever the caller had in it; no byte count is stored.
KXVISA_CORE_EXPORT ViStatus viBufRead(ViSession, ViPBuf, ViUInt32, ViPUInt32) { return VI_ERROR_NSUP_OPER; }
// No va_start is run, so the format is not parsed and the variable arguments are not read. A wrong
// format therefore goes unnoticed here.
KXVISA_CORE_EXPORT ViStatus viPrintf(ViSession, ViConstString, ...) { return VI_ERROR_NSUP_OPER; }
// The caller's argument list is not advanced, and ending it with va_end stays the caller's task.
KXVISA_CORE_EXPORT ViStatus viVPrintf(ViSession, ViConstString, ViVAList) { return VI_ERROR_NSUP_OPER; }
// Not even a terminating zero is stored, so after this refusal the buffer must not be read as a
// string unless the caller filled it before.
KXVISA_CORE_EXPORT ViStatus viSPrintf(ViSession, ViPBuf, ViConstString, ...) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viVSPrintf(ViSession, ViPBuf, ViConstString, ViVAList) { return VI_ERROR_NSUP_OPER; }
// The variables the arguments point to keep their old values; the status is the only sign that
// nothing was converted.
KXVISA_CORE_EXPORT ViStatus viScanf(ViSession, ViConstString, ...) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viVScanf(ViSession, ViConstString, ViVAList) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viSScanf(ViSession, ViConstBuf, ViConstString, ...) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viVSScanf(ViSession, ViConstBuf, ViConstString, ViVAList) { return VI_ERROR_NSUP_OPER; }
// Both halves are refused together: nothing is written to the instrument, so this call leaves no
// response waiting to be read.
KXVISA_CORE_EXPORT ViStatus viQueryf(ViSession, ViConstString, ViConstString, ...) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viVQueryf(ViSession, ViConstString, ViConstString, ViVAList) { return VI_ERROR_NSUP_OPER; }
// Unlike viPeek8, this function has a status to return, so it leaves the value pointer alone
// instead of storing 0.
KXVISA_CORE_EXPORT ViStatus viIn8(ViSession, ViUInt16, ViBusAddress, ViPUInt8) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viOut8(ViSession, ViUInt16, ViBusAddress, ViUInt8) { return VI_ERROR_NSUP_OPER; }
// C linkage has no overloading, so the form taking a ViBusAddress64 needs an exported name of its
// own beside the ViBusAddress one.
KXVISA_CORE_EXPORT ViStatus viIn8Ex(ViSession, ViUInt16, ViBusAddress64, ViPUInt8) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viOut8Ex(ViSession, ViUInt16, ViBusAddress64, ViUInt8) { return VI_ERROR_NSUP_OPER; }
// The length is not examined, so a move of zero elements is refused as well, and the array is
// neither read nor written.
KXVISA_CORE_EXPORT ViStatus viMoveIn8(ViSession, ViUInt16, ViBusAddress, ViBusSize, ViAUInt8) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viMoveOut8(ViSession, ViUInt16, ViBusAddress, ViBusSize, ViAUInt8) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viMoveIn8Ex(ViSession, ViUInt16, ViBusAddress64, ViBusSize, ViAUInt8) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viMoveOut8Ex(ViSession, ViUInt16, ViBusAddress64, ViBusSize, ViAUInt8) { return VI_ERROR_NSUP_OPER; }
// The same eight functions repeat for 8, 16, 32 and 64 bits: in and out, single and block, each
// with both address types. Only the value type changes, so a change to one width normally belongs
// in the other three.
KXVISA_CORE_EXPORT ViStatus viIn16(ViSession, ViUInt16, ViBusAddress, ViPUInt16) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viOut16(ViSession, ViUInt16, ViBusAddress, ViUInt16) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viIn16Ex(ViSession, ViUInt16, ViBusAddress64, ViPUInt16) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viOut16Ex(ViSession, ViUInt16, ViBusAddress64, ViUInt16) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viMoveIn16(ViSession, ViUInt16, ViBusAddress, ViBusSize, ViAUInt16) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viMoveOut16(ViSession, ViUInt16, ViBusAddress, ViBusSize, ViAUInt16) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viMoveIn16Ex(ViSession, ViUInt16, ViBusAddress64, ViBusSize, ViAUInt16) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viMoveOut16Ex(ViSession, ViUInt16, ViBusAddress64, ViBusSize, ViAUInt16) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viIn32(ViSession, ViUInt16, ViBusAddress, ViPUInt32) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viOut32(ViSession, ViUInt16, ViBusAddress, ViUInt32) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viIn32Ex(ViSession, ViUInt16, ViBusAddress64, ViPUInt32) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viOut32Ex(ViSession, ViUInt16, ViBusAddress64, ViUInt32) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viMoveIn32(ViSession, ViUInt16, ViBusAddress, ViBusSize, ViAUInt32) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viMoveOut32(ViSession, ViUInt16, ViBusAddress, ViBusSize, ViAUInt32) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viMoveIn32Ex(ViSession, ViUInt16, ViBusAddress64, ViBusSize, ViAUInt32) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viMoveOut32Ex(ViSession, ViUInt16, ViBusAddress64, ViBusSize, ViAUInt32) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viIn64(ViSession, ViUInt16, ViBusAddress, ViPUInt64) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viOut64(ViSession, ViUInt16, ViBusAddress, ViUInt64) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viIn64Ex(ViSession, ViUInt16, ViBusAddress64, ViPUInt64) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viOut64Ex(ViSession, ViUInt16, ViBusAddress64, ViUInt64) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viMoveIn64(ViSession, ViUInt16, ViBusAddress, ViBusSize, ViAUInt64) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viMoveOut64(ViSession, ViUInt16, ViBusAddress, ViBusSize, ViAUInt64) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viMoveIn64Ex(ViSession, ViUInt16, ViBusAddress64, ViBusSize, ViAUInt64) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viMoveOut64Ex(ViSession, ViUInt16, ViBusAddress64, ViBusSize, ViAUInt64) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viMove(ViSession, ViUInt16, ViBusAddress, ViUInt16, ViUInt16, ViBusAddress, ViUInt16, ViBusSize) { return VI_ERROR_NSUP_OPER; }
// The refusal comes at once, as the return value. No job identifier is stored and no completion
// event is queued, so a caller must not wait for one after this error.
KXVISA_CORE_EXPORT ViStatus viMoveAsync(ViSession, ViUInt16, ViBusAddress, ViUInt16, ViUInt16, ViBusAddress, ViUInt16, ViBusSize, ViPJobId) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viMoveEx(ViSession, ViUInt16, ViBusAddress64, ViUInt16, ViUInt16, ViBusAddress64, ViUInt16, ViBusSize) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viMoveAsyncEx(ViSession, ViUInt16, ViBusAddress64, ViUInt16, ViUInt16, ViBusAddress64, ViUInt16, ViBusSize, ViPJobId) { return VI_ERROR_NSUP_OPER; }
// No window is mapped and the address pointer is not written, so a caller has no address from here
// to hand to the peek and poke functions.
KXVISA_CORE_EXPORT ViStatus viMapAddress(ViSession, ViUInt16, ViBusAddress, ViBusSize, ViBoolean, ViAddr, ViPAddr) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viMapAddressEx(ViSession, ViUInt16, ViBusAddress64, ViBusSize, ViBoolean, ViAddr, ViPAddr) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viUnmapAddress(ViSession) { return VI_ERROR_NSUP_OPER; }
// With no status to return, the stored 0 is what keeps a caller from reading an uninitialized
// variable; a null pointer is skipped. The address is never dereferenced, so the result says
// nothing about a register's content.
KXVISA_CORE_EXPORT void viPeek8(ViSession, ViAddr, ViPUInt8 a2) {
  if (a2) *a2 = 0;
}
// The value is dropped, and the void return gives the caller no sign of it.
KXVISA_CORE_EXPORT void viPoke8(ViSession, ViAddr, ViUInt8) {}
KXVISA_CORE_EXPORT void viPeek16(ViSession, ViAddr, ViPUInt16 a2) {
  if (a2) *a2 = 0;
}
KXVISA_CORE_EXPORT void viPoke16(ViSession, ViAddr, ViUInt16) {}
KXVISA_CORE_EXPORT void viPeek32(ViSession, ViAddr, ViPUInt32 a2) {
  if (a2) *a2 = 0;
}
KXVISA_CORE_EXPORT void viPoke32(ViSession, ViAddr, ViUInt32) {}
// The store is as wide as the pointer's type: eight bytes here, against one in viPeek8, so the
// variable passed must have the full width.
KXVISA_CORE_EXPORT void viPeek64(ViSession, ViAddr, ViPUInt64 a2) {
  if (a2) *a2 = 0;
}
KXVISA_CORE_EXPORT void viPoke64(ViSession, ViAddr, ViUInt64) {}
// No offset is stored on refusal, so there is nothing for the caller to pass to viMemFree later.
KXVISA_CORE_EXPORT ViStatus viMemAlloc(ViSession, ViBusSize, ViPBusAddress) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viMemAllocEx(ViSession, ViBusSize, ViPBusAddress64) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viMemFree(ViSession, ViBusAddress) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viMemFreeEx(ViSession, ViBusAddress64) { return VI_ERROR_NSUP_OPER; }
// The mode is not checked and no line is driven, so the bus stays in the state it was in.
KXVISA_CORE_EXPORT ViStatus viGpibControlATN(ViSession, ViUInt16) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viGpibSendIFC(ViSession) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viGpibCommand(ViSession, ViConstBuf, ViUInt32, ViPUInt32) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viGpibPassControl(ViSession, ViUInt16, ViUInt16) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viVxiCommandQuery(ViSession, ViUInt16, ViUInt32, ViPUInt32) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viAssertUtilSignal(ViSession, ViUInt16) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viAssertIntrSignal(ViSession, ViInt16, ViUInt32) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viMapTrigger(ViSession, ViInt16, ViInt16, ViUInt16) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viUnmapTrigger(ViSession, ViInt16, ViInt16) { return VI_ERROR_NSUP_OPER; }
KXVISA_CORE_EXPORT ViStatus viUsbControlOut(ViSession, ViInt16, ViInt16, ViUInt16, ViUInt16, ViUInt16, ViConstBuf) { return VI_ERROR_NSUP_OPER; }
// Neither the data buffer nor the returned length is written; the requested length must not be
// taken for the number of bytes received.
KXVISA_CORE_EXPORT ViStatus viUsbControlIn(ViSession, ViInt16, ViInt16, ViUInt16, ViUInt16, ViUInt16, ViPBuf, ViPUInt16) { return VI_ERROR_NSUP_OPER; }

}  // extern "C"
