// P-256 keys for Web Push: the server's VAPID signing key and the one-off
// keys of payload encryption. Wraps OpenSSL; points travel as the 65-byte
// uncompressed form (0x04 || X || Y).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qp::push {

// A P-256 private key with its public point. Copies share the key.
class P256Key {
 public:
  // No key; only a place to assign one to (using it is a programming error).
  P256Key() = default;
  // A fresh random key. Fails only when OpenSSL cannot make one.
  static Result<P256Key> generate();
  // The key in PKCS#8 PEM, as toPem() writes it; fails on anything else,
  // including a key on another curve.
  static Result<P256Key> fromPem(std::string_view pem);
  // The key from its 32-byte private scalar (fixed keys for tests).
  static Result<P256Key> fromPrivateBytes(std::string_view scalar);

  // The private key as PKCS#8 PEM, for keeping in the database.
  std::string toPem() const;
  // The public point, 65 bytes uncompressed.
  const std::string& publicPoint() const { return public_; }

  // The ECDH shared secret (32 bytes, the X coordinate) with a peer's
  // public point; fails when the point is not on the curve.
  Result<std::string> sharedSecret(std::string_view peerPoint) const;
  // An ES256 signature of data: SHA-256, ECDSA, as the 64-byte r || s.
  Result<std::string> signEs256(std::string_view data) const;

  struct Impl;

 private:
  explicit P256Key(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
  std::string public_;
};

// Whether point is a valid public P-256 point in the 65-byte uncompressed
// form (on the curve, not the point at infinity).
bool isP256Point(std::string_view point);

}  // namespace qp::push
