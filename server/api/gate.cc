#include "server/api/gate.h"

#include "base/text.h"
#include "server/api/session.h"
#include "server/auth/secrets.h"
#include "server/client_key.h"

namespace qp::server {
namespace {

constexpr const char* kUnauthorized = "invalid or missing API token";

}  // namespace

Gate::Gate(const ServiceSettings& settings, const ServiceClock& clock, const Logger& log, StoreExecutor& db,
           bool sharedLimits)
    : settings_(settings),
      clock_(clock),
      log_(log),
      db_(db),
      sharedLimits_(sharedLimits),
      postLimits_(settings.postBurst, settings.postRate) {}

Credential Gate::credentialOf(const Request& req, Scope needs) const {
  Credential c;
  c.needs = needs;
  std::string auth = req.header("Authorization");
  std::string_view v = trimSpace(auth);
  constexpr std::string_view kScheme = "bearer ";
  if (v.size() > kScheme.size() && equalFoldASCII(v.substr(0, kScheme.size()), kScheme)) {
    std::string_view token = trimSpace(v.substr(kScheme.size()));
    if (token.empty()) return c;
    c.kind = Credential::Kind::Token;
    c.hash = sha256Hex(token);
    return c;
  }
  // Without a bearer token, the web app's session cookie.
  std::string cookie = sessionCookie(req);
  if (cookie.empty()) return c;
  c.kind = Credential::Kind::Cookie;
  c.hash = sha256Hex(cookie);
  c.crossOrigin = !originAllowed(req, settings_.origin);
  return c;
}

Result<Admission> Gate::admit(Store& s, const Credential& c, Millis now) {
  Admission a;
  std::optional<Bearer> bearer;
  if (c.kind != Credential::Kind::None) {
    auto found = c.kind == Credential::Kind::Token ? s.authenticate(c.hash, now) : s.browserSessionUser(c.hash, now);
    if (!found.ok()) return found.err();
    bearer = std::move(found.value());
  }
  if (!bearer) {
    a.refused = Rejection{401, kUnauthorized};
  } else if (c.crossOrigin) {
    a.refused = Rejection{403, "cross-origin request refused"};
  } else if (bearer->scope == Scope::Agent && c.needs == Scope::Full) {
    a.refused = Rejection{403, std::string(kAgentRefused)};
  } else {
    a.userId = bearer->userId;
    a.scope = bearer->scope;
    a.label = std::move(bearer->label);
    a.expiresAt = bearer->expiresAt;
  }
  return a;
}

Result<Admission> Gate::admitPost(Store& s, const Credential& c, Millis now, SteadyTime steadyNow,
                                  std::optional<RateDecision>& taken) {
  auto a = admit(s, c, now);
  if (!a.ok() || a.value().refused) return a;
  // One bucket per token (or browser session).
  RateDecision d;
  if (!sharedLimits_) {
    if (!taken) {
      std::lock_guard<std::mutex> lock(postLimitsMu_);
      taken = postLimits_.take(c.hash, steadyNow);
    }
    d = *taken;
  } else if (settings_.postRate > 0) {
    auto shared = s.takeToken(c.hash, settings_.postBurst, settings_.postRate, now);
    if (!shared.ok()) return shared.err();
    d = shared.value();
  }
  if (!d.allowed) {
    a.value().refused = Rejection{429, "too many requests"};
    a.value().retryAfterSeconds = d.retryAfterSeconds;
  }
  return a;
}

Response Gate::refusal(const Admission& a) {
  Response r = errorResponse(a.refused->status, a.refused->message);
  if (a.refused->status == 429) r.headers.emplace_back("Retry-After", std::to_string(a.retryAfterSeconds));
  return r;
}

Response Gate::credentialEnded() { return errorResponse(401, kUnauthorized); }

Holder Gate::holder(const Request& req, const Credential& c, int64_t userId) const {
  return Holder{userId, c.kind == Credential::Kind::Cookie, c.hash,
                settings_.trustProxy ? clientOf(req) : std::string()};
}

Response Gate::tooManyHeld(HoldAdmission refused) {
  Response r = errorResponse(429, refused == HoldAdmission::ClientFull ? "too many held requests from this client"
                                                                      : "too many held requests");
  r.headers.emplace_back("Retry-After", "1");
  return r;
}

std::string Gate::clientOf(const Request& req) const {
  if (settings_.trustProxy && req.hasHeader("X-Forwarded-For")) {
    // The last entry is the one our proxy added; earlier ones are the
    // client's own say.
    std::string all;
    for (const auto& [k, v] : req.headers) {
      if (!equalFoldASCII(k, "X-Forwarded-For")) continue;
      if (!all.empty()) all += ",";
      all += v;
    }
    std::vector<std::string> parts = splitString(all, ',');
    std::string_view last = trimSpace(parts.back());
    if (!last.empty()) return clientKey(last);
  }
  return clientKey(req.remoteAddress);
}

asio::awaitable<std::variant<int64_t, Response>> Gate::requireUser(const Request& req, Scope needs) {
  co_return co_await requireUser(credentialOf(req, needs));
}

asio::awaitable<std::variant<int64_t, Response>> Gate::requireUser(Credential cred) {
  auto who = co_await require(std::move(cred));
  if (auto* r = std::get_if<Response>(&who)) co_return std::move(*r);
  co_return std::get<Admission>(who).userId;
}

asio::awaitable<std::variant<Admission, Response>> Gate::require(Credential cred) {
  Millis now = clock_.wall();
  auto who = co_await db_.call([&](Store& s) { return admit(s, cred, now); });
  if (!who.ok()) co_return storeFailure(log_, who.err());
  if (who.value().refused) co_return refusal(who.value());
  co_return std::move(who.value());
}

}  // namespace qp::server
