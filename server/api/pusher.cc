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

Pusher::Pusher(asio::any_io_executor ex, StoreExecutor& db, const Logger& log, const ServiceClock& clock,
               PushSetup setup)
    : ex_(std::move(ex)), db_(db), log_(log), clock_(clock), setup_(std::move(setup)) {}

asio::awaitable<size_t> Pusher::toUser(int64_t userId, push::PushContent content, int64_t ttlSeconds,
                                       std::chrono::milliseconds waitFor) {
  if (!on()) co_return 0;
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
  if (waitFor.count() > 0) {
    round->timer.expires_after(waitFor);
    if (round->left > 0) {
      boost::system::error_code ec;
      co_await round->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  co_return round->accepted;
}

void Pusher::inBackground(int64_t userId, push::PushContent content, int64_t ttlSeconds) {
  if (!on()) return;
  asio::co_spawn(
      ex_,
      [this, userId, content = std::move(content), ttlSeconds]() -> asio::awaitable<void> {
        co_await toUser(userId, content, ttlSeconds, std::chrono::milliseconds(0));
      },
      asio::detached);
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
  inBackground(q.userId, c, push::pushTtl(c, left));
}

}  // namespace qp::server
