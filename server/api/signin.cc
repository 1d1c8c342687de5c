#include "server/api/signin.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "server/api/gate.h"
#include "server/api/session.h"
#include "server/api/validate.h"
#include "server/auth/secrets.h"
#include "server/auth/sign_in_link.h"
#include "server/client_key.h"
#include "server/mail/address.h"
#include "server/qr_code.h"

namespace qp::server {
namespace {

constexpr Millis kCodeLife = 10LL * 60 * 1000;
constexpr Millis kSessionLife = 10LL * 60 * 1000;
constexpr int kCodeTries = 5;

// The prefixes of the sign-in limits' keys in the store.
constexpr std::string_view kClientKey = "client:";
constexpr std::string_view kAddressKey = "address:";
constexpr std::string_view kTriesKey = "tries:";

// The name under which a user's device links are counted, as an
// address's codes are.
std::string deviceLinkLimitName(int64_t userId) { return "link:" + std::to_string(userId); }

Response limited(const RateDecision& d) {
  Response r = errorResponse(429, "too many sign-in requests");
  r.headers.emplace_back("Retry-After", std::to_string(d.retryAfterSeconds));
  return r;
}

}  // namespace

SignInLimits::SignInLimits(const ApiContext& ctx) : ctx_(ctx) {}

asio::awaitable<std::optional<Response>> SignInLimits::takeAll(std::vector<WindowLimit> limits) {
  Millis wall = ctx_.clock.wall();
  auto taken = co_await ctx_.db.call([&](Store& s) { return s.takeWindows(limits, wall); });
  if (!taken.ok()) co_return ctx_.storeFailure(taken.err());
  if (!taken.value().allowed) co_return limited(taken.value());
  co_return std::nullopt;
}

asio::awaitable<std::optional<Response>> SignInLimits::take(const std::string& client, const std::string& email) {
  std::vector<WindowLimit> limits{{std::string(kClientKey) + client, kPerClient, kWindow},
                                  {std::string(kAddressKey) + email, kPerAddress, kWindow}};
  co_return co_await takeAll(std::move(limits));
}

asio::awaitable<std::optional<Response>> SignInLimits::takeTry(const std::string& client) {
  std::vector<WindowLimit> limits{{std::string(kTriesKey) + client, kTriesPerClient, kWindow}};
  co_return co_await takeAll(std::move(limits));
}

std::vector<std::string> signInLimitKeys(std::string_view who, std::optional<int64_t> userOfWho) {
  if (who.empty()) return {};
  if (who.find('@') != std::string_view::npos) {
    if (!isValidEmailAddress(who)) return {};
    std::vector<std::string> keys{std::string(kAddressKey) + canonicalEmailAddress(who)};
    if (userOfWho) keys.push_back(std::string(kAddressKey) + deviceLinkLimitName(*userOfWho));
    return keys;
  }
  boost::system::error_code bad;
  auto addr = boost::asio::ip::make_address(std::string(who), bad);
  if (bad) return {};
  std::string client = clientKey(addr);
  return {std::string(kClientKey) + client, std::string(kTriesKey) + client};
}

SignInApi::SignInApi(const ApiContext& ctx, MailSetup mail, std::string secret)
    : ctx_(ctx), mail_(std::move(mail)), secret_(std::move(secret)), limits_(ctx) {}

void SignInApi::addRoutes(Router& router) {
  router.add("POST", "/auth/otp/request", bindRoute(this, &SignInApi::requestCode));
  router.add("POST", "/auth/otp/verify", bindRoute(this, &SignInApi::verifyCode));
  // The web app's browser session.
  router.add("POST", "/auth/session", bindRoute(this, &SignInApi::startSession));
  router.add("POST", "/auth/logout", bindRoute(this, &SignInApi::logout));
  router.add("POST", "/auth/link", bindRoute(this, &SignInApi::deviceLink));
  router.add("GET", "/auth/sessions", bindRoute(this, &SignInApi::listSessions));
  router.add("DELETE", "/auth/sessions/{id}", bindRoute(this, &SignInApi::endSession));
}

asio::awaitable<Response> SignInApi::requestCode(Request& req, Exchange& /*ex*/) {
  std::string email;
  if (Error e = decodeJsonObject(req.body, {{"email", &email}})) {
    co_return errorResponse(400, "invalid JSON body: " + e.message());
  }
  if (!isValidEmailAddress(email)) co_return errorResponse(422, "not a valid e-mail address");
  email = canonicalEmailAddress(email);
  if (auto refused = co_await limits_.take(ctx_.gate.clientOf(req), email)) co_return std::move(*refused);

  // The same answer whether or not a code goes out, and before looking
  // the address up: neither it nor its time tells who has an account.
  asio::co_spawn(ctx_.ex, sendCode(std::move(email), life_), asio::detached);
  co_return jsonResponse(200, "{}");
}

asio::awaitable<void> SignInApi::sendCode(std::string email, std::weak_ptr<int> life) {
  auto user = co_await ctx_.db.call([&](Store& s) { return s.findUser(email); });
  if (life.expired()) co_return;
  if (!user.ok()) {
    ctx_.log.error("sign-in: " + user.err().message());
    co_return;
  }
  if (!user.value() && !ctx_.settings.openSignup) co_return;
  if (mail_.mailer == nullptr) {
    ctx_.log.warn("no mailer: a sign-in code cannot be sent");
    co_return;
  }
  auto code = randomCode();
  if (!code.ok()) {
    ctx_.log.error("sign-in: " + code.err().message());
    co_return;
  }
  std::string digest = hmacSha256Hex(secret_, email + "\n" + code.value());
  Millis expiresAt = ctx_.clock.wall() + kCodeLife;
  Error err = co_await ctx_.db.call([&](Store& s) { return s.putCode(email, digest, expiresAt); });
  if (life.expired()) co_return;
  if (err) {
    ctx_.log.error("sign-in: " + err.message());
    co_return;
  }
  MailMessage msg{email, "Your quillpost sign-in code",
                  "Your quillpost sign-in code is " + code.value() +
                      "\n\nIt works once, for 10 minutes. If you did not ask for it, ignore this message.\n"};
  mail_.runner([mailer = mail_.mailer, msg = std::move(msg), &log = ctx_.log] {
    if (Error e = mailer->send(msg)) log.error("sending a sign-in code failed: " + e.message());
  });
}

asio::awaitable<Response> SignInApi::verifyCode(Request& req, Exchange& /*ex*/) {
  std::string code;
  std::string email;
  if (Error e = decodeJsonObject(req.body, {{"code", &code}, {"email", &email}})) {
    co_return errorResponse(400, "invalid JSON body: " + e.message());
  }
  const Response wrong = errorResponse(401, "invalid or expired code");
  // Each client's guesses are limited whatever addresses they name.
  if (auto refused = co_await limits_.takeTry(ctx_.gate.clientOf(req))) co_return std::move(*refused);
  if (!isValidEmailAddress(email)) co_return wrong;
  email = canonicalEmailAddress(email);
  Millis now = ctx_.clock.wall();
  std::string digest = hmacSha256Hex(secret_, email + "\n" + code);
  auto check = co_await ctx_.db.call([&](Store& s) { return s.checkCode(email, digest, now, kCodeTries); });
  if (!check.ok()) co_return ctx_.storeFailure(check.err());
  if (check.value() != CodeCheck::Valid) co_return wrong;
  std::optional<User> user;
  if (ctx_.settings.openSignup) {
    auto added = co_await ctx_.db.call([&](Store& s) { return s.addUser(email, now); });
    if (!added.ok()) co_return ctx_.storeFailure(added.err());
    user = added.value().first;
  } else {
    auto found = co_await ctx_.db.call([&](Store& s) { return s.findUser(email); });
    if (!found.ok()) co_return ctx_.storeFailure(found.err());
    user = found.value();
  }
  if (!user) co_return wrong;  // removed since the code was sent
  auto session = randomToken();
  if (!session.ok()) co_return ctx_.storeFailure(session.err());
  std::string sessionHash = sha256Hex(session.value());
  int64_t userId = user->id;
  if (Error e =
          co_await ctx_.db.call([&](Store& s) { return s.putSession(sessionHash, userId, now + kSessionLife); })) {
    co_return ctx_.storeFailure(e);
  }
  JsonWriter w;
  w.beginObject().key("sessionId").string(session.value()).endObject();
  co_return jsonResponse(200, w.str());
}

asio::awaitable<Response> SignInApi::startSession(Request& req, Exchange& /*ex*/) {
  std::string session = req.header("Token");
  if (session.empty()) co_return errorResponse(401, "invalid or expired session");
  auto cookie = randomToken();
  if (!cookie.ok()) co_return ctx_.storeFailure(cookie.err());
  Millis now = ctx_.clock.wall();
  std::string sessionHash = sha256Hex(session);
  std::string cookieHash = sha256Hex(cookie.value());
  auto ok = co_await ctx_.db.call([&](Store& s) {
    return s.startBrowserSession(sessionHash, cookieHash, deviceName(req.header("User-Agent")),
                                 now + kBrowserSessionSeconds * 1000, now);
  });
  if (!ok.ok()) co_return ctx_.storeFailure(ok.err());
  if (!ok.value()) co_return errorResponse(401, "invalid or expired session");
  Response r = emptyResponse(204);
  r.headers.emplace_back("Set-Cookie",
                         sessionCookieHeader(cookie.value(), kBrowserSessionSeconds, ctx_.settings.secureCookies));
  co_return r;
}

asio::awaitable<Response> SignInApi::logout(Request& req, Exchange& /*ex*/) {
  std::string cookie = sessionCookie(req);
  if (!cookie.empty()) {
    if (!originAllowed(req, ctx_.settings.origin)) co_return errorResponse(403, "cross-origin request refused");
    std::string hash = sha256Hex(cookie);
    if (Error e = co_await ctx_.db.call([&](Store& s) { return s.endBrowserSession(hash); }))
      co_return ctx_.storeFailure(e);
  }
  Response r = emptyResponse(204);
  r.headers.emplace_back("Set-Cookie", sessionCookieHeader("", 0, ctx_.settings.secureCookies));
  if (ctx_.settings.secureCookies) r.headers.emplace_back("Set-Cookie", sessionCookieHeader("", 0, true, true));
  co_return r;
}

asio::awaitable<Response> SignInApi::listSessions(Request& req, Exchange& /*ex*/) {
  auto user = co_await ctx_.gate.requireUser(req);
  if (auto* r = std::get_if<Response>(&user)) co_return std::move(*r);
  int64_t userId = std::get<int64_t>(user);
  Millis now = ctx_.clock.wall();
  auto sessions = co_await ctx_.db.call([&](Store& s) { return s.listBrowserSessions(userId, now); });
  if (!sessions.ok()) co_return ctx_.storeFailure(sessions.err());
  // A request with a bearer token has no session of its own here.
  std::string own;
  if (ctx_.gate.credentialOf(req).kind == Credential::Kind::Cookie) own = sha256Hex(sessionCookie(req));
  std::string out = "{\"sessions\":[";
  for (const BrowserSessionInfo& b : sessions.value()) {
    if (out.back() != '[') out.push_back(',');
    out += "{\"id\":";
    appendJsonString(out, b.id);
    out += ",\"device\":";
    appendJsonString(out, b.device);
    out += ",\"createdAt\":";
    if (b.createdAt == 0) {
      out += "null";
    } else {
      appendJsonString(out, rfc3339(b.createdAt));
    }
    out += ",\"expiresAt\":";
    appendJsonString(out, rfc3339(b.expiresAt));
    out += own.compare(0, b.id.size(), b.id) == 0 && !own.empty() ? ",\"current\":true}" : ",\"current\":false}";
  }
  out += "]}";
  co_return jsonResponse(200, out);
}

asio::awaitable<Response> SignInApi::endSession(Request& req, Exchange& /*ex*/) {
  auto user = co_await ctx_.gate.requireUser(req);
  if (auto* r = std::get_if<Response>(&user)) co_return std::move(*r);
  int64_t userId = std::get<int64_t>(user);
  const std::string& id = req.params[0];
  auto ended = co_await ctx_.db.call([&](Store& s) { return s.endBrowserSessionById(userId, id); });
  if (!ended.ok()) co_return ctx_.storeFailure(ended.err());
  if (!ended.value()) co_return errorResponse(404, "no such session");
  co_return emptyResponse(204);
}

asio::awaitable<Response> SignInApi::deviceLink(Request& req, Exchange& /*ex*/) {
  auto user = co_await ctx_.gate.requireUser(req);
  if (auto* r = std::get_if<Response>(&user)) co_return std::move(*r);
  // A signed-in browser only: no API token, not even a full one, signs
  // anything in.
  if (ctx_.gate.credentialOf(req).kind == Credential::Kind::Token) {
    co_return errorResponse(403, "only a signed-in browser can make a sign-in link");
  }
  int64_t userId = std::get<int64_t>(user);
  // Limited as sign-in codes are: per user as for one address, and per client.
  if (auto refused = co_await limits_.take(ctx_.gate.clientOf(req), deviceLinkLimitName(userId))) {
    co_return std::move(*refused);
  }
  Millis expiresAt = ctx_.clock.wall() + kDeviceLinkLife;
  const std::string& origin = ctx_.settings.origin;
  auto link = co_await ctx_.db.call([&](Store& s) { return makeSignInLink(s, userId, origin, expiresAt); });
  if (!link.ok()) co_return ctx_.storeFailure(link.err());
  auto qr = makeQrCode(link.value());
  if (!qr.ok()) co_return ctx_.storeFailure(qr.err());
  JsonWriter w;
  w.beginObject().key("link").string(link.value()).key("expiresAt").string(rfc3339(expiresAt));
  w.key("qr").beginObject().key("size").integer(qr.value().size).key("modules").string(qrModules(qr.value())).endObject();
  w.endObject();
  Response r = jsonResponse(200, w.str());
  r.headers.emplace_back("Cache-Control", "no-store");
  co_return r;
}

}  // namespace qp::server
