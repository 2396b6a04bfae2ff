// SPDX-License-Identifier: MIT
// VXI-11 program, procedure, flag, reason and error numbers: the values
// that the network instrument protocol puts on the wire.
#ifndef KXVISA_PASSPORTS_VXI11_VXI11_PROTO_H
#define KXVISA_PASSPORTS_VXI11_VXI11_PROTO_H

#include <cstdint>

namespace kxvisa::vxi11 {

constexpr uint32_t kCoreProgram = 0x0607AF;   // DEVICE_CORE
constexpr uint32_t kAsyncProgram = 0x0607B0;  // DEVICE_ASYNC (abort channel)
constexpr uint32_t kIntrProgram = 0x0607B1;   // DEVICE_INTR (interrupt channel)
constexpr uint32_t kVersion = 1;

enum CoreProc : uint32_t {
  kCreateLink = 10,
  kDeviceWrite = 11,
  kDeviceRead = 12,
  kDeviceReadStb = 13,
  kDeviceTrigger = 14,
  kDeviceClear = 15,
  kDeviceRemote = 16,
  kDeviceLocal = 17,
  kDeviceLock = 18,
  kDeviceUnlock = 19,
  kDeviceEnableSrq = 20,
  kDeviceDocmd = 22,
  kDestroyLink = 23,
  kCreateIntrChan = 25,
  kDestroyIntrChan = 26,
};
constexpr uint32_t kDeviceAbort = 1;     // abort channel
constexpr uint32_t kDeviceIntrSrq = 30;  // interrupt channel

// Device_Flags.
constexpr uint32_t kFlagWaitLock = 1;
constexpr uint32_t kFlagEnd = 8;
constexpr uint32_t kFlagTermCharSet = 128;

// Reasons a device_read ended.
constexpr uint32_t kReasonReqCnt = 1;
constexpr uint32_t kReasonChr = 2;
constexpr uint32_t kReasonEnd = 4;

// Device_ErrorCode.
enum Error : int32_t {
  kNoError = 0,
  kSyntaxError = 1,
  kDeviceNotAccessible = 3,
  kInvalidLinkIdentifier = 4,
  kParameterError = 5,
  kChannelNotEstablished = 6,
  kOperationNotSupported = 8,
  kOutOfResources = 9,
  kDeviceLockedByAnotherLink = 11,
  kNoLockHeldByThisLink = 12,
  kIoTimeout = 15,
  kIoError = 17,
  kInvalidAddress = 21,
  kAbort = 23,
  kChannelAlreadyEstablished = 29,
};

// The largest SRQ handle a client may give (device_enable_srq).
constexpr uint32_t kMaxSrqHandle = 40;
// The largest device name we accept or send in create_link.
constexpr uint32_t kMaxDeviceName = 256;

}  // namespace kxvisa::vxi11

#endif
