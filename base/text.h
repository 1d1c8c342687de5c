// Text helpers for UTF-8 byte strings: decoding one character, trimming
// Unicode white space, and quoting for messages ("%q").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qp {

// U+FFFD, given for bytes that are not valid UTF-8.
constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character at the front of s. Gives the code point and its
// length in bytes; an invalid or truncated sequence (overlong forms and
// surrogates included) gives U+FFFD with length 1. Empty s gives length 0.
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune decodeRune(std::string_view s);

// Appends the UTF-8 encoding of r to out.
void appendRune(std::string& out, char32_t r);

// Reports whether r is Unicode white space: \t \n \v \f \r, space, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isSpaceRune(char32_t r);

// Whether a and b are equal when ASCII letters are compared without regard
// to case (header names, JSON keys); other bytes must match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b);

// s without its leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

// s in double quotes with backslash escapes for '"', '\\' and control
// characters; printable UTF-8 kept as is; each invalid byte as \xNN.
std::string quote(std::string_view s);

// Splits s at every occurrence of sep (no limit). An empty s gives one
// empty piece.
std::vector<std::string> splitString(std::string_view s, char sep);

// The pieces joined with sep between them.
std::string joinStrings(const std::vector<std::string>& pieces, std::string_view sep);

// s with its %XX escapes decoded, and "+" read as a space when plusIsSpace
// (form and query encoding). A "%" not followed by two hex digits stays as
// it is, unless strict: then the result is nullopt.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace, bool strict);

}  // namespace qp
