#include "server/auth/sign_in_link.h"

#include "server/auth/secrets.h"

namespace qp::server {

Result<std::string> makeSignInLink(Store& s, int64_t userId, const std::string& publicUrl, Millis expiresAt) {
  auto session = randomToken();
  if (!session.ok()) return session.err();
  if (Error e = s.putSession(sha256Hex(session.value()), userId, expiresAt)) return e;
  return publicUrl + "/#/link/" + session.value();
}

}  // namespace qp::server
