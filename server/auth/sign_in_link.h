// One-time sign-in links for a browser without mail: a sign-in session
// (the kind a mailed code leads to, kept by its SHA-256) whose id travels
// in the fragment of the web app's address, <public-url>/#/link/<id>. A
// fragment never reaches a server, so a chat app's link preview cannot use
// it up; the page redeems it with POST /auth/session, once.
#pragma once

#include <string>

#include "base/result.h"
#include "server/store/store.h"

namespace qp::server {

// How long a link lives: printed by `user link`, and shown by the web app
// to sign in another device.
constexpr Millis kCommandLinkLife = 15LL * 60 * 1000;
constexpr Millis kDeviceLinkLife = 5LL * 60 * 1000;

// Stores a new sign-in session for userId that ends at expiresAt and gives
// its link under publicUrl (no trailing '/'). Fails when the random
// generator or the store does.
Result<std::string> makeSignInLink(Store& s, int64_t userId, const std::string& publicUrl, Millis expiresAt);

}  // namespace qp::server
