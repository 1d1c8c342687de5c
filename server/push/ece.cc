#include "server/push/ece.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdint>
#include <string>

namespace qp::push {
namespace {

constexpr size_t kSaltSize = 16;
constexpr size_t kTagSize = 16;
constexpr size_t kHeaderSize = kSaltSize + 4 + 1 + 65;

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[32];
  unsigned int n = sizeof out;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  return {reinterpret_cast<const char*>(out), n};
}

// HKDF (RFC 5869) with one block of output, cut to length.
std::string hkdf(std::string_view salt, std::string_view ikm, const std::string& info, size_t length) {
  std::string prk = hmacSha256(salt, ikm);
  return hmacSha256(prk, info + '\x01').substr(0, length);
}

struct Keys {
  std::string cek, nonce;
};

// The content key and nonce, from the ECDH secret and both public points.
Keys deriveKeys(std::string_view ecdhSecret, std::string_view auth, std::string_view receiverPoint,
                std::string_view senderPoint, std::string_view salt) {
  std::string keyInfo = std::string("WebPush: info") + '\0';
  keyInfo.append(receiverPoint);
  keyInfo.append(senderPoint);
  std::string ikm = hkdf(auth, ecdhSecret, keyInfo, 32);
  return {hkdf(salt, ikm, std::string("Content-Encoding: aes128gcm") + '\0', 16),
          hkdf(salt, ikm, std::string("Content-Encoding: nonce") + '\0', 12)};
}

// AES-128-GCM of in; encrypting appends the tag, decrypting checks it.
Result<std::string> aesGcm(bool encrypt, const Keys& k, std::string_view in) {
  if (!encrypt && in.size() < kTagSize) return newError("record shorter than its tag");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return newError("AES-GCM: out of memory");
  auto key = reinterpret_cast<const unsigned char*>(k.cek.data());
  auto iv = reinterpret_cast<const unsigned char*>(k.nonce.data());
  size_t dataLen = encrypt ? in.size() : in.size() - kTagSize;
  std::string out(dataLen + (encrypt ? kTagSize : 0), '\0');
  auto o = reinterpret_cast<unsigned char*>(out.data());
  auto i = reinterpret_cast<const unsigned char*>(in.data());
  int n = 0;
  int fin = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, o, &n, i, static_cast<int>(dataLen)) == 1;
  if (ok && !encrypt) {
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, const_cast<unsigned char*>(i + dataLen)) == 1;
  }
  ok = ok && EVP_CipherFinal_ex(ctx, o + n, &fin) == 1;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, o + dataLen) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return newError(encrypt ? "AES-GCM encryption failed" : "AES-GCM: the record does not authenticate");
  return out;
}

Error checkReceiver(const ReceiverKeys& r) {
  if (r.auth.size() != 16) return newError("the auth secret is not 16 bytes");
  if (!isP256Point(r.p256dh)) return newError("p256dh is not a P-256 point");
  return nullptr;
}

}  // namespace

Result<std::string> encryptPushPayloadWith(std::string_view payload, const ReceiverKeys& receiver,
                                           const P256Key& sender, std::string_view salt, uint32_t recordSize) {
  if (Error err = checkReceiver(receiver)) return wrapError("encrypting a push: ", err);
  if (salt.size() != kSaltSize) return newError("encrypting a push: the salt is not 16 bytes");
  if (payload.size() > kMaxPushPayload) return newError("encrypting a push: payload over 3993 bytes");
  if (payload.size() + 1 + kTagSize > recordSize) return newError("encrypting a push: payload over the record size");
  auto secret = sender.sharedSecret(receiver.p256dh);
  if (!secret.ok()) return wrapError("encrypting a push: ", secret.err());
  Keys keys = deriveKeys(secret.value(), receiver.auth, receiver.p256dh, sender.publicPoint(), salt);

  std::string plain(payload);
  plain += '\x02';  // the last (and only) record, no further padding
  auto sealed = aesGcm(true, keys, plain);
  if (!sealed.ok()) return wrapError("encrypting a push: ", sealed.err());

  std::string out(salt);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(recordSize >> shift & 0xFF);
  out += static_cast<char>(sender.publicPoint().size());
  out += sender.publicPoint();
  out += sealed.value();
  return out;
}

Result<std::string> encryptPushPayload(std::string_view payload, const ReceiverKeys& receiver) {
  auto sender = P256Key::generate();
  if (!sender.ok()) return wrapError("encrypting a push: ", sender.err());
  std::string salt(kSaltSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
    return newError("encrypting a push: no random salt");
  return encryptPushPayloadWith(payload, receiver, sender.value(), salt, 4096);
}

Result<std::string> decryptPushPayload(std::string_view message, const P256Key& receiverKey, std::string_view auth) {
  if (message.size() < kHeaderSize + kTagSize) return newError("decrypting a push: message too short");
  std::string_view salt = message.substr(0, kSaltSize);
  uint32_t rs = 0;
  for (size_t i = 0; i < 4; i++) rs = rs << 8 | static_cast<unsigned char>(message[kSaltSize + i]);
  if (static_cast<unsigned char>(message[kSaltSize + 4]) != 65)
    return newError("decrypting a push: the key id is not a P-256 point");
  std::string_view senderPoint = message.substr(kSaltSize + 5, 65);
  std::string_view record = message.substr(kHeaderSize);
  if (record.size() > rs) return newError("decrypting a push: more than one record");
  auto secret = receiverKey.sharedSecret(senderPoint);
  if (!secret.ok()) return wrapError("decrypting a push: ", secret.err());
  Keys keys = deriveKeys(secret.value(), auth, receiverKey.publicPoint(), senderPoint, salt);
  auto plain = aesGcm(false, keys, record);
  if (!plain.ok()) return wrapError("decrypting a push: ", plain.err());
  std::string& p = plain.value();
  size_t end = p.find_last_not_of('\0');
  if (end == std::string::npos || p[end] != '\x02') return newError("decrypting a push: no last-record delimiter");
  p.resize(end);
  return std::move(p);
}

}  // namespace qp::push
