// Secrets of the service: random tokens and codes from OpenSSL's
// generator, SHA-256 and HMAC-SHA256 digests in hex for storing them, and
// a comparison whose time does not depend on where two secrets differ.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qp {

// n bytes from OpenSSL's RAND_bytes; an error ("random generator failed")
// when the generator cannot give them.
Result<std::string> randomBytes(size_t n);

// A new server secret for hmacSha256Hex: 32 random bytes (raw, not text).
Result<std::string> newServerSecret();

// Random text of `bytes` random bytes in unpadded base64url (A-Z a-z 0-9
// '-' '_'), safe in headers, URLs, paths and JSON as is. The default, 32
// bytes (256 bits), gives 43 characters: API tokens and session ids. 24
// bytes give 32 characters (ids of at most 32 characters).
Result<std::string> randomToken(size_t bytes = 32);

// A new id for a stored item (a question, a notification): 24 characters
// of A-Z a-z 0-9 '-' '_', the first 8 the time (milliseconds since the
// epoch, from 2^47 up, so never starting with '-') in an alphabet kept in
// byte order, so that later ids sort after earlier ones and an index of
// them grows at its end, then 16 random characters (96 bits). Fails as
// randomToken does.
Result<std::string> timeOrderedId(int64_t unixMillis);

// A sign-in code: 6 decimal digits, uniform over 000000-999999 (rejection
// sampling, no modulo bias).
Result<std::string> randomCode();

// The SHA-256 digest of data as 64 lowercase hex digits (how tokens and
// session ids are stored).
std::string sha256Hex(std::string_view data);

// The HMAC-SHA256 of message under key as 64 lowercase hex digits (how
// codes are stored, keyed by the server secret).
std::string hmacSha256Hex(std::string_view key, std::string_view message);

// Whether a and b are equal, in a time that depends only on their lengths
// (texts of different lengths are unequal at once).
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace qp
