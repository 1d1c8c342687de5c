// Sending Web Push to a user's subscriptions on the sender's threads while
// the event loop carries on; a subscription the push service calls gone
// is deleted. Without a sender (Web Push off) every call does nothing.
// Started by the publisher after a commit; a notification's poster may
// then wait for how many push services accepted it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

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

  // A question's push: new ("question"), "answered" or "expired" (the same
  // Topic, so each replaces the one before).
  void question(const Question& q, const char* kind);
  // A new notification's push, counted for accepted(n.id).
  void notification(const Notification& n);
  // How many push services accepted the pushes of notification id, once
  // each has answered or waitFor has passed (without blocking the loop);
  // 0 for a notification without pushes. Asked once, by its poster.
  asio::awaitable<size_t> accepted(const std::string& id, std::chrono::milliseconds waitFor);

 private:
  struct Round;
  // Pushes content to every subscription of the user, counting in round.
  asio::awaitable<void> toUser(int64_t userId, push::PushContent content, int64_t ttlSeconds,
                               std::shared_ptr<Round> round);
  void start(int64_t userId, push::PushContent content, int64_t ttlSeconds, std::shared_ptr<Round> round);

  asio::any_io_executor ex_;
  StoreExecutor& db_;
  const Logger& log_;
  const ServiceClock& clock_;
  PushSetup setup_;
  // The rounds of new notifications whose posters have not asked yet.
  std::unordered_map<std::string, std::shared_ptr<Round>> rounds_;
};

}  // namespace qp::server
