#include "server/auth/secrets.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace qp {
namespace {

TEST(Secrets, Sha256KnownVectors) {
  struct Case {
    std::string data, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) EXPECT_EQ(sha256Hex(c.data), c.hex) << c.data;
}

// RFC 4231 test cases 1, 2, 3, 6 and 7 (the full-length outputs).
TEST(Secrets, HmacSha256Rfc4231Vectors) {
  struct Case {
    std::string key, data, hex;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) EXPECT_EQ(hmacSha256Hex(c.key, c.data), c.hex) << c.data;
}

TEST(Secrets, ConstantTimeEqual) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},           {"abc", "abc", true},     {"abc", "abd", false}, {"abc", "ab", false},
      {"", "a", false},         {"Abc", "abc", false},    {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(constantTimeEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(Secrets, TokensAreBase64UrlOfTheirBytes) {
  struct Case {
    size_t bytes, chars;
  } cases[] = {{32, 43}, {24, 32}, {16, 22}};
  for (const Case& c : cases) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; i++) {
      auto t = randomToken(c.bytes);
      ASSERT_TRUE(t.ok());
      EXPECT_EQ(t.value().size(), c.chars);
      EXPECT_EQ(t.value().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos)
          << t.value();
      seen.insert(t.value());
    }
    EXPECT_EQ(seen.size(), 50u);
  }
}

TEST(Secrets, TimeOrderedIdsSortByTimeThenDiffer) {
  const int64_t times[] = {0, 1, 63, 64, 1797470000000, 1797470000001, 1797470060000, (int64_t{1} << 47) - 1};
  std::vector<std::string> ids;
  for (int64_t t : times) {
    for (int i = 0; i < 2; i++) {
      auto id = timeOrderedId(t);
      ASSERT_TRUE(id.ok());
      EXPECT_EQ(id.value().size(), 24u);
      EXPECT_NE(id.value()[0], '-') << id.value();
      EXPECT_EQ(id.value().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos)
          << id.value();
      ids.push_back(id.value());
    }
  }
  for (size_t i = 0; i + 2 < ids.size(); i += 2) {
    EXPECT_NE(ids[i], ids[i + 1]);                                     // same time, random tails
    EXPECT_EQ(ids[i].substr(0, 8), ids[i + 1].substr(0, 8));
    EXPECT_LT(ids[i].substr(0, 8), ids[i + 2].substr(0, 8)) << i;  // later sorts after
  }
}

TEST(Secrets, ServerSecretIs32RandomBytes) {
  auto a = newServerSecret();
  auto b = newServerSecret();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value().size(), 32u);
  EXPECT_NE(a.value(), b.value());
}

// Every code is six digits, and every digit turns up in every place.
TEST(Secrets, CodesAreSixDigitsCoveringEveryDigit) {
  std::set<char> digits[6];
  for (int i = 0; i < 2000; i++) {
    auto c = randomCode();
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c.value().size(), 6u) << c.value();
    for (size_t p = 0; p < 6; p++) {
      ASSERT_TRUE(c.value()[p] >= '0' && c.value()[p] <= '9') << c.value();
      digits[p].insert(c.value()[p]);
    }
  }
  for (const auto& d : digits) EXPECT_EQ(d.size(), 10u);
}

}  // namespace
}  // namespace qp
