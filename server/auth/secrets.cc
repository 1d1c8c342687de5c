#include "server/auth/secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <memory>

#include "base/base64.h"

namespace qp {
namespace {

// Lowercase hex of len bytes.
std::string hex(const unsigned char* p, size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  char* o = out.data();
  for (size_t i = 0; i < len; i++) {
    *o++ = kDigits[p[i] >> 4];
    *o++ = kDigits[p[i] & 0xf];
  }
  return out;
}

}  // namespace

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > INT_MAX || (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)) {
    return newError("random generator failed");
  }
  return out;
}

Result<std::string> newServerSecret() { return randomBytes(32); }

Result<std::string> randomToken(size_t bytes) {
  auto raw = randomBytes(bytes);
  if (!raw.ok()) return raw.err();
  return base64UrlEncode(raw.value());
}

namespace {

// n random bytes for ids, taken from a block the generator fills 4 KiB at
// a time per thread: one call to it costs more than the rest of an id.
// The same generator's bytes, only drawn in bulk (the service does not
// fork, so no two processes share a block).
Result<std::string> poolBytes(size_t n) {
  constexpr size_t kBlock = 4096;
  thread_local std::array<unsigned char, kBlock> block{};
  thread_local size_t used = kBlock;
  if (n > kBlock) return randomBytes(n);
  if (kBlock - used < n) {
    if (RAND_bytes(block.data(), static_cast<int>(kBlock)) != 1) return newError("random generator failed");
    used = 0;
  }
  std::string out(reinterpret_cast<const char*>(block.data() + used), n);
  // Bytes given out are not kept.
  OPENSSL_cleanse(block.data() + used, n);
  used += n;
  return out;
}

}  // namespace

Result<std::string> timeOrderedId(int64_t unixMillis) {
  // base64url's 64 characters in byte order.
  static constexpr char kSorted[] = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
  auto raw = poolBytes(12);
  if (!raw.ok()) return raw.err();
  std::string random = base64UrlEncode(raw.value());
  // The time from 2^47 up: the first character is then 'V' or later,
  // never '-' (an id read as an option by a command line); the order
  // holds until the year 6429.
  constexpr uint64_t kBase = uint64_t{1} << 47;
  auto t = kBase + std::min(static_cast<uint64_t>(unixMillis < 0 ? 0 : unixMillis), kBase - 1);
  std::string out(8, '-');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kSorted[t & 63U];
    t >>= 6;
  }
  return out + random;
}

Result<std::string> randomCode() {
  // 4,294,000,000 is the largest multiple of 1,000,000 that fits in 32
  // bits: draws at or above it are thrown away, so every code is as likely.
  constexpr uint32_t kLimit = 4294000000U;
  for (;;) {
    auto raw = randomBytes(4);
    if (!raw.ok()) return raw.err();
    uint32_t v = 0;
    for (char c : raw.value()) v = (v << 8) | static_cast<unsigned char>(c);
    if (v >= kLimit) continue;
    std::string code = std::to_string(v % 1000000);
    return std::string(6 - code.size(), '0') + code;
  }
}

namespace {

// SHA-256 fetched once: through EVP_sha256(), every digest looks the
// algorithm up again by name (as much work as the digest of a token).
const EVP_MD* sha256() {
  static const std::unique_ptr<EVP_MD, void (*)(EVP_MD*)> fetched(EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                                                   EVP_MD_free);
  return fetched ? fetched.get() : EVP_sha256();
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, sha256(), nullptr);
  return hex(md.data(), len);
}

std::string hmacSha256Hex(std::string_view key, std::string_view message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), md.data(), &len);
  return hex(md.data(), len);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qp
