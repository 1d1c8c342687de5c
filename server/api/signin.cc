// Sign-in by e-mailed code, and the API tokens it leads to.
#include "base/json.h"
#include "base/text.h"
#include "server/api/service.h"
#include "server/api/validate.h"
#include "server/auth/secrets.h"
#include "server/mail/address.h"

namespace qp::server {
namespace {

constexpr Millis kCodeLife = 10LL * 60 * 1000;
constexpr Millis kSessionLife = 10LL * 60 * 1000;
constexpr int kCodeTries = 5;

Response limited(const RateDecision& d) {
  Response r = errorResponse(429, "too many sign-in requests");
  r.headers.emplace_back("Retry-After", std::to_string(d.retryAfterSeconds));
  return r;
}

}  // namespace

asio::awaitable<Response> Service::requestCode(Request& req, Exchange& /*ex*/) {
  std::string email;
  if (Error e = decodeJsonObject(req.body, {{"email", &email}})) {
    co_return errorResponse(400, "invalid JSON body: " + e.message());
  }
  if (!isValidEmailAddress(email)) co_return errorResponse(422, "not a valid e-mail address");
  email = canonicalEmailAddress(email);
  SteadyTime now = clock_.steady();
  std::string client = clientAddress(req);
  // Shared by every instance when the store keeps the counts; else here.
  // Only allowed requests count, against both limits.
  if (sharedLimits_) {
    constexpr Millis kHour = 3600LL * 1000;
    std::vector<WindowLimit> limits{{"client:" + client, 20, kHour}, {"address:" + email, 5, kHour}};
    Millis wall = clock_.wall();
    auto shared = co_await db_.call([&](Store& s) { return s.takeWindows(limits, wall); });
    if (!shared.ok()) co_return storeFailure(shared.err());
    if (!shared.value().allowed) co_return limited(shared.value());
  } else {
    RateDecision byClient = codeByClient_.check(client, now);
    if (!byClient.allowed) co_return limited(byClient);
    RateDecision byAddress = codeByAddress_.check(email, now);
    if (!byAddress.allowed) co_return limited(byAddress);
    codeByClient_.record(client, now);
    codeByAddress_.record(email, now);
  }

  // The same answer whether or not a code goes out: nobody learns who
  // has an account.
  auto user = co_await db_.call([&](Store& s) { return s.findUser(email); });
  if (!user.ok()) co_return storeFailure(user.err());
  if (!user.value() && !settings_.openSignup) co_return jsonResponse(200, "{}");
  if (mailer_ == nullptr) {
    log_.warn("no mailer: a sign-in code cannot be sent");
    co_return jsonResponse(200, "{}");
  }
  auto code = randomCode();
  if (!code.ok()) co_return storeFailure(code.err());
  std::string digest = hmacSha256Hex(secret_, email + "\n" + code.value());
  Millis expiresAt = clock_.wall() + kCodeLife;
  Error err = co_await db_.call([&](Store& s) { return s.putCode(email, digest, expiresAt); });
  if (err) co_return storeFailure(err);
  MailMessage msg{email, "Your quillpost sign-in code",
                  "Your quillpost sign-in code is " + code.value() +
                      "\n\nIt works once, for 10 minutes. If you did not ask for it, ignore this message.\n"};
  runner_([mailer = mailer_, msg = std::move(msg), &log = log_] {
    if (Error e = mailer->send(msg)) log.error("sending a sign-in code failed: " + e.message());
  });
  co_return jsonResponse(200, "{}");
}

asio::awaitable<Response> Service::verifyCode(Request& req, Exchange& /*ex*/) {
  std::string code;
  std::string email;
  if (Error e = decodeJsonObject(req.body, {{"code", &code}, {"email", &email}})) {
    co_return errorResponse(400, "invalid JSON body: " + e.message());
  }
  const Response wrong = errorResponse(401, "invalid or expired code");
  if (!isValidEmailAddress(email)) co_return wrong;
  email = canonicalEmailAddress(email);
  Millis now = clock_.wall();
  std::string digest = hmacSha256Hex(secret_, email + "\n" + code);
  auto check = co_await db_.call([&](Store& s) { return s.checkCode(email, digest, now, kCodeTries); });
  if (!check.ok()) co_return storeFailure(check.err());
  if (check.value() != CodeCheck::Valid) co_return wrong;
  std::optional<User> user;
  if (settings_.openSignup) {
    auto added = co_await db_.call([&](Store& s) { return s.addUser(email, now); });
    if (!added.ok()) co_return storeFailure(added.err());
    user = added.value().first;
  } else {
    auto found = co_await db_.call([&](Store& s) { return s.findUser(email); });
    if (!found.ok()) co_return storeFailure(found.err());
    user = found.value();
  }
  if (!user) co_return wrong;  // removed since the code was sent
  auto session = randomToken();
  if (!session.ok()) co_return storeFailure(session.err());
  std::string sessionHash = sha256Hex(session.value());
  int64_t userId = user->id;
  if (Error e = co_await db_.call([&](Store& s) { return s.putSession(sessionHash, userId, now + kSessionLife); })) {
    co_return storeFailure(e);
  }
  JsonWriter w;
  w.beginObject().key("sessionId").string(session.value()).endObject();
  co_return jsonResponse(200, w.str());
}

asio::awaitable<Response> Service::createToken(Request& req, Exchange& /*ex*/) {
  std::string session = req.header("Token");
  std::string name;
  if (Error e = decodeJsonObject(req.body, {{"name", &name}})) {
    co_return errorResponse(400, "invalid JSON body: " + e.message());
  }
  if (session.empty()) co_return errorResponse(401, "invalid or expired session");
  if (trimSpace(name).empty()) co_return errorResponse(422, "name must not be empty");
  if (name.size() > kMaxLabel) co_return errorResponse(422, "name is longer than 200 bytes");
  auto token = randomToken();
  if (!token.ok()) co_return storeFailure(token.err());
  std::string sessionHash = sha256Hex(session);
  std::string tokenHash = sha256Hex(token.value());
  Millis now = clock_.wall();
  auto ok = co_await db_.call([&](Store& s) { return s.redeemSession(sessionHash, name, tokenHash, now); });
  if (!ok.ok()) co_return storeFailure(ok.err());
  if (!ok.value()) co_return errorResponse(401, "invalid or expired session");
  JsonWriter w;
  w.beginObject().key("token").string(token.value()).endObject();
  co_return jsonResponse(200, w.str());
}

asio::awaitable<Response> Service::listTokens(Request& req, Exchange& /*ex*/) {
  auto user = co_await requireUser(req);
  if (auto* r = std::get_if<Response>(&user)) co_return std::move(*r);
  int64_t userId = std::get<int64_t>(user);
  auto tokens = co_await db_.call([&](Store& s) { return s.listTokens(userId); });
  if (!tokens.ok()) co_return storeFailure(tokens.err());
  std::string out = "{\"tokens\":[";
  for (size_t i = 0; i < tokens.value().size(); ++i) {
    const TokenInfo& t = tokens.value()[i];
    if (i > 0) out.push_back(',');
    out += "{\"name\":";
    appendJsonString(out, t.name);
    out += ",\"createdAt\":";
    appendJsonString(out, rfc3339(t.createdAt));
    out += ",\"lastUsedAt\":";
    if (t.lastUsedAt == 0) {
      out += "null";
    } else {
      appendJsonString(out, rfc3339(t.lastUsedAt));
    }
    out.push_back('}');
  }
  out += "]}";
  co_return jsonResponse(200, out);
}

asio::awaitable<Response> Service::revokeToken(Request& req, Exchange& /*ex*/) {
  auto user = co_await requireUser(req);
  if (auto* r = std::get_if<Response>(&user)) co_return std::move(*r);
  int64_t userId = std::get<int64_t>(user);
  const std::string& name = req.params[0];
  auto removed = co_await db_.call([&](Store& s) { return s.revokeToken(userId, name); });
  if (!removed.ok()) co_return storeFailure(removed.err());
  if (!removed.value()) co_return errorResponse(404, "no such token");
  co_return emptyResponse(204);
}

}  // namespace qp::server
