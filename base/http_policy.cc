#include "base/http_policy.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include "base/text.h"

namespace qp {
namespace {

// s with ASCII letters in lower case.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An IP address literal's bytes (4 or 16 of them) and its family.
struct IPAddr {
  unsigned char bytes[16] = {};
  int family = 0;
  size_t size() const { return family == AF_INET ? 4 : 16; }
};

// host as an IPv4 or IPv6 literal; nullopt when it is neither.
std::optional<IPAddr> parseIP(const std::string& host) {
  IPAddr ip;
  if (inet_pton(AF_INET, host.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, host.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

// s as a decimal number of at most five digits; nullopt for anything else
// (empty, a sign, other characters), so a malformed entry matches nothing.
std::optional<int> parseSmallNumber(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Whether the first bits of a and b agree.
bool samePrefix(const IPAddr& a, const IPAddr& b, int bits) {
  for (int i = 0; i < bits; i++) {
    int mask = 0x80 >> (i % 8);
    if ((a.bytes[i / 8] & mask) != (b.bytes[i / 8] & mask)) return false;
  }
  return true;
}

// Whether host (a name) ends in "." + name.
bool isSubdomainOf(const std::string& host, const std::string& name) {
  return host.size() > name.size() && host.compare(host.size() - name.size(), name.size(), name) == 0 &&
         host[host.size() - name.size() - 1] == '.';
}

// Whether one NO_PROXY entry (trimmed, lower case, not empty) matches.
bool entryMatches(const std::string& entry, const std::string& host, const std::optional<IPAddr>& hostIP, int port) {
  if (entry == "*") return true;
  if (size_t slash = entry.find('/'); slash != std::string::npos) {
    std::optional<IPAddr> net = parseIP(entry.substr(0, slash));
    if (!hostIP || !net || net->family != hostIP->family) return false;
    std::optional<int> bits = parseSmallNumber(std::string_view(entry).substr(slash + 1));
    if (!bits || *bits > static_cast<int>(net->size() * 8)) return false;
    return samePrefix(*net, *hostIP, *bits);
  }
  std::string name = entry;
  int entryPort = 0;
  if (entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string::npos) return false;
    name = entry.substr(1, close - 1);
    if (entry.size() > close + 1) {
      if (entry[close + 1] != ':') return false;
      std::optional<int> p = parseSmallNumber(std::string_view(entry).substr(close + 2));
      if (!p) return false;
      entryPort = *p;
    }
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    size_t colon = entry.find(':');
    name = entry.substr(0, colon);
    std::optional<int> p = parseSmallNumber(std::string_view(entry).substr(colon + 1));
    if (!p) return false;
    entryPort = *p;
  }
  if (entryPort != 0 && entryPort != port) return false;
  if (name.rfind("*.", 0) == 0) name.erase(0, 2);
  if (!name.empty() && name.front() == '.') name.erase(0, 1);
  if (name.empty()) return false;
  if (hostIP) {
    std::optional<IPAddr> ip = parseIP(name);
    return ip && ip->family == hostIP->family && std::memcmp(ip->bytes, hostIP->bytes, ip->size()) == 0;
  }
  return host == name || isSubdomainOf(host, name);
}

// The first non-empty value among the names.
std::string firstVar(const GetenvFunc& getenv, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    std::string v = getenv(n);
    if (!v.empty()) return v;
  }
  return "";
}

}  // namespace

std::string urlScheme(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return "";
  for (size_t i = 1; i < colon; i++) {
    auto c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return "";
  }
  return toLower(url.substr(0, colon));
}

std::string methodWord(std::string_view method) {
  std::string out = toLower(method.empty() ? "GET" : method);
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || kSymbols.find(c) != std::string_view::npos;
  });
}

bool validHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool isLoopbackHost(std::string_view host) {
  std::string h = toLower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost") return true;
  std::optional<IPAddr> ip = parseIP(h);
  if (!ip) return false;
  if (ip->family == AF_INET) return ip->bytes[0] == 127;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kMapped4[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip->bytes, kLoopback6, 16) == 0) return true;
  return std::memcmp(ip->bytes, kMapped4, 12) == 0 && ip->bytes[12] == 127;
}

bool noProxyMatches(std::string_view noProxy, const std::string& host, int port) {
  std::optional<IPAddr> hostIP = parseIP(host);
  for (const std::string& raw : splitString(noProxy, ',')) {
    std::string entry = toLower(trimSpace(raw));
    if (!entry.empty() && entryMatches(entry, host, hostIP, port)) return true;
  }
  return false;
}

std::string proxyFor(const GetenvFunc& getenv, const std::string& scheme, const std::string& host, int port) {
  if (isLoopbackHost(host)) return "";
  std::string proxy = scheme == "https" ? firstVar(getenv, {"HTTPS_PROXY", "https_proxy"})
                                        : firstVar(getenv, {"HTTP_PROXY", "http_proxy"});
  if (proxy.empty()) return "";
  if (noProxyMatches(firstVar(getenv, {"NO_PROXY", "no_proxy"}), host, port)) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

bool isDomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  if (parseIP(sub)) return false;
  return isSubdomainOf(sub, parent);
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool redirectBecomesGet(long status, std::string_view method) {
  return (status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD";
}

}  // namespace qp
