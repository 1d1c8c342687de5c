#include "server/push/vapid.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "testing/push_service.h"

namespace qp::push {
namespace {

TEST(Vapid, OriginOfEndpoints) {
  struct Case {
    std::string url, want;  // want "" for an error
  } cases[] = {
      {"https://fcm.googleapis.com/fcm/send/abc", "https://fcm.googleapis.com"},
      {"https://Push.Example.COM:443/x?y#z", "https://push.example.com"},
      {"HTTPS://push.example.com:8443", "https://push.example.com:8443"},
      {"https://[2001:db8::1]:9000/p", "https://[2001:db8::1]:9000"},
      {"https://localhost:0123/p", "https://localhost:123"},
      {"http://push.example.com/x", ""},
      {"https://", ""},
      {"https:///x", ""},
      {"https://user@push.example.com/x", ""},
      {"https://push.example.com:99999/x", ""},
      {"https://push.example.com:0/x", ""},
      {"https://push.example.com:8a/x", ""},
      {"https://push example.com/x", ""},
      {"https://[2001:db8::1/x", ""},
      {"mailto:a@b.c", ""},
  };
  for (const auto& c : cases) {
    auto got = httpsOrigin(c.url);
    if (c.want.empty()) {
      EXPECT_FALSE(got.ok()) << c.url;
    } else {
      ASSERT_TRUE(got.ok()) << c.url << ": " << got.err().message();
      EXPECT_EQ(got.value(), c.want) << c.url;
    }
  }
}

TEST(Vapid, AuthorizationChecksOutAtAPushService) {
  auto key = P256Key::generate();
  ASSERT_TRUE(key.ok());
  const int64_t now = 1'800'000'000;
  auto header = vapidAuthorization(key.value(), "https://push.example.com/send/1", "mailto:ops@example.com", now);
  ASSERT_TRUE(header.ok()) << header.err().message();
  std::string k = base64UrlEncode(key.value().publicPoint());
  EXPECT_EQ(testing::checkVapidAuthorization(header.value(), k, "https://push.example.com", now), "");
  // Still good near the end of its life, no longer after it; bound to its audience and key.
  EXPECT_EQ(testing::checkVapidAuthorization(header.value(), k, "https://push.example.com",
                                             now + kVapidLifetimeSeconds - 1),
            "");
  EXPECT_EQ(testing::checkVapidAuthorization(header.value(), k, "https://push.example.com",
                                             now + kVapidLifetimeSeconds),
            "exp out of range");
  EXPECT_EQ(testing::checkVapidAuthorization(header.value(), k, "https://other.example.com", now),
            "aud is https://push.example.com, want https://other.example.com");
  auto other = P256Key::generate();
  ASSERT_TRUE(other.ok());
  std::string otherK = base64UrlEncode(other.value().publicPoint());
  std::string swapped = header.value().substr(0, header.value().find(", k=")) + ", k=" + otherK;
  EXPECT_EQ(testing::checkVapidAuthorization(swapped, otherK, "https://push.example.com", now),
            "the signature does not verify");

  EXPECT_FALSE(vapidAuthorization(key.value(), "http://push.example.com/x", "mailto:a@b.c", now).ok());
}

TEST(Vapid, TokenIsCompactJwsWithTheClaims) {
  auto key = P256Key::generate();
  ASSERT_TRUE(key.ok());
  auto token = vapidToken(key.value(), "https://push.example.com:8443/x", "https://example.com/contact", 100);
  ASSERT_TRUE(token.ok());
  const std::string& t = token.value();
  size_t dot1 = t.find('.');
  size_t dot2 = t.rfind('.');
  EXPECT_EQ(base64UrlDecode(t.substr(0, dot1)), R"({"typ":"JWT","alg":"ES256"})");
  EXPECT_EQ(base64UrlDecode(t.substr(dot1 + 1, dot2 - dot1 - 1)),
            R"({"aud":"https://push.example.com:8443","exp":43300,"sub":"https://example.com/contact"})");
  EXPECT_EQ(base64UrlDecode(t.substr(dot2 + 1))->size(), 64u);  // r || s, not DER
  EXPECT_EQ(t.find('='), std::string::npos);
}

TEST(Vapid, Contacts) {
  struct Case {
    std::string contact;
    bool ok;
  } cases[] = {
      {"mailto:ops@example.com", true}, {"https://example.com/contact", true}, {"MAILTO:ops@example.com", true},
      {"mailto:", false},               {"mailto:nobody", false},              {"http://example.com", false},
      {"ops@example.com", false},       {"", false},                           {"https://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isVapidContact(c.contact), c.ok) << c.contact;
}

}  // namespace
}  // namespace qp::push
