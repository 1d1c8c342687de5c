// Web Push: the VAPID public key, browsers' subscriptions, and sending to
// them on the sender's threads while the event loop carries on.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "base/json_value.h"
#include "server/api/service.h"
#include "server/push/subscription.h"

namespace qp::server {
namespace {

// The pushes of one event still out, and how many were accepted; the
// timer wakes the waiting request when the last has answered.
struct PushRound {
  explicit PushRound(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  size_t left = 0;
  size_t accepted = 0;
};

}  // namespace

void Service::setPush(push::PushSender* sender, std::string publicKey, bool allowPrivate) {
  pushSender_ = sender;
  pushPublicKey_ = std::move(publicKey);
  pushAllowPrivate_ = allowPrivate;
}

asio::awaitable<Response> Service::pushKey(Request& req, Exchange& /*ex*/) {
  auto user = co_await requireUser(req);
  if (auto* r = std::get_if<Response>(&user)) co_return std::move(*r);
  if (pushSender_ == nullptr) co_return errorResponse(404, "Web Push is off on this service");
  JsonWriter w;
  w.beginObject().key("publicKey").string(base64UrlEncode(pushPublicKey_)).endObject();
  co_return jsonResponse(200, w.str());
}

asio::awaitable<Response> Service::subscribe(Request& req, Exchange& /*ex*/) {
  auto user = co_await requireUser(req);
  if (auto* r = std::get_if<Response>(&user)) co_return std::move(*r);
  if (pushSender_ == nullptr) co_return errorResponse(404, "Web Push is off on this service");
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
  auto checked = push::checkSubscription(endpoint, p256dh, auth, pushAllowPrivate_);
  if (!checked.ok()) co_return errorResponse(422, checked.err().message());
  const push::PushSubscription& sub = checked.value();
  int64_t userId = std::get<int64_t>(user);
  PushSubscriptionRecord record{sub.endpoint, sub.p256dh, sub.auth};
  Millis now = clock_.wall();
  auto put = co_await db_.call(
      [&](Store& s) { return s.putSubscription(userId, record, now, push::kMaxSubscriptionsPerUser); });
  if (!put.ok()) co_return storeFailure(put.err());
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

asio::awaitable<Response> Service::unsubscribe(Request& req, Exchange& /*ex*/) {
  auto user = co_await requireUser(req);
  if (auto* r = std::get_if<Response>(&user)) co_return std::move(*r);
  if (pushSender_ == nullptr) co_return errorResponse(404, "Web Push is off on this service");
  std::string endpoint;
  if (Error e = decodeJsonObject(req.body, {{"endpoint", &endpoint}})) {
    co_return errorResponse(400, "invalid JSON body: " + e.message());
  }
  int64_t userId = std::get<int64_t>(user);
  auto removed = co_await db_.call([&](Store& s) { return s.deleteSubscription(userId, endpoint); });
  if (!removed.ok()) co_return storeFailure(removed.err());
  if (!removed.value()) co_return errorResponse(404, "no such subscription");
  co_return emptyResponse(204);
}

asio::awaitable<size_t> Service::pushToUser(int64_t userId, push::PushContent content, int64_t ttlSeconds,
                                            std::chrono::milliseconds waitFor) {
  if (pushSender_ == nullptr) co_return 0;
  auto subs = co_await db_.call([&](Store& s) { return s.subscriptions(userId); });
  if (!subs.ok()) {
    log_.error("push: " + subs.err().message());
    co_return 0;
  }
  if (subs.value().empty()) co_return 0;
  auto round = std::make_shared<PushRound>(ex_);
  round->left = subs.value().size();
  for (const PushSubscriptionRecord& s : subs.value()) {
    push::PushJob job{{s.endpoint, s.p256dh, s.auth}, content, ttlSeconds, userId};
    // Runs on a sender thread: the result goes back to the event loop.
    pushSender_->send(std::move(job), [this, round, endpoint = s.endpoint, ex = ex_](push::PushResult r) {
      asio::post(ex, [this, round, endpoint, r] {
        if (r == push::PushResult::kAccepted) ++round->accepted;
        if (r == push::PushResult::kGone) {
          log_.info("push: the push service says a subscription is gone; deleting it");
          db_.post([this, endpoint](Store& s) {
            if (Error e = s.dropSubscription(endpoint)) log_.error("push: " + e.message());
          });
        }
        if (--round->left == 0) round->timer.cancel();
      });
    });
  }
  if (waitFor.count() > 0) {
    round->timer.expires_after(waitFor);
    if (round->left > 0) {
      boost::system::error_code ec;
      co_await round->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  co_return round->accepted;
}

void Service::pushInBackground(int64_t userId, push::PushContent content, int64_t ttlSeconds) {
  if (pushSender_ == nullptr) return;
  asio::co_spawn(
      ex_,
      [this, userId, content = std::move(content), ttlSeconds]() -> asio::awaitable<void> {
        co_await pushToUser(userId, content, ttlSeconds, std::chrono::milliseconds(0));
      },
      asio::detached);
}

void Service::pushQuestion(const Question& q, const char* kind) {
  if (pushSender_ == nullptr) return;
  push::PushContent c;
  c.kind = kind;
  c.id = q.id;
  c.tool = q.q.tool;
  c.topic = q.q.topic;
  if (c.kind == "question") {
    c.text = q.q.prompt;
    c.options = q.q.options;
    c.allowMultiple = q.q.allowMultiple;
  } else if (c.kind == "answered" && q.answer) {
    for (const std::string& s : q.answer->selected) c.text += (c.text.empty() ? "" : ", ") + s;
    if (!q.answer->text.empty()) c.text += (c.text.empty() ? "" : " - ") + q.answer->text;
  } else {
    c.text = q.q.prompt;
  }
  int64_t left = std::max<int64_t>(0, (q.expiresAt - clock_.wall()) / 1000);
  pushInBackground(q.userId, c, push::pushTtl(c, left));
}

}  // namespace qp::server
