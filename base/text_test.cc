#include "base/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qp {
namespace {

TEST(Text, TrimSpaceUnicode) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\x85x\xC2\xA0", "x"},                     // U+0085, U+00A0
      {"\xE1\x9A\x80x\xE2\x80\x8A", "x"},             // U+1680, U+200A
      {"\xE2\x80\xA8\xE2\x80\xA9x\xE2\x80\xAF", "x"},  // U+2028, U+2029, U+202F
      {"\xE2\x81\x9Fx\xE3\x80\x80", "x"},             // U+205F, U+3000
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},             // U+FEFF is not white space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},             // U+200B is not either
      {" \xFF ", "\xFF"},                              // invalid bytes are kept
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << quote(c.in);
}

TEST(Text, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9 \xE2\x9C\x93\""},
      {"\xFF\xC3", "\"\\xff\\xc3\""},
      {"\xC2\xA0\xE2\x80\xA8", "\"\\u00a0\\u2028\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},  // an encoded surrogate is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want);
}

TEST(Text, DecodeRuneRejectsOverlongAndTruncated) {
  EXPECT_EQ(decodeRune("\xC0\x80").size, 1u);
  EXPECT_EQ(decodeRune("\xE2\x82").size, 1u);
  EXPECT_EQ(decodeRune("\xF4\x90\x80\x80").size, 1u);
  DecodedRune d = decodeRune("\xE2\x82\xAC");
  EXPECT_EQ(d.rune, 0x20ACu);
  EXPECT_EQ(d.size, 3u);
}

TEST(Text, EqualFoldASCII) {
  EXPECT_TRUE(equalFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_TRUE(equalFoldASCII("", ""));
  EXPECT_FALSE(equalFoldASCII("sessionId", "sessionI"));
  EXPECT_FALSE(equalFoldASCII("@", "`"));                // 0x40 and 0x60 differ by the case bit only
  EXPECT_FALSE(equalFoldASCII("\xC3\xA9", "\xC3\x89"));  // non-ASCII letters are not folded
}

TEST(Text, SplitAndJoin) {
  EXPECT_EQ(splitString("", ','), std::vector<std::string>{""});
  EXPECT_EQ(splitString("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(joinStrings({"a", "b"}, ","), "a,b");
}

TEST(PercentDecode, Escapes) {
  struct Case {
    std::string in;
    bool plusIsSpace;
    bool strict;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a%2Fb%20c", false, false, "a/b c"},
      {"a+b%2B", true, false, "a b+"},
      {"a+b", false, false, "a+b"},
      {"%zz%4", false, false, "%zz%4"},
      {"%4", false, true, std::nullopt},
      {"p%40ss%3a", false, true, "p@ss:"},
      {"100%", false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentDecode(c.in, c.plusIsSpace, c.strict), c.want) << c.in;
  }
}

}  // namespace
}  // namespace qp
