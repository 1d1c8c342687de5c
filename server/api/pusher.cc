#include "server/api/pusher.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

namespace qp::server {

// The pushes of one event: how many are still out once the subscriptions
// are known, and how many were accepted; the timer wakes a waiting poster
// when the last has answered.
struct Pusher::Round {
  explicit Round(const asio::any_io_executor& ex) : timer(ex) {}
  bool done() const { return counted && left == 0; }
  asio::steady_timer timer;
  bool counted = false;
  size_t left = 0;
  size_t accepted = 0;
};

Pusher::Pusher(asio::any_io_executor ex, StoreExecutor& db, const Logger& log, const ServiceClock& clock,
               PushSetup setup)
    : ex_(std::move(ex)), db_(db), log_(log), clock_(clock), setup_(std::move(setup)) {}

asio::awaitable<void> Pusher::toUser(int64_t userId, push::PushContent content, int64_t ttlSeconds,
                                     std::shared_ptr<Round> round) {
  Millis now = clock_.wall();
  auto subs = co_await db_.call([&](Store& s) { return s.subscriptions(userId, now); });
  round->counted = true;
  if (!subs.ok()) log_.error("push: " + subs.err().message());
  if (!subs.ok() || subs.value().empty()) {
    round->timer.cancel();
    co_return;
  }
  round->left = subs.value().size();
  for (const PushSubscriptionRecord& s : subs.value()) {
    push::PushJob job{{s.endpoint, s.p256dh, s.auth}, content, ttlSeconds, userId};
    // Runs on a sender thread: the result goes back to the event loop.
    setup_.sender->send(std::move(job), [this, round, endpoint = s.endpoint, ex = ex_](push::PushResult r) {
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
}

void Pusher::start(int64_t userId, push::PushContent content, int64_t ttlSeconds, std::shared_ptr<Round> round) {
  asio::co_spawn(ex_, toUser(userId, std::move(content), ttlSeconds, std::move(round)), asio::detached);
}

void Pusher::question(const Question& q, const char* kind) {
  if (!on()) return;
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
  int64_t ttl = push::pushTtl(c, left);
  start(q.userId, std::move(c), ttl, std::make_shared<Round>(ex_));
}

void Pusher::notification(const Notification& n) {
  if (!on()) return;
  push::PushContent c{"notification", n.id, n.body, n.tool, n.topic, {}, false};
  int64_t ttl = push::pushTtl(c, 0);
  auto round = std::make_shared<Round>(ex_);
  rounds_[n.id] = round;
  start(n.userId, std::move(c), ttl, std::move(round));
}

asio::awaitable<size_t> Pusher::accepted(const std::string& id, std::chrono::milliseconds waitFor) {
  auto it = rounds_.find(id);
  if (it == rounds_.end()) co_return 0;
  std::shared_ptr<Round> round = std::move(it->second);
  rounds_.erase(it);
  if (!round->done()) {
    round->timer.expires_after(waitFor);
    boost::system::error_code ec;
    co_await round->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return round->accepted;
}

}  // namespace qp::server
