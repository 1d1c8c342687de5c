#include "server/push/ece.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace qp::push {
namespace {

std::string b64(const char* s) { return base64UrlDecode(s).value(); }

// RFC 8291, Appendix A.
constexpr const char* kSenderPrivate = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";
constexpr const char* kReceiverPrivate = "q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94";
constexpr const char* kReceiverPublic =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
constexpr const char* kAuth = "BTBZMqHH6r4Tts7J_aSIgg";
constexpr const char* kSalt = "DGv6ra1nlYgDCS1FRnbzlw";
constexpr const char* kPlaintext = "When I grow up, I want to be a watermelon";
constexpr const char* kMessage =
    "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl"
    "7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN";

TEST(Ece, ReproducesThePublishedExample) {
  auto sender = P256Key::fromPrivateBytes(b64(kSenderPrivate));
  ASSERT_TRUE(sender.ok()) << sender.err().message();
  ReceiverKeys receiver{b64(kReceiverPublic), b64(kAuth)};
  auto msg = encryptPushPayloadWith(kPlaintext, receiver, sender.value(), b64(kSalt), 4096);
  ASSERT_TRUE(msg.ok()) << msg.err().message();
  EXPECT_EQ(base64UrlEncode(msg.value()), kMessage);

  auto receiverKey = P256Key::fromPrivateBytes(b64(kReceiverPrivate));
  ASSERT_TRUE(receiverKey.ok());
  EXPECT_EQ(receiverKey.value().publicPoint(), b64(kReceiverPublic));
  auto plain = decryptPushPayload(b64(kMessage), receiverKey.value(), b64(kAuth));
  ASSERT_TRUE(plain.ok()) << plain.err().message();
  EXPECT_EQ(plain.value(), kPlaintext);
}

TEST(Ece, FreshKeyAndSaltPerMessageRoundTrip) {
  auto receiverKey = P256Key::generate();
  ASSERT_TRUE(receiverKey.ok());
  ReceiverKeys receiver{receiverKey.value().publicPoint(), std::string(16, 'a')};
  std::string payload(kMaxPushPayload, 'x');
  auto a = encryptPushPayload(payload, receiver);
  auto b = encryptPushPayload(payload, receiver);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value().size(), 4096u);  // the largest body push services take
  EXPECT_NE(a.value().substr(0, 16), b.value().substr(0, 16));   // salt
  EXPECT_NE(a.value().substr(21, 65), b.value().substr(21, 65));  // sender key
  auto plain = decryptPushPayload(a.value(), receiverKey.value(), receiver.auth);
  ASSERT_TRUE(plain.ok()) << plain.err().message();
  EXPECT_EQ(plain.value(), payload);

  EXPECT_EQ(encryptPushPayload(payload + "x", receiver).err().message(),
            "encrypting a push: payload over 3993 bytes");
}

TEST(Ece, RejectsBadKeysAndTamperedMessages) {
  auto receiverKey = P256Key::generate();
  ASSERT_TRUE(receiverKey.ok());
  std::string point = receiverKey.value().publicPoint();
  std::string offCurve = point;
  offCurve[64] = static_cast<char>(offCurve[64] ^ 1);
  struct Case {
    ReceiverKeys keys;
    std::string want;
  } cases[] = {
      {{point, std::string(15, 'a')}, "encrypting a push: the auth secret is not 16 bytes"},
      {{offCurve, std::string(16, 'a')}, "encrypting a push: p256dh is not a P-256 point"},
      {{point.substr(0, 33), std::string(16, 'a')}, "encrypting a push: p256dh is not a P-256 point"},
      {{std::string(65, '\0'), std::string(16, 'a')}, "encrypting a push: p256dh is not a P-256 point"},
  };
  for (const auto& c : cases) EXPECT_EQ(encryptPushPayload("hi", c.keys).err().message(), c.want);

  std::string auth(16, 'k');
  auto msg = encryptPushPayload("hello", {point, auth});
  ASSERT_TRUE(msg.ok());
  for (size_t i : {size_t{0}, size_t{90}, msg.value().size() - 1}) {
    std::string bad = msg.value();
    bad[i] = static_cast<char>(bad[i] ^ 0x40);
    EXPECT_FALSE(decryptPushPayload(bad, receiverKey.value(), auth).ok()) << "byte " << i;
  }
  EXPECT_FALSE(decryptPushPayload(msg.value(), receiverKey.value(), std::string(16, 'x')).ok());
}

}  // namespace
}  // namespace qp::push
