#include "server/push/subscription.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/base64.h"
#include "server/push/netaddr.h"
#include "server/push/p256.h"

namespace qp::push {
namespace {

TEST(PushAddress, PrivateRanges) {
  struct Case {
    std::string ip;
    bool priv;
  } cases[] = {
      {"127.0.0.1", true},      {"127.255.0.9", true},     {"10.1.2.3", true},         {"172.16.0.1", true},
      {"172.31.255.255", true}, {"172.32.0.1", false},     {"192.168.1.1", true},      {"169.254.169.254", true},
      {"100.64.0.1", true},     {"100.128.0.1", false},    {"0.0.0.0", true},          {"224.0.0.1", true},
      {"255.255.255.255", true}, {"8.8.8.8", false},       {"142.250.1.1", false},     {"::1", true},
      {"::", true},             {"fe80::1", true},         {"fd12:3456::1", true},     {"fc00::1", true},
      {"ff02::1", true},        {"::ffff:127.0.0.1", true}, {"::ffff:10.0.0.1", true}, {"::ffff:8.8.8.8", false},
      {"64:ff9b::a00:1", true}, {"2001:db8::1", true},     {"2a00:1450::200e", false}, {"localhost", true},
      {"", true},               {"1.2.3", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isPrivateAddress(c.ip), c.priv) << c.ip;

  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "192.168.0.1", &v4.sin_addr);
  EXPECT_TRUE(isPrivateAddress(reinterpret_cast<const sockaddr*>(&v4)));
  inet_pton(AF_INET, "93.184.216.34", &v4.sin_addr);
  EXPECT_FALSE(isPrivateAddress(reinterpret_cast<const sockaddr*>(&v4)));
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::1", &v6.sin6_addr);
  EXPECT_TRUE(isPrivateAddress(reinterpret_cast<const sockaddr*>(&v6)));
}

TEST(PushSubscription, Checks) {
  auto key = P256Key::generate();
  ASSERT_TRUE(key.ok());
  std::string p256dh = base64UrlEncode(key.value().publicPoint());
  std::string auth = base64UrlEncode(std::string(16, 'a'));
  std::string offCurve = key.value().publicPoint();
  offCurve[64] = static_cast<char>(offCurve[64] ^ 1);
  const std::string kPrivate = "endpoint must not be on a loopback, private or link-local address";
  struct Case {
    std::string endpoint, p256dh, auth;
    bool allowPrivate;
    std::string want;  // "" for accepted
  } cases[] = {
      {"https://fcm.googleapis.com/fcm/send/x", p256dh, auth, false, ""},
      {"https://push.example.com:8443/x", p256dh, auth, false, ""},
      {"http://push.example.com/x", p256dh, auth, false, "endpoint must be an https:// URL"},
      {"https://push.example.com/a b", p256dh, auth, false, "endpoint must be an https:// URL"},
      {"ftp://push.example.com/x", p256dh, auth, false, "endpoint must be an https:// URL"},
      {"https://" + std::string(2100, 'a'), p256dh, auth, false, "endpoint is longer than 2048 bytes"},
      {"https://127.0.0.1/x", p256dh, auth, false, kPrivate},
      {"https://localhost:8443/x", p256dh, auth, false, kPrivate},
      {"https://a.localhost/x", p256dh, auth, false, kPrivate},
      {"https://10.0.0.8/x", p256dh, auth, false, kPrivate},
      {"https://[::1]:9/x", p256dh, auth, false, kPrivate},
      {"https://[fe80::1]/x", p256dh, auth, false, kPrivate},
      {"https://169.254.169.254/x", p256dh, auth, false, kPrivate},
      {"https://localhost:8443/x", p256dh, auth, true, ""},
      {"https://127.0.0.1/x", p256dh, auth, true, ""},
      {"https://push.example.com/x", base64UrlEncode(offCurve), auth, false,
       "keys.p256dh must be a P-256 public key in base64url"},
      {"https://push.example.com/x", "not base64!", auth, false,
       "keys.p256dh must be a P-256 public key in base64url"},
      {"https://push.example.com/x", "", auth, false, "keys.p256dh must be a P-256 public key in base64url"},
      {"https://push.example.com/x", p256dh, base64UrlEncode(std::string(15, 'a')), false,
       "keys.auth must be 16 bytes in base64url"},
      {"https://push.example.com/x", p256dh, "", false, "keys.auth must be 16 bytes in base64url"},
  };
  for (const auto& c : cases) {
    auto got = checkSubscription(c.endpoint, c.p256dh, c.auth, c.allowPrivate);
    if (c.want.empty()) {
      ASSERT_TRUE(got.ok()) << c.endpoint << ": " << got.err().message();
      EXPECT_EQ(got.value().p256dh, key.value().publicPoint());
      EXPECT_EQ(got.value().auth, std::string(16, 'a'));
    } else {
      EXPECT_EQ(got.ok() ? "" : got.err().message(), c.want) << c.endpoint.substr(0, 60);
    }
  }
}

}  // namespace
}  // namespace qp::push
