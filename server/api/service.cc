#include "server/api/service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

#include "base/text.h"
#include "server/api/session.h"
#include "server/api/webapp.h"
#include "server/auth/secrets.h"

namespace qp::server {

ServiceClock ServiceClock::real() {
  ServiceClock c;
  c.wall = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  c.steady = [] { return std::chrono::steady_clock::now(); };
  return c;
}

Service::Service(asio::any_io_executor ex, Store& store, const Logger& log, ServiceSettings settings,
                 ServiceClock clock)
    : ex_(std::move(ex)),
      store_(store),
      log_(log),
      db_(store, log, ex_),
      settings_(settings),
      clock_(std::move(clock)),
      postLimits_(settings.postBurst, settings.postRate),
      codeByAddress_(5, std::chrono::hours(1)),
      codeByClient_(20, std::chrono::hours(1)),
      houseTimer_(ex_) {
  if (clock_.jumps != nullptr) {
    jumpWaker_ = clock_.jumps->jumpWakers().add([this, life = std::weak_ptr<int>(life_)] {
      asio::post(ex_, [this, life] {
        if (!life.expired()) followJump();
      });
    });
  }
}

Service::~Service() {
  if (clock_.jumps != nullptr) clock_.jumps->jumpWakers().remove(jumpWaker_);
}

void Service::setMailer(Mailer* mailer, BackgroundRunner runner) {
  mailer_ = mailer;
  runner_ = std::move(runner);
}

Error Service::init() {
  auto fresh = newServerSecret();
  if (!fresh.ok()) return fresh.err();
  auto secret = store_.serverSecret(fresh.value());
  if (!secret.ok()) return secret.err();
  secret_ = secret.value();
  sharedLimits_ = store_.keepsRateLimits();
  return nullptr;
}

void Service::addRoutes(Router& router) {
  auto bind = [this](asio::awaitable<Response> (Service::*fn)(Request&, Exchange&)) {
    return [this, fn](Request& req, Exchange& ex) { return (this->*fn)(req, ex); };
  };
  // The program's wire.
  router.add("POST", "/notifications", bind(&Service::postNotification));
  router.add("POST", "/questions", bind(&Service::postQuestion));
  router.add("GET", "/questions/{id}/answer", bind(&Service::pollAnswer));
  router.add("POST", "/auth/otp/request", bind(&Service::requestCode));
  router.add("POST", "/auth/otp/verify", bind(&Service::verifyCode));
  router.add("POST", "/tokens", bind(&Service::createToken));
  // The web app's browser session.
  router.add("POST", "/auth/session", bind(&Service::startSession));
  router.add("POST", "/auth/logout", bind(&Service::logout));
  // Web Push.
  router.add("GET", "/push/key", bind(&Service::pushKey));
  router.add("POST", "/push/subscriptions", bind(&Service::subscribe));
  router.add("DELETE", "/push/subscriptions", bind(&Service::unsubscribe));
  // The phone's and other clients' calls.
  router.add("POST", "/questions/{id}/answer", bind(&Service::postAnswer));
  router.add("DELETE", "/questions/{id}", bind(&Service::deleteQuestion));
  router.add("GET", "/inbox", bind(&Service::getInbox));
  router.add("GET", "/events", bind(&Service::getEvents));
  router.add("GET", "/tokens", bind(&Service::listTokens));
  router.add("DELETE", "/tokens/{name}", bind(&Service::revokeToken));
  // Open to all, revealing no user's data.
  router.add("GET", "/healthz", bind(&Service::health));
  router.add("GET", "/metrics", bind(&Service::metrics));
  // The phone web app.
  addWebAppRoutes(router);
}

Credential Service::credentialOf(const Request& req) const {
  Credential c;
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
  c.crossOrigin = !originAllowed(req, origin_);
  return c;
}

Result<Admission> Service::admit(Store& s, const Credential& c, Millis now) {
  Admission a;
  std::optional<int64_t> user;
  if (c.kind != Credential::Kind::None) {
    auto found = c.kind == Credential::Kind::Token ? s.authenticate(c.hash, now) : s.browserSessionUser(c.hash, now);
    if (!found.ok()) return found.err();
    user = found.value();
  }
  if (!user) {
    a.refused = Rejection{401, "invalid or missing API token"};
  } else if (c.crossOrigin) {
    a.refused = Rejection{403, "cross-origin request refused"};
  } else {
    a.userId = *user;
  }
  return a;
}

Result<Admission> Service::admitPost(Store& s, const Credential& c, Millis now, SteadyTime steadyNow,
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

Response Service::refusal(const Admission& a) {
  Response r = errorResponse(a.refused->status, a.refused->message);
  if (a.refused->status == 429) r.headers.emplace_back("Retry-After", std::to_string(a.retryAfterSeconds));
  return r;
}

asio::awaitable<std::variant<int64_t, Response>> Service::requireUser(const Request& req) {
  Credential cred = credentialOf(req);
  Millis now = clock_.wall();
  auto who = co_await db_.call([&](Store& s) { return admit(s, cred, now); });
  if (!who.ok()) co_return storeFailure(who.err());
  if (who.value().refused) co_return refusal(who.value());
  co_return who.value().userId;
}

std::string Service::clientAddress(const Request& req) const {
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
    if (!last.empty()) return std::string(last);
  }
  return req.remoteAddress;
}

Response Service::storeFailure(const Error& err) {
  log_.error(err.message());
  return errorResponse(500, "internal error");
}

SteadyTime Service::steadyAt(Millis wall) const {
  return clock_.steady() + std::chrono::milliseconds(wall - clock_.wall());
}

void Service::countRequest(std::string_view route, int status) {
  ++requestCounts_[{std::string(route), status}];
}

void Service::setConnectionGauges(std::function<size_t()> connections, std::function<size_t()> held) {
  connections_ = std::move(connections);
  held_ = std::move(held);
}

void Service::start() {
  db_.start();
  startHousekeeping();
}

void Service::stop() {
  stopped_ = true;
  houseTimer_.cancel();
}

void Service::schedule(Millis due) {
  if (stopped_) return;
  if (houseDue_ && *houseDue_ <= due) return;
  houseDue_ = due;
  houseTimer_.expires_at(steadyAt(due));
  houseTimer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    houseDue_.reset();
    startHousekeeping();
  });
}

void Service::followJump() {
  if (stopped_) return;
  houseDue_.reset();
  houseTimer_.cancel();
  startHousekeeping();
}

void Service::startHousekeeping() { asio::co_spawn(ex_, housekeeping(), asio::detached); }

asio::awaitable<void> Service::housekeeping() {
  Millis now = clock_.wall();
  const Millis retention = settings_.retentionDays * 24 * 3600 * 1000;
  struct Found {
    Result<std::vector<Question>> expired = std::vector<Question>();
    Result<int64_t> removed = int64_t{0};
    Result<std::optional<Millis>> next = std::optional<Millis>();
    Result<std::optional<Millis>> oldest = std::optional<Millis>();
  };
  // One call: expiries, retention and the next due times together.
  Found f = co_await db_.call([&](Store& s) {
    Found out;
    out.expired = s.expireDue(now);
    out.removed = s.deleteOlderThan(now - retention);
    out.next = s.nextExpiry();
    out.oldest = s.oldestClosed();
    return out;
  });
  auto& expired = f.expired;
  if (!expired.ok()) {
    log_.error(expired.err().message());
  } else {
    for (const Question& q : expired.value()) {
      hub_.questionChanged(q);
      hub_.userEvent(q.userId);
      pushQuestion(q, "expired");
    }
  }
  if (!f.removed.ok()) log_.error(f.removed.err().message());
  // The next due time: the earliest expiry, or the day the oldest closed
  // item passes the retention. Nothing wakes in between.
  std::optional<Millis> due;
  auto& next = f.next;
  if (next.ok() && next.value()) due = *next.value();
  auto& oldest = f.oldest;
  if (oldest.ok() && oldest.value()) {
    Millis d = *oldest.value() + retention;
    if (!due || d < *due) due = d;
  }
  if (due) schedule(std::max(*due, now + 1));
}

}  // namespace qp::server
