// Sending Web Push to a user's subscriptions on the sender's threads while
// the event loop carries on; a subscription the push service calls gone
// is deleted. Without a sender (Web Push off) every call does nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/api/context.h"
#include "server/push/payload.h"
#include "server/push/sender.h"
#include "server/store/records.h"

namespace qp::server {

// Web Push as the service uses it: the sender (none: off), the public
// point of its key (65 bytes), and whether endpoints on loopback, private
// and link-local addresses are accepted.
struct PushSetup {
  push::PushSender* sender = nullptr;
  std::string publicKey;
  bool allowPrivate = false;
};

class Pusher {
 public:
  Pusher(asio::any_io_executor ex, StoreExecutor& db, const Logger& log, const ServiceClock& clock, PushSetup setup);

  bool on() const { return setup_.sender != nullptr; }
  const PushSetup& setup() const { return setup_; }

  // Pushes content to every subscription of the user. With waitFor, waits
  // (without blocking the loop) until every push service has answered or
  // that time has passed, and gives how many accepted.
  asio::awaitable<size_t> toUser(int64_t userId, push::PushContent content, int64_t ttlSeconds,
                                 std::chrono::milliseconds waitFor);
  // The same without waiting, for events that need no count.
  void inBackground(int64_t userId, push::PushContent content, int64_t ttlSeconds);
  // A question's push: new ("question"), "answered" or "expired" (the same
  // Topic, so each replaces the one before).
  void question(const Question& q, const char* kind);

 private:
  asio::any_io_executor ex_;
  StoreExecutor& db_;
  const Logger& log_;
  const ServiceClock& clock_;
  PushSetup setup_;
};

}  // namespace qp::server
