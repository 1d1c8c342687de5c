#include "server/mail/smtp_url.h"

#include "base/text.h"

namespace qp {
namespace {

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

Result<SmtpUrl> parseSmtpUrl(const std::string& url) {
  auto bad = [&](const std::string& why) { return newError("invalid SMTP URL: " + why); };
  SmtpUrl out;
  std::string_view rest = url;
  size_t sep = rest.find("://");
  std::string scheme(rest.substr(0, sep == std::string_view::npos ? 0 : sep));
  if (equalFoldASCII(scheme, "smtp")) {
    out.port = 587;
  } else if (equalFoldASCII(scheme, "smtps")) {
    out.implicitTls = true;
    out.port = 465;
  } else {
    return bad("it must start with smtp:// or smtps://");
  }
  rest.remove_prefix(sep + 3);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find_first_of("/?#") != std::string_view::npos) return bad("it must have no path, query or fragment");

  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    size_t colon = info.find(':');
    std::optional<std::string> user = percentDecode(info.substr(0, colon), false, true);
    if (!user) return bad("malformed percent escape in the user name");
    out.user = std::move(*user);
    if (colon != std::string_view::npos) {
      std::optional<std::string> password = percentDecode(info.substr(colon + 1), false, true);
      if (!password) return bad("malformed percent escape in the password");
      out.password = std::move(*password);
    }
    if (out.user.empty()) return bad("empty user name");
  }

  std::string_view portText;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad("unclosed [ in the host");
    out.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (out.host.empty() || out.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
      return bad("malformed IPv6 address");
    }
    if (!rest.empty()) {
      if (rest.front() != ':') return bad("unexpected text after the host");
      portText = rest.substr(1);
      if (portText.empty()) return bad("empty port");
    }
  } else {
    size_t colon = rest.find(':');
    out.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = rest.substr(colon + 1);
      if (portText.empty()) return bad("empty port");
    }
    if (out.host.empty()) return bad("no host");
    for (char c : out.host) {
      if (!isHostChar(c)) return bad("malformed host " + quote(out.host));
    }
  }
  // The port is never quoted: in "smtp://user:secret" (no host) the
  // password stands where the port would.
  if (!portText.empty()) {
    int port = 0;
    for (char c : portText) {
      if (c < '0' || c > '9' || port > 65535) return bad("malformed port");
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return bad("port out of range 1-65535");
    out.port = port;
  }
  return out;
}

std::string describeSmtpUrl(const SmtpUrl& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return std::string(url.implicitTls ? "smtps://" : "smtp://") + host + ":" + std::to_string(url.port);
}

}  // namespace qp
