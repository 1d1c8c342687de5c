#include "server/push/p256.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "base/base64.h"
#include "testing/push_service.h"

namespace qp::push {
namespace {

TEST(P256, KeysSurviveThePemRoundTripAndSign) {
  auto key = P256Key::generate();
  ASSERT_TRUE(key.ok()) << key.err().message();
  const std::string& point = key.value().publicPoint();
  ASSERT_EQ(point.size(), 65u);
  EXPECT_EQ(point[0], 0x04);
  EXPECT_TRUE(isP256Point(point));

  std::string pem = key.value().toPem();
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  auto back = P256Key::fromPem(pem);
  ASSERT_TRUE(back.ok()) << back.err().message();
  EXPECT_EQ(back.value().publicPoint(), point);

  auto sig = back.value().signEs256("header.claims");
  ASSERT_TRUE(sig.ok()) << sig.err().message();
  ASSERT_EQ(sig.value().size(), 64u);
  EXPECT_TRUE(testing::verifyEs256(point, "header.claims", sig.value()));
  EXPECT_FALSE(testing::verifyEs256(point, "header.claimz", sig.value()));
}

TEST(P256, FromPemRefusesOtherKeysAndGarbage) {
  EVP_PKEY* other = EVP_EC_gen("P-384");
  ASSERT_NE(other, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, other, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string p384(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(other);
  EXPECT_EQ(P256Key::fromPem(p384).err().message(), "reading a P-256 key: not a key on P-256");
  EXPECT_FALSE(P256Key::fromPem("").ok());
  EXPECT_FALSE(P256Key::fromPem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n").ok());
}

TEST(P256, SharedSecretAgreesBothWays) {
  auto a = P256Key::generate();
  auto b = P256Key::generate();
  ASSERT_TRUE(a.ok() && b.ok());
  auto ab = a.value().sharedSecret(b.value().publicPoint());
  auto ba = b.value().sharedSecret(a.value().publicPoint());
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(ab.value().size(), 32u);
  EXPECT_EQ(ab.value(), ba.value());
  EXPECT_FALSE(a.value().sharedSecret(std::string(65, '\x04')).ok());
}

TEST(P256, PointValidation) {
  auto key = P256Key::generate();
  ASSERT_TRUE(key.ok());
  std::string good = key.value().publicPoint();
  std::string compressed = good.substr(0, 33);
  compressed[0] = static_cast<char>(0x02 + (good[64] & 1));
  std::string wrongPrefix = good;
  wrongPrefix[0] = 0x06;
  std::string offCurve = good;
  offCurve[40] = static_cast<char>(offCurve[40] ^ 0x01);
  EXPECT_TRUE(isP256Point(good));
  for (const std::string& bad : {compressed, wrongPrefix, offCurve, std::string(), std::string(65, '\0'),
                                 good + "x", std::string(1, '\x00')}) {
    EXPECT_FALSE(isP256Point(bad)) << base64UrlEncode(bad);
  }
}

}  // namespace
}  // namespace qp::push
