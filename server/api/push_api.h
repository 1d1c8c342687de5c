// Web Push's routes: the VAPID public key and browsers' subscriptions.
// Without Web Push on, each answers 404.
#pragma once

#include "server/api/context.h"

namespace qp::server {

class PushApi {
 public:
  explicit PushApi(const ApiContext& ctx) : ctx_(ctx) {}
  // GET /push/key, POST and DELETE /push/subscriptions.
  void addRoutes(Router& router);

 private:
  asio::awaitable<Response> pushKey(Request& req, Exchange& ex);
  asio::awaitable<Response> subscribe(Request& req, Exchange& ex);
  asio::awaitable<Response> unsubscribe(Request& req, Exchange& ex);

  const ApiContext& ctx_;
};

}  // namespace qp::server
