// Signing in through a real server for tests: the mailed code, the
// sign-in session it gives, and a browser session's cookie.
#pragma once

#include <string>

#include "testing/server_process.h"

namespace qp::testing {

// Signs email in by mailed code through the server (reading the code of
// this sign-in's own mail, the earlier ones removed): the verified sign-in
// session's id, or "" when a step failed.
std::string signInSession(ServerProcess& server, const std::string& email);
// A browser session of email, begun by a browser that says it is
// userAgent (none when empty): the cookie's value that POST /auth/session
// sets, or "" when a step failed.
std::string browserCookie(ServerProcess& server, const std::string& email, const std::string& userAgent = "");

}  // namespace qp::testing
