// The HTTP client's pure rules, apart from the transport: which schemes and
// header texts are sendable, which proxy a request goes through, and which
// redirects keep the caller's credentials. Nothing here opens a socket.
//
// Hosts are given as the URL parser gives them back: lower case, an IPv6
// literal without its brackets.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace qp {

// Reads one environment variable; "" when it is unset.
using GetenvFunc = std::function<std::string(const std::string&)>;

// The scheme at the front of a URL (a letter, then letters, digits, "+",
// "-" or ".", then ":"), lower-cased; "" when there is none.
std::string urlScheme(std::string_view url);

// "POST" -> "Post": the operation word of error texts ("" counts as GET).
std::string methodWord(std::string_view method);

// Whether name is an RFC 9110 token, so a sendable header name.
bool validHeaderName(std::string_view name);

// Whether value holds no CR, LF or NUL (any of which would end the header
// early and let the value forge another).
bool validHeaderValue(std::string_view value);

// Whether host is "localhost" or a loopback address (127.0.0.0/8, ::1, or
// ::ffff:127.x.y.z): the machine itself, which no proxy can reach for us.
bool isLoopbackHost(std::string_view host);

// Whether the NO_PROXY list excludes host:port from proxying. The list is
// comma-separated, case-insensitive, blanks around entries ignored:
//   "*"                 every host;
//   "example.com"       that host and its subdomains (a leading "." or
//                       "*." is allowed and means the same);
//   "10.1.2.3", "::1"   that address; "10.0.0.0/8", "fd00::/8" every
//                       address in the block;
// a host or address entry may end in ":port" ("[::1]:8080" for IPv6) to
// match that port only. A malformed entry matches nothing.
bool noProxyMatches(std::string_view noProxy, const std::string& host, int port);

// The proxy URL for a request ("" for a direct connection): HTTPS_PROXY
// for https, HTTP_PROXY for http (upper case first, then lower case),
// unless the host is loopback or NO_PROXY (or no_proxy) names it. A proxy
// given without a scheme is taken as http://.
std::string proxyFor(const GetenvFunc& getenv, const std::string& scheme, const std::string& host, int port);

// Whether sub is the host parent or one of its subdomains; an address
// literal has no subdomains.
bool isDomainOrSubdomain(const std::string& sub, const std::string& parent);

// The redirect statuses that are followed when they carry a Location.
bool isRedirectStatus(long status);

// Whether a redirect with this status turns the request into a GET without
// a body: 301, 302 and 303 do so for every method but GET and HEAD.
bool redirectBecomesGet(long status, std::string_view method);

}  // namespace qp
