#include "server/push/vapid.h"

#include <cctype>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"

namespace qp::push {

Result<std::string> httpsOrigin(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() || !equalFoldASCII(url.substr(0, kScheme.size()), kScheme))
    return newError("not an https:// URL");
  std::string_view rest = url.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return newError("user information in the URL");
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return newError("unclosed IPv6 address");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return newError("malformed host");
      port = after.substr(1);
    }
  } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return newError("no host in the URL");
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) == 0 && c != '.' && c != '-' && c != '[' && c != ']' && c != ':')
      return newError("malformed host");
  }
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
    return newError("malformed port");
  int portNumber = 443;
  if (!port.empty()) {
    portNumber = 0;
    for (char c : port) portNumber = portNumber * 10 + (c - '0');
    if (portNumber == 0 || portNumber > 65535) return newError("malformed port");
  }
  std::string origin = "https://";
  for (char c : host) origin += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (portNumber != 443) origin += ":" + std::to_string(portNumber);
  return origin;
}

Result<std::string> vapidToken(const P256Key& key, std::string_view endpoint, std::string_view subject,
                               int64_t nowUnixSeconds) {
  auto aud = httpsOrigin(endpoint);
  if (!aud.ok()) return wrapError("VAPID audience: ", aud.err());
  JsonWriter claims;
  claims.beginObject()
      .key("aud")
      .string(aud.value())
      .key("exp")
      .integer(nowUnixSeconds + kVapidLifetimeSeconds)
      .key("sub")
      .string(subject)
      .endObject();
  std::string signingInput =
      base64UrlEncode(R"({"typ":"JWT","alg":"ES256"})") + "." + base64UrlEncode(claims.str());
  auto sig = key.signEs256(signingInput);
  if (!sig.ok()) return wrapError("VAPID: ", sig.err());
  return signingInput + "." + base64UrlEncode(sig.value());
}

Result<std::string> vapidAuthorization(const P256Key& key, std::string_view endpoint, std::string_view subject,
                                       int64_t nowUnixSeconds) {
  auto token = vapidToken(key, endpoint, subject, nowUnixSeconds);
  if (!token.ok()) return token.err();
  return "vapid t=" + token.value() + ", k=" + base64UrlEncode(key.publicPoint());
}

bool isVapidContact(std::string_view contact) {
  auto startsWith = [&](std::string_view p) {
    return contact.size() > p.size() && equalFoldASCII(contact.substr(0, p.size()), p);
  };
  if (startsWith("mailto:")) return contact.find('@') != std::string_view::npos;
  if (startsWith("https://")) return httpsOrigin(contact).ok();
  return false;
}

}  // namespace qp::push
