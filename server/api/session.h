// The web app's browser session: a cookie made from a verified sign-in,
// accepted by every call in place of a bearer token, with the origin rule
// that keeps other sites from acting for the user.
#pragma once

#include <string>
#include <string_view>

#include "server/http/message.h"

namespace qp::server {

// The cookie's name and life. Over TLS the name has the __Host- prefix,
// so that no other host (a sibling subdomain) can set or shadow it; a
// cookie of the plain name, set before, is still read until it expires.
constexpr std::string_view kSessionCookieName = "quillpost_session";
constexpr std::string_view kSecureSessionCookieName = "__Host-quillpost_session";
constexpr int64_t kBrowserSessionSeconds = 30LL * 24 * 3600;

// A short name for the browser that sent userAgent ("Firefox on
// Android"), shown in its user's list of sessions and as who answered;
// for an unknown one its first word, cut to fit.
std::string deviceName(std::string_view userAgent);

// The value of the session cookie in req's Cookie headers (the prefixed
// name first), or "".
std::string sessionCookie(const Request& req);

// The Set-Cookie value that stores value for maxAgeSeconds (0 clears it):
// HttpOnly, SameSite=Strict, Path=/, and when secure the prefixed name
// and Secure. plainName names the cookie without the prefix whatever
// secure says (to clear a cookie set before).
std::string sessionCookieHeader(std::string_view value, int64_t maxAgeSeconds, bool secure, bool plainName = false);

// Whether a cookie-authenticated request may proceed: reads (GET, HEAD,
// OPTIONS) always, anything else only with an Origin header equal to
// origin.
bool originAllowed(const Request& req, std::string_view origin);

// The origin of an absolute URL: scheme, host and port, lower case, with
// the scheme's default port left out ("https://Q.example:443/x" gives
// "https://q.example"); "" for anything else.
std::string originOf(std::string_view url);

}  // namespace qp::server
