// The service's API, built by resource: questions, notifications, the
// inbox and its event stream, sign-in and sessions, tokens, Web Push,
// health and metrics. Each resource is a class whose handlers
// authenticate through the gate, decode, validate, call the store and
// reply. Everything runs on the one event loop, except the store's calls
// (on the store's own thread, awaited) and mail (a worker).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "server/api/context.h"
#include "server/api/credential_watch.h"
#include "server/api/gate.h"
#include "server/api/health.h"
#include "server/api/housekeeping.h"
#include "server/api/inbox.h"
#include "server/api/notifications.h"
#include "server/api/publisher.h"
#include "server/api/push_api.h"
#include "server/api/pusher.h"
#include "server/api/questions.h"
#include "server/api/signin.h"
#include "server/api/tokens.h"
#include "server/hub.h"
#include "server/store/store.h"

namespace qp::server {

// Everything the service is built with besides its loop, store and log.
struct ServiceSetup {
  ServiceSettings settings;
  ServiceClock clock = ServiceClock::real();
  MailSetup mail;
  PushSetup push;  // sender null: Web Push off, /push/... answers 404
  // The listener's count of open connections, for /metrics.
  std::function<size_t()> connections;
};

class Service {
 public:
  // Loads or makes the server secret (directly in the store, which no
  // other thread uses yet), opens the store's pool of connections
  // (settings.dbConnections, PostgreSQL only) and builds the service;
  // fails only on the store.
  static Result<std::unique_ptr<Service>> open(const asio::any_io_executor& ex, Store& store, const Logger& log,
                                               ServiceSetup setup);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Adds every route of the API to router.
  void addRoutes(Router& router);
  // Starts the store's thread (from then on it alone uses the store) and
  // the timer for expiries and retention.
  void start();
  // Stops that timer (shutdown).
  void stop();

  // Counts a request for /metrics (the HTTP layer's observer).
  void countRequest(std::string_view route, int status) { health_.countRequest(route, status); }

  Hub& hub() { return hub_; }

 private:
  Service(const asio::any_io_executor& ex, Store& store, const Logger& log, ServiceSetup setup, std::string secret,
          bool sharedLimits);

  const ServiceSettings settings_;
  const ServiceClock clock_;
  StoreExecutor db_;
  Hub hub_;
  Gate gate_;
  Pusher pusher_;
  Housekeeping housekeeping_;
  CredentialWatch credentials_;
  Publisher publisher_;
  ApiContext ctx_;
  QuestionsApi questions_;
  NotificationsApi notifications_;
  InboxApi inbox_;
  SignInApi signIn_;
  TokensApi tokens_;
  PushApi push_;
  HealthApi health_;
};

}  // namespace qp::server
