// SPDX-License-Identifier: MIT
// HiSLIP messages on the wire: a 16-byte header ("HS", message type,
// control code, 32-bit message parameter, 64-bit payload length, all
// big-endian) and the payload. Shared by the passport and the simulator's
// server so that both speak one encoding; nothing here does I/O.
//
// Every payload length that comes from the wire is checked against a
// bound the caller gives (the negotiated maximum message size, or a small
// fixed one before that), before anything is allocated for it.
#ifndef KXVISA_PASSPORTS_HISLIP_MESSAGE_H
#define KXVISA_PASSPORTS_HISLIP_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kxvisa::hislip {

enum class Type : uint8_t {
  kInitialize = 0,
  kInitializeResponse = 1,
  kFatalError = 2,
  kError = 3,
  kAsyncLock = 4,
  kAsyncLockResponse = 5,
  kData = 6,
  kDataEnd = 7,
  kDeviceClearComplete = 8,
  kDeviceClearAcknowledge = 9,
  kAsyncRemoteLocalControl = 10,
  kAsyncRemoteLocalResponse = 11,
  kTrigger = 12,
  kInterrupted = 13,
  kAsyncInterrupted = 14,
  kAsyncMaximumMessageSize = 15,
  kAsyncMaximumMessageSizeResponse = 16,
  kAsyncInitialize = 17,
  kAsyncInitializeResponse = 18,
  kAsyncDeviceClear = 19,
  kAsyncServiceRequest = 20,
  kAsyncStatusQuery = 21,
  kAsyncStatusResponse = 22,
  kAsyncDeviceClearAcknowledge = 23,
  kAsyncLockInfo = 24,
  kAsyncLockInfoResponse = 25,
};

// The highest message type of the protocol version spoken here.
inline constexpr uint8_t kLastKnownType = 25;

// Control codes of FatalError and Error.
enum class FatalCode : uint8_t {
  kUnidentified = 0,
  kBadHeader = 1,
  kNoChannelPair = 2,
  kBadInitSequence = 3,
  kTooManyClients = 4,
};
enum class ErrorCode : uint8_t {
  kUnidentified = 0,
  kBadMessageType = 1,
  kBadControlCode = 2,
  kBadVendorMessage = 3,
  kMessageTooLarge = 4,
};

// Control codes of AsyncLock and AsyncLockResponse.
inline constexpr uint8_t kLockRelease = 0;
inline constexpr uint8_t kLockRequest = 1;
inline constexpr uint8_t kLockFailure = 0;        // request timed out
inline constexpr uint8_t kLockSuccess = 1;        // request granted; exclusive released
inline constexpr uint8_t kLockSharedReleased = 2;
inline constexpr uint8_t kLockError = 3;

// Control code bit of Data, DataEnd, Trigger and AsyncStatusQuery: the
// previous response was delivered whole.
inline constexpr uint8_t kRmtDelivered = 0x01;
// Control code bit of InitializeResponse and the clear acknowledgements.
inline constexpr uint8_t kOverlapMode = 0x01;

inline constexpr uint16_t kProtocolVersion = 0x0100;  // 1.0
inline constexpr uint32_t kFirstMessageId = 0xFFFFFF00u;
inline constexpr uint16_t kDefaultPort = 4880;
inline constexpr size_t kHeaderSize = 16;
// Bound on payloads of messages that carry text or a size (Initialize's
// sub-address, lock strings, error texts, the maximum size exchange).
inline constexpr uint64_t kControlPayloadMax = 4096;

struct Header {
  uint8_t type = 0;
  uint8_t control = 0;
  uint32_t parameter = 0;
  uint64_t length = 0;  // of the payload
};

enum class DecodeStatus {
  kOk,
  kNeedMore,     // not yet a whole header, or not yet the whole payload
  kBadPrologue,  // the first two bytes are not "HS"
  kTooLarge,     // the payload length exceeds the bound
};

// Reads a header from the first 16 bytes of `bytes`: kNeedMore when there
// are fewer, kBadPrologue, kTooLarge when its length exceeds maxPayload.
DecodeStatus DecodeHeader(std::string_view bytes, uint64_t maxPayload, Header *out);

// Decodes one whole message at the start of `bytes`. kOk sets *header,
// *payload (a view into bytes) and *consumed (header and payload).
DecodeStatus Decode(std::string_view bytes, uint64_t maxPayload, Header *header, std::string_view *payload,
                    size_t *consumed);

void EncodeHeader(const Header &h, uint8_t out[kHeaderSize]);
// Appends a whole message to out; the header's length is the payload's.
void Append(std::string &out, Type type, uint8_t control, uint32_t parameter, std::string_view payload = {});

// Big-endian 64-bit values, the payload of the maximum size exchange.
std::string EncodeU64(uint64_t value);
bool DecodeU64(std::string_view payload, uint64_t *value);

// Message ids advance by two and wrap.
inline uint32_t NextMessageId(uint32_t id) { return id + 2; }

}  // namespace kxvisa::hislip

#endif
