// Web Push payload encryption: "aes128gcm" content coding (RFC 8188) with
// the Web Push key derivation (RFC 8291). A message is one record: header
// (salt, record size, the sender's public point), then the payload, the
// padding delimiter 2 and the 16-byte tag.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "server/push/p256.h"

namespace qp::push {

// The bytes a message adds to its payload: 86 of header, 1 delimiter, 16 tag.
constexpr size_t kEceOverhead = 86 + 1 + 16;
// Push services take bodies up to 4,096 bytes, so a payload up to this.
constexpr size_t kMaxPushPayload = 4096 - kEceOverhead;  // 3,993

// The receiving browser's subscription keys.
struct ReceiverKeys {
  std::string p256dh;  // its public point, 65 bytes
  std::string auth;    // its authentication secret, 16 bytes
};

// Encrypts payload for receiver with a fresh sender key and salt. Fails
// when the keys are malformed or the payload is over kMaxPushPayload.
Result<std::string> encryptPushPayload(std::string_view payload, const ReceiverKeys& receiver);

// The same with a chosen sender key and 16-byte salt: fixed inputs give
// fixed output (the published examples). recordSize is the header's field.
Result<std::string> encryptPushPayloadWith(std::string_view payload, const ReceiverKeys& receiver,
                                           const P256Key& sender, std::string_view salt, uint32_t recordSize);

// Decrypts a one-record message for the holder of receiverKey, the other
// half of receiverKeys (stand-in push clients and tests). Fails on any
// malformed header, wrong key or tampered byte.
Result<std::string> decryptPushPayload(std::string_view message, const P256Key& receiverKey, std::string_view auth);

}  // namespace qp::push
