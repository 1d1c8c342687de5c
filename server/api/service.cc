#include "server/api/service.h"

#include <utility>

#include "server/api/webapp.h"
#include "server/auth/secrets.h"

namespace qp::server {

ServiceClock ServiceClock::real() {
  ServiceClock c;
  c.wall = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  c.steady = [] { return std::chrono::steady_clock::now(); };
  return c;
}

Response storeFailure(const Logger& log, const Error& err) {
  log.error(err.message());
  return errorResponse(500, "internal error");
}

Result<std::unique_ptr<Service>> Service::open(const asio::any_io_executor& ex, Store& store, const Logger& log,
                                               ServiceSetup setup) {
  auto fresh = newServerSecret();
  if (!fresh.ok()) return fresh.err();
  auto secret = store.serverSecret(fresh.value());
  if (!secret.ok()) return secret.err();
  std::unique_ptr<Service> service(
      new Service(ex, store, log, std::move(setup), secret.value(), store.keepsRateLimits()));
  if (Error e = service->db_.openPool(service->settings_.dbConnections)) return e;
  return service;
}

Service::Service(const asio::any_io_executor& ex, Store& store, const Logger& log, ServiceSetup setup, std::string secret,
                 bool sharedLimits)
    : settings_(std::move(setup.settings)),
      clock_(std::move(setup.clock)),
      db_(store, log, ex),
      gate_(settings_, clock_, log, db_, sharedLimits),
      pusher_(ex, db_, log, clock_, std::move(setup.push)),
      housekeeping_(ex, db_, log, settings_, clock_),
      credentials_(ex, db_, hub_, clock_, log),
      publisher_(clock_, hub_, pusher_, housekeeping_),
      ctx_{ex, log, settings_, clock_, db_, gate_, hub_, pusher_},
      questions_(ctx_),
      notifications_(ctx_),
      inbox_(ctx_),
      signIn_(ctx_, std::move(setup.mail), std::move(secret)),
      tokens_(ctx_),
      push_(ctx_),
      health_(ctx_, std::move(setup.connections)) {
  hub_.setLimits(settings_.holdLimits);
  db_.setPublisher(ex, [this](std::vector<Change>&& changes) { publisher_.publish(std::move(changes)); });
}

void Service::addRoutes(Router& router) {
  questions_.addRoutes(router);
  notifications_.addRoutes(router);
  inbox_.addRoutes(router);
  signIn_.addRoutes(router);
  tokens_.addRoutes(router);
  push_.addRoutes(router);
  health_.addRoutes(router);
  // The phone web app.
  addWebAppRoutes(router);
}

void Service::start() {
  db_.start();
  housekeeping_.start();
}

void Service::stop() { housekeeping_.stop(); }

}  // namespace qp::server
