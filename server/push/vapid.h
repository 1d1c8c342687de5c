// VAPID (RFC 8292): how the server identifies itself to push services. Each
// push carries "Authorization: vapid t=<JWT>, k=<public key>", the JWT
// signed with the server's P-256 key (ES256) for the push service's origin.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "server/push/p256.h"

namespace qp::push {

// How long a token is valid; push services refuse more than 24 hours.
constexpr int64_t kVapidLifetimeSeconds = int64_t{12} * 3600;

// The origin (scheme://host[:port], default port left out, host in lower
// case) of an https:// URL. Fails on another scheme, an empty host, user
// information or a malformed port.
Result<std::string> httpsOrigin(std::string_view url);

// The JWT for a push to endpoint: {"typ":"JWT","alg":"ES256"}, claims
// aud (the endpoint's origin), exp (now + kVapidLifetimeSeconds) and sub
// (the contact: a mailto: or https: URL).
Result<std::string> vapidToken(const P256Key& key, std::string_view endpoint, std::string_view subject,
                               int64_t nowUnixSeconds);

// The whole Authorization header value: "vapid t=<JWT>, k=<base64url of
// the 65-byte public point>".
Result<std::string> vapidAuthorization(const P256Key& key, std::string_view endpoint, std::string_view subject,
                                       int64_t nowUnixSeconds);

// Whether contact may be the JWT's sub: a mailto: address or an https: URL.
bool isVapidContact(std::string_view contact);

}  // namespace qp::push
