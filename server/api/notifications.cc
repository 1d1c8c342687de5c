#include "server/api/notifications.h"

#include "base/json.h"
#include "server/api/gate.h"
#include "server/api/pusher.h"
#include "server/api/validate.h"
#include "server/auth/secrets.h"
#include "server/hub.h"

namespace qp::server {

void NotificationsApi::addRoutes(Router& router) {
  router.add("POST", "/notifications", bindRoute(this, &NotificationsApi::postNotification));
}

asio::awaitable<Response> NotificationsApi::postNotification(Request& req, Exchange& /*ex*/) {
  Credential cred = ctx_.gate.credentialOf(req, Scope::Agent);
  NotificationInput in;
  std::optional<Rejection> bad = parseNotification(req.body, in);
  Millis now = ctx_.clock.wall();
  auto id = timeOrderedId(now);
  if (!id.ok()) co_return ctx_.storeFailure(id.err());
  auto posted = co_await ctx_.gate.postCall<Notification>(cred, !bad, now, [&](Store& s, int64_t userId) {
    return s.putNotification(userId, id.value(), in.body, in.tool, in.topic, now);
  });
  if (!posted.ok()) co_return ctx_.storeFailure(posted.err());
  if (posted.value().who.refused) co_return Gate::refusal(posted.value().who);
  if (bad) co_return errorResponse(bad->status, bad->message);
  int64_t userId = posted.value().who.userId;
  const Notification& n = *posted.value().made;
  // The publisher has woken the streams and started the pushes.
  size_t delivered = ctx_.hub.streamsOf(userId);
  delivered += co_await ctx_.push.accepted(n.id, std::chrono::seconds(5));
  JsonWriter w;
  w.beginObject().key("id").string(n.id).key("delivered").integer(static_cast<int64_t>(delivered)).endObject();
  co_return jsonResponse(200, w.str());
}

}  // namespace qp::server
