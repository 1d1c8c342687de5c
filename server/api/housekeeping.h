// Expiries and retention: one timer to the next due time (the earliest
// expiry, or the day the oldest closed item passes the retention); nothing
// wakes in between. With a test clock, a jump runs what fell due at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "server/api/context.h"

namespace qp::server {

class Housekeeping {
 public:
  Housekeeping(asio::any_io_executor ex, StoreExecutor& db, const Logger& log, const ServiceSettings& settings,
               const ServiceClock& clock);
  ~Housekeeping();
  Housekeeping(const Housekeeping&) = delete;
  Housekeeping& operator=(const Housekeeping&) = delete;

  // Runs a first round now; each round arms the timer for the next.
  void start();
  // Cancels the timer for good (shutdown).
  void stop();
  // Something falls due at due (an expiry, a retention day): the timer
  // fires then at the latest.
  void schedule(Millis due);
  // The retention day of an item closed at now.
  void scheduleRetention(Millis now) { schedule(now + settings_.retentionDays * 24 * 3600 * 1000); }

 private:
  asio::awaitable<void> round();
  void startRound();
  // After a jump of a test clock: a round now, and the timer re-armed.
  void followJump();

  asio::any_io_executor ex_;
  StoreExecutor& db_;
  const Logger& log_;
  const ServiceSettings& settings_;
  const ServiceClock& clock_;
  asio::steady_timer timer_;
  std::optional<Millis> due_;
  bool stopped_ = false;
  uint64_t jumpWaker_ = 0;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);  // a posted jump checks this still exists
};

}  // namespace qp::server
