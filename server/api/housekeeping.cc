#include "server/api/housekeeping.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <vector>

namespace qp::server {

Housekeeping::Housekeeping(asio::any_io_executor ex, StoreExecutor& db, const Logger& log,
                           const ServiceSettings& settings, const ServiceClock& clock)
    : ex_(std::move(ex)), db_(db), log_(log), settings_(settings), clock_(clock), timer_(ex_) {
  if (clock_.jumps != nullptr) {
    jumpWaker_ = clock_.jumps->jumpWakers().add([this, life = std::weak_ptr<int>(life_)] {
      asio::post(ex_, [this, life] {
        if (!life.expired()) followJump();
      });
    });
  }
}

Housekeeping::~Housekeeping() {
  if (clock_.jumps != nullptr) clock_.jumps->jumpWakers().remove(jumpWaker_);
}

void Housekeeping::start() { startRound(); }

void Housekeeping::stop() {
  stopped_ = true;
  timer_.cancel();
}

void Housekeeping::schedule(Millis due) {
  if (stopped_) return;
  if (due_ && *due_ <= due) return;
  due_ = due;
  timer_.expires_at(clock_.steadyAt(due));
  timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    due_.reset();
    startRound();
  });
}

void Housekeeping::followJump() {
  if (stopped_) return;
  due_.reset();
  timer_.cancel();
  startRound();
}

void Housekeeping::startRound() { asio::co_spawn(ex_, round(), asio::detached); }

asio::awaitable<void> Housekeeping::round() {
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
  // What expired goes to the publisher with the commit.
  if (!f.expired.ok()) log_.error(f.expired.err().message());
  if (!f.removed.ok()) log_.error(f.removed.err().message());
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
