#include "base/base64.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace qp {
namespace {

// RFC 4648 section 10, plus bytes that differ between the two alphabets.
TEST(Base64, EncodeAndDecodeRfcVectors) {
  struct Case {
    std::string bytes, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\x00\x00", 2), "AAA=", "AAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.std) << quote(c.bytes);
    EXPECT_EQ(base64UrlEncode(c.bytes), c.url) << quote(c.bytes);
    EXPECT_EQ(base64Decode(c.std), c.bytes) << c.std;
    EXPECT_EQ(base64UrlDecode(c.url), c.bytes) << c.url;
  }
}

TEST(Base64, UrlDecodeTakesRightPadding) {
  EXPECT_EQ(base64UrlDecode("Zg=="), "f");
  EXPECT_EQ(base64UrlDecode("Zm8="), "fo");
  EXPECT_EQ(base64UrlDecode("-_-_"), "\xfb\xff\xbf");
}

TEST(Base64, DecodeRejectsMalformed) {
  struct Case {
    std::string text;
    bool url;
  } cases[] = {
      {"Zg", false},        // standard form needs its padding
      {"Zg=", false},       // too little padding
      {"Zg===", false},     // too much
      {"Z===", false},      // one character never makes a byte
      {"Z", true},          //
      {"Zm9vY", true},      // nor does one after full groups
      {"Zh==", false},      // leftover bits not zero
      {"Zh", true},         //
      {"Zm9=v", false},     // padding inside
      {"Zm 9v", false},     // white space
      {"Zm9v\n", false},    //
      {"-_-_", false},      // URL alphabet in the standard form
      {"+/+/", true},       // and the other way round
      {"Zg=", true},        // padding given must be right
      {"Zm9vYmFy=", true},  // none is needed here
  };
  for (const auto& c : cases) {
    auto got = c.url ? base64UrlDecode(c.text) : base64Decode(c.text);
    EXPECT_FALSE(got.has_value()) << quote(c.text) << (c.url ? " (url)" : "");
  }
}

TEST(Base64, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::string s = all.substr(0, n);
    EXPECT_EQ(base64Decode(base64Encode(s)), s);
    EXPECT_EQ(base64UrlDecode(base64UrlEncode(s)), s);
  }
}

}  // namespace
}  // namespace qp
