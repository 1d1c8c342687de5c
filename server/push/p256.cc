#include "server/push/p256.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cstring>
#include <vector>

namespace qp::push {

struct P256Key::Impl {
  EVP_PKEY* pkey = nullptr;
  explicit Impl(EVP_PKEY* k) : pkey(k) {}
  ~Impl() { EVP_PKEY_free(pkey); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
};

namespace {

constexpr size_t kPointSize = 65;

// OpenSSL's last error as an error value prefixed with what failed.
Error sslError(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return newError(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return newError(what + ": " + buf);
}

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

bool isP256(EVP_PKEY* k) {
  char name[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_EC) return false;
  if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) return false;
  return std::strcmp(name, "prime256v1") == 0;
}

std::string encodedPublic(EVP_PKEY* k) {
  unsigned char* out = nullptr;
  size_t n = EVP_PKEY_get1_encoded_public_key(k, &out);
  std::string s(reinterpret_cast<const char*>(out), n);
  OPENSSL_free(out);
  return s;
}

// A public-only key from a 65-byte point, or null when it is not one.
Pkey publicKeyFromPoint(std::string_view point) {
  if (point.size() != kPointSize || point[0] != 0x04) return nullptr;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  char group[] = "prime256v1";
  std::vector<unsigned char> pub(point.begin(), point.end());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* k = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  Pkey key(k);
  // fromdata does not always check the point: make it.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return key;
}

}  // namespace

P256Key::P256Key(std::shared_ptr<Impl> impl) : impl_(std::move(impl)), public_(encodedPublic(impl_->pkey)) {}

Result<P256Key> P256Key::generate() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) return sslError("making a P-256 key");
  return P256Key(std::make_shared<Impl>(k));
}

Result<P256Key> P256Key::fromPem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return sslError("reading a P-256 key");
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (k == nullptr) return sslError("reading a P-256 key");
  auto impl = std::make_shared<Impl>(k);
  if (!isP256(k)) return newError("reading a P-256 key: not a key on P-256");
  return P256Key(std::move(impl));
}

Result<P256Key> P256Key::fromPrivateBytes(std::string_view scalar) {
  if (scalar.size() != 32) return newError("P-256 private key: want 32 bytes");
  BIGNUM* d = BN_bin2bn(reinterpret_cast<const unsigned char*>(scalar.data()), 32, nullptr);
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  EC_POINT* q = EC_POINT_new(group);
  std::vector<unsigned char> pub(kPointSize);
  bool ok = d != nullptr && q != nullptr && EC_POINT_mul(group, q, d, nullptr, nullptr, nullptr) == 1 &&
            EC_POINT_point2oct(group, q, POINT_CONVERSION_UNCOMPRESSED, pub.data(), pub.size(), nullptr) ==
                kPointSize;
  EC_POINT_free(q);
  EC_GROUP_free(group);
  Pkey key;
  if (ok) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* k = nullptr;
    if (params != nullptr && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
        EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_KEYPAIR, params) == 1) {
      key.reset(k);
    }
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
  }
  BN_clear_free(d);
  if (!key) return sslError("P-256 private key");
  return P256Key(std::make_shared<Impl>(key.release()));
}

std::string P256Key::toPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  std::string out;
  if (bio != nullptr && PEM_write_bio_PrivateKey(bio, impl_->pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return out;
}

Result<std::string> P256Key::sharedSecret(std::string_view peerPoint) const {
  Pkey peer = publicKeyFromPoint(peerPoint);
  if (!peer) return newError("ECDH: the peer's key is not a P-256 point");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->pkey, nullptr));
  size_t n = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1)
    return sslError("ECDH");
  std::string secret(n, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &n) != 1) return sslError("ECDH");
  secret.resize(n);
  return secret;
}

Result<std::string> P256Key::signEs256(std::string_view data) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t n = 0;
  std::vector<unsigned char> der;
  bool ok = md != nullptr && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, impl_->pkey) == 1 &&
            EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (ok) {
    der.resize(n);
    ok = EVP_DigestSign(md, der.data(), &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  }
  EVP_MD_CTX_free(md);
  if (!ok) return sslError("ES256 signature");
  // JWS wants r and s as two fixed 32-byte big-endian numbers, not DER.
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(n));
  if (sig == nullptr) return sslError("ES256 signature");
  std::string out(64, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), o, 32) == 32 && BN_bn2binpad(ECDSA_SIG_get0_s(sig), o + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  if (!ok) return newError("ES256 signature: r or s too long");
  return out;
}

bool isP256Point(std::string_view point) { return publicKeyFromPoint(point) != nullptr; }

}  // namespace qp::push
