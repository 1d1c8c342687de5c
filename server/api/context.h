// What the API's resources share: the settings, the clocks, the store's
// executor, the gate that says who a request acts for, the hub (where
// polls and streams wait) and the pusher (a notification's push count).
// The work after a change is the publisher's, not theirs. Each resource
// is a class built with a context and adds its own routes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "server/http/router.h"
#include "server/hub.h"
#include "server/log.h"
#include "server/store/executor.h"

namespace qp::server {

// The settings of the API, from the command line.
struct ServiceSettings {
  bool openSignup = false;
  int64_t questionTtlSeconds = 7LL * 24 * 3600;  // for questions with timeoutSeconds 0
  int64_t retentionDays = 30;
  bool resume = true;
  bool trustProxy = false;
  double postBurst = 60;
  double postRate = 1;  // a second; 0 turns the limit off
  // The service's own origin ("http://127.0.0.1:8080", from --public-url
  // or the listen address), which a browser's state-changing request must
  // name, and whether browsers reach it over TLS (Secure cookies).
  std::string origin;
  bool secureCookies = false;
  // What one user, or one client behind a trusted proxy, holds open.
  HoldLimits holdLimits;
  // The store's connections (and threads) where it can have several
  // (PostgreSQL); SQLite has one.
  size_t dbConnections = 4;
};

// The clocks the service reads: wall time for what it stores and shows,
// the monotonic clock for deadlines and rate limits. Tests inject both,
// with jumps set to the test clock that moves them: after each jump the
// service runs what fell due (expiries, retention) at once.
struct ServiceClock {
  std::function<Millis()> wall;
  std::function<SteadyTime()> steady;
  TimeSource* jumps = nullptr;
  static ServiceClock real();
  // The monotonic time at which the wall clock reads wall.
  SteadyTime steadyAt(Millis wall) const { return steady() + std::chrono::milliseconds(wall - this->wall()); }
};

// The 500 for a failed store call; the error goes to the log only.
Response storeFailure(const Logger& log, const Error& err);

class Gate;
class Pusher;
class Hub;

// The parts every resource uses, owned by the Service that builds the
// resources; each outlives them.
struct ApiContext {
  asio::any_io_executor ex;
  const Logger& log;
  const ServiceSettings& settings;
  const ServiceClock& clock;
  StoreExecutor& db;
  Gate& gate;
  Hub& hub;
  Pusher& push;

  Response storeFailure(const Error& err) const { return server::storeFailure(log, err); }
};

// A route handler that calls fn on obj.
template <class T>
Handler bindRoute(T* obj, asio::awaitable<Response> (T::*fn)(Request&, Exchange&)) {
  return [obj, fn](Request& req, Exchange& ex) { return (obj->*fn)(req, ex); };
}

}  // namespace qp::server
