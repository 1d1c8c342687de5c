#include "server/push/subscription.h"

#include <arpa/inet.h>

#include "base/base64.h"
#include "server/push/netaddr.h"
#include "server/push/p256.h"
#include "server/push/vapid.h"

namespace qp::push {
namespace {

bool isNumericAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool isLocalName(std::string_view host) {
  constexpr std::string_view kSuffix = ".localhost";
  return host == "localhost" ||
         (host.size() > kSuffix.size() && host.substr(host.size() - kSuffix.size()) == kSuffix);
}

}  // namespace

Result<PushSubscription> checkSubscription(std::string_view endpoint, std::string_view p256dh,
                                           std::string_view auth, bool allowPrivate) {
  if (endpoint.size() > 2048) return newError("endpoint is longer than 2048 bytes");
  if (!httpsOrigin(endpoint).ok()) return newError("endpoint must be an https:// URL");
  for (char c : endpoint) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return newError("endpoint must be an https:// URL");
  }
  if (!allowPrivate) {
    std::string host = urlHost(endpoint);
    if (isLocalName(host) || (isNumericAddress(host) && isPrivateAddress(host)))
      return newError("endpoint must not be on a loopback, private or link-local address");
  }
  auto point = base64UrlDecode(p256dh);
  if (!point || !isP256Point(*point)) return newError("keys.p256dh must be a P-256 public key in base64url");
  auto secret = base64UrlDecode(auth);
  if (!secret || secret->size() != 16) return newError("keys.auth must be 16 bytes in base64url");
  return PushSubscription{std::string(endpoint), std::move(*point), std::move(*secret)};
}

}  // namespace qp::push
