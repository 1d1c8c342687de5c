// Ends the held polls and event streams whose credential no longer
// stands. The hub hands over a user whose credentials may have changed (a
// wake-up from an admin command or another instance, a change known only
// by its user, or a hold admitted while one ended); one store call asks
// the gate again about each credential the user's holds present, and the
// hub ends those refused. Nothing runs while nothing changes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <set>

#include "server/api/context.h"
#include "server/hub.h"

namespace qp::server {

class CredentialWatch {
 public:
  // Becomes hub's credential checker until destroyed.
  CredentialWatch(asio::any_io_executor ex, StoreExecutor& db, Hub& hub, const ServiceClock& clock,
                  const Logger& log);
  ~CredentialWatch();
  CredentialWatch(const CredentialWatch&) = delete;
  CredentialWatch& operator=(const CredentialWatch&) = delete;

  // Checks the user's held credentials again (in the background); a check
  // already under way for the user runs once more after it ends. A failed
  // store call is logged and ends nothing.
  void check(int64_t userId);

 private:
  void run(int64_t userId);

  asio::any_io_executor ex_;
  StoreExecutor& db_;
  Hub& hub_;
  const ServiceClock& clock_;
  const Logger& log_;
  std::set<int64_t> running_;  // users with a check under way
  std::set<int64_t> again_;    // of those, users to check once more after it
  std::shared_ptr<int> life_ = std::make_shared<int>(0);  // a check under way checks this still exists
};

}  // namespace qp::server
