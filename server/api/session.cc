#include "server/api/session.h"

#include <algorithm>

#include "base/text.h"

namespace qp::server {
namespace {

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string deviceName(std::string_view userAgent) {
  auto has = [&](std::string_view word) { return userAgent.find(word) != std::string_view::npos; };
  // In this order: Edge and Chrome name Safari too, and Chrome on Android
  // names Linux.
  const char* browser = has("Firefox/")                      ? "Firefox"
                        : has("Edg/")                        ? "Edge"
                        : has("Chrome/") || has("Chromium/") ? "Chrome"
                        : has("Safari/")                     ? "Safari"
                                                             : nullptr;
  const char* system = has("iPhone")     ? "iPhone"
                       : has("iPad")     ? "iPad"
                       : has("Android")  ? "Android"
                       : has("Mac OS X") ? "macOS"
                       : has("Windows")  ? "Windows"
                       : has("CrOS")     ? "ChromeOS"
                       : has("Linux")    ? "Linux"
                                         : nullptr;
  if (browser != nullptr && system != nullptr) return std::string(browser) + " on " + system;
  if (browser != nullptr) return browser;
  if (system != nullptr) return std::string("a browser on ") + system;
  std::string_view first = trimSpace(userAgent);
  first = first.substr(0, std::min(first.find(' '), size_t{40}));
  return first.empty() ? "a browser" : std::string(first);
}

std::string sessionCookie(const Request& req) {
  std::string plain;
  for (const auto& [k, v] : req.headers) {
    if (!equalFoldASCII(k, "Cookie")) continue;
    for (const std::string& part : splitString(v, ';')) {
      std::string_view pair = trimSpace(part);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view name = trimSpace(pair.substr(0, eq));
      if (name == kSecureSessionCookieName) return std::string(trimSpace(pair.substr(eq + 1)));
      if (name == kSessionCookieName && plain.empty()) plain = std::string(trimSpace(pair.substr(eq + 1)));
    }
  }
  return plain;
}

std::string sessionCookieHeader(std::string_view value, int64_t maxAgeSeconds, bool secure, bool plainName) {
  std::string_view name = secure && !plainName ? kSecureSessionCookieName : kSessionCookieName;
  std::string out = std::string(name) + "=" + std::string(value) +
                    "; Path=/; Max-Age=" + std::to_string(maxAgeSeconds) + "; HttpOnly; SameSite=Strict";
  if (secure) out += "; Secure";
  return out;
}

bool originAllowed(const Request& req, std::string_view origin) {
  if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return true;
  if (origin.empty()) return false;
  return req.hasHeader("Origin") && originOf(req.header("Origin")) == origin;
}

std::string originOf(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  std::string scheme = lowerASCII(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return "";
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string host = lowerASCII(rest.substr(0, end));
  if (host.empty() || host.find('@') != std::string::npos) return "";
  std::string_view defaultPort = scheme == "https" ? ":443" : ":80";
  if (host.size() > defaultPort.size() && host.ends_with(defaultPort)) host.resize(host.size() - defaultPort.size());
  return scheme + "://" + host;
}

}  // namespace qp::server
