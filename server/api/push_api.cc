#include "server/api/push_api.h"

#include "base/base64.h"
#include "base/json.h"
#include "base/json_value.h"
#include "server/api/gate.h"
#include "server/api/pusher.h"
#include "server/push/subscription.h"

namespace qp::server {

void PushApi::addRoutes(Router& router) {
  router.add("GET", "/push/key", bindRoute(this, &PushApi::pushKey));
  router.add("POST", "/push/subscriptions", bindRoute(this, &PushApi::subscribe));
  router.add("DELETE", "/push/subscriptions", bindRoute(this, &PushApi::unsubscribe));
}

asio::awaitable<Response> PushApi::pushKey(Request& req, Exchange& /*ex*/) {
  auto user = co_await ctx_.gate.requireUser(req);
  if (auto* r = std::get_if<Response>(&user)) co_return std::move(*r);
  if (!ctx_.push.on()) co_return errorResponse(404, "Web Push is off on this service");
  JsonWriter w;
  w.beginObject().key("publicKey").string(base64UrlEncode(ctx_.push.setup().publicKey)).endObject();
  co_return jsonResponse(200, w.str());
}

asio::awaitable<Response> PushApi::subscribe(Request& req, Exchange& /*ex*/) {
  // The subscription lives as long as the credential that makes it.
  Credential cred = ctx_.gate.credentialOf(req);
  auto user = co_await ctx_.gate.requireUser(cred);
  if (auto* r = std::get_if<Response>(&user)) co_return std::move(*r);
  if (!ctx_.push.on()) co_return errorResponse(404, "Web Push is off on this service");
  auto doc = parseJson(req.body);
  if (!doc.ok()) co_return errorResponse(400, "invalid JSON body: " + doc.err().message());
  const JsonValue& v = doc.value();
  if (!v.isObject()) co_return errorResponse(400, "invalid JSON body: not an object");
  const JsonValue* e = v.get("endpoint");
  const JsonValue* keys = v.get("keys");
  if (e == nullptr || !e->isString()) co_return errorResponse(422, "endpoint must be a string");
  if (keys == nullptr || !keys->isObject()) co_return errorResponse(422, "keys must be an object with p256dh and auth");
  std::string endpoint = e->text();
  std::string p256dh = keys->getString("p256dh").value_or("");
  std::string auth = keys->getString("auth").value_or("");
  auto checked = push::checkSubscription(endpoint, p256dh, auth, ctx_.push.setup().allowPrivate);
  if (!checked.ok()) co_return errorResponse(422, checked.err().message());
  const push::PushSubscription& sub = checked.value();
  int64_t userId = std::get<int64_t>(user);
  PushSubscriptionRecord record{sub.endpoint, sub.p256dh, sub.auth, cred.hash};
  Millis now = ctx_.clock.wall();
  auto put = co_await ctx_.db.call(
      [&](Store& s) { return s.putSubscription(userId, record, now, push::kMaxSubscriptionsPerUser); });
  if (!put.ok()) co_return ctx_.storeFailure(put.err());
  if (put.value() == PutSubscription::kOthers) {
    co_return errorResponse(409, "this push subscription belongs to another user");
  }
  if (put.value() == PutSubscription::kFull) {
    co_return errorResponse(409, "at most 20 push subscriptions per user: remove one first");
  }
  JsonWriter w;
  w.beginObject().key("endpoint").string(sub.endpoint).endObject();
  co_return jsonResponse(201, w.str());
}

asio::awaitable<Response> PushApi::unsubscribe(Request& req, Exchange& /*ex*/) {
  auto user = co_await ctx_.gate.requireUser(req);
  if (auto* r = std::get_if<Response>(&user)) co_return std::move(*r);
  if (!ctx_.push.on()) co_return errorResponse(404, "Web Push is off on this service");
  std::string endpoint;
  if (Error e = decodeJsonObject(req.body, {{"endpoint", &endpoint}})) {
    co_return errorResponse(400, "invalid JSON body: " + e.message());
  }
  int64_t userId = std::get<int64_t>(user);
  auto removed = co_await ctx_.db.call([&](Store& s) { return s.deleteSubscription(userId, endpoint); });
  if (!removed.ok()) co_return ctx_.storeFailure(removed.err());
  if (!removed.value()) co_return errorResponse(404, "no such subscription");
  co_return emptyResponse(204);
}

}  // namespace qp::server
