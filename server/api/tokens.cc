#include "server/api/tokens.h"

#include "base/json.h"
#include "base/text.h"
#include "server/api/gate.h"
#include "server/api/validate.h"
#include "server/auth/secrets.h"

namespace qp::server {

void TokensApi::addRoutes(Router& router) {
  router.add("POST", "/tokens", bindRoute(this, &TokensApi::createToken));
  router.add("GET", "/tokens", bindRoute(this, &TokensApi::listTokens));
  router.add("DELETE", "/tokens/{name}", bindRoute(this, &TokensApi::revokeToken));
}

// With a sign-in session in the Token header (what `quillpost login`
// sends), or as a signed-in browser or a full token (the web app's tokens
// page). An agent token unless the body's "scope" is "full".
asio::awaitable<Response> TokensApi::createToken(Request& req, Exchange& /*ex*/) {
  std::string session = req.header("Token");
  std::optional<int64_t> userId;
  if (session.empty()) {
    auto user = co_await ctx_.gate.requireUser(req);
    if (auto* r = std::get_if<Response>(&user)) co_return std::move(*r);
    userId = std::get<int64_t>(user);
  }
  std::string name;
  std::string scopeText = scopeName(Scope::Agent);
  if (Error e = decodeJsonObject(req.body, {{"name", &name}, {"scope", &scopeText}})) {
    co_return errorResponse(400, "invalid JSON body: " + e.message());
  }
  if (trimSpace(name).empty()) co_return errorResponse(422, "name must not be empty");
  if (name.size() > kMaxLabel) co_return errorResponse(422, "name is longer than 200 bytes");
  std::optional<Scope> scope = parseScope(scopeText);
  if (!scope) co_return errorResponse(422, "scope must be agent or full");
  auto token = randomToken();
  if (!token.ok()) co_return ctx_.storeFailure(token.err());
  std::string sessionHash = sha256Hex(session);
  std::string tokenHash = sha256Hex(token.value());
  Millis now = ctx_.clock.wall();
  auto ok = co_await ctx_.db.call([&](Store& s) -> Result<bool> {
    if (!userId) return s.redeemSession(sessionHash, name, tokenHash, *scope, now);
    if (Error e = s.putToken(*userId, name, tokenHash, *scope, now)) return e;
    return true;
  });
  if (!ok.ok()) co_return ctx_.storeFailure(ok.err());
  if (!ok.value()) co_return errorResponse(401, "invalid or expired session");
  JsonWriter w;
  w.beginObject().key("token").string(token.value()).key("scope").string(scopeName(*scope)).endObject();
  co_return jsonResponse(200, w.str());
}

asio::awaitable<Response> TokensApi::listTokens(Request& req, Exchange& /*ex*/) {
  auto user = co_await ctx_.gate.requireUser(req);
  if (auto* r = std::get_if<Response>(&user)) co_return std::move(*r);
  int64_t userId = std::get<int64_t>(user);
  auto tokens = co_await ctx_.db.call([&](Store& s) { return s.listTokens(userId); });
  if (!tokens.ok()) co_return ctx_.storeFailure(tokens.err());
  std::string out = "{\"tokens\":[";
  for (size_t i = 0; i < tokens.value().size(); ++i) {
    const TokenInfo& t = tokens.value()[i];
    if (i > 0) out.push_back(',');
    out += "{\"name\":";
    appendJsonString(out, t.name);
    out += ",\"scope\":";
    appendJsonString(out, scopeName(t.scope));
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

asio::awaitable<Response> TokensApi::revokeToken(Request& req, Exchange& /*ex*/) {
  auto user = co_await ctx_.gate.requireUser(req);
  if (auto* r = std::get_if<Response>(&user)) co_return std::move(*r);
  int64_t userId = std::get<int64_t>(user);
  const std::string& name = req.params[0];
  auto removed = co_await ctx_.db.call([&](Store& s) { return s.revokeToken(userId, name); });
  if (!removed.ok()) co_return ctx_.storeFailure(removed.err());
  if (!removed.value()) co_return errorResponse(404, "no such token");
  co_return emptyResponse(204);
}

}  // namespace qp::server
