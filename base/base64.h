// Base64 (RFC 4648 section 4, padded) and base64url (section 5, without
// padding, as JWTs and Web Push keys use it), encoding and strict decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qp {

// bytes in the standard alphabet, padded with '=' to a multiple of 4.
std::string base64Encode(std::string_view bytes);

// bytes in the URL-safe alphabet ('-' and '_'), without padding.
std::string base64UrlEncode(std::string_view bytes);

// Decodes padded standard base64. Fails (nullopt) on any character outside
// the alphabet, white space included, on a length that is not a multiple of
// 4, on misplaced padding, and on non-zero bits left over in the last
// character, so each byte string has exactly one accepted encoding.
std::optional<std::string> base64Decode(std::string_view text);

// Decodes URL-safe base64. Padding is optional but, when given, must be
// right; otherwise as strict as base64Decode.
std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace qp
