// A browser's push subscription as the app posts it, and the checks it must
// pass before the service will ever send to it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qp::push {

// How many subscriptions one user may have (one per browser and device);
// a new one past it is refused, and gone or failing ones are deleted as
// pushes find them out.
inline constexpr size_t kMaxSubscriptionsPerUser = 20;

// A checked subscription; keys are raw bytes (decoded from base64url).
struct PushSubscription {
  std::string endpoint;
  std::string p256dh;  // 65-byte P-256 point
  std::string auth;    // 16 bytes
};

// Checks a posted subscription: endpoint an https:// URL of at most 2,048
// bytes, p256dh the base64url of a valid P-256 point, auth the base64url
// of 16 bytes. Unless allowPrivate, a host that is a loopback, private or
// link-local address (or "localhost") is refused; a name is judged again by
// the address actually connected to when sending. The error's message is
// the reason shown to the client (a 422).
Result<PushSubscription> checkSubscription(std::string_view endpoint, std::string_view p256dh,
                                           std::string_view auth, bool allowPrivate);

}  // namespace qp::push
