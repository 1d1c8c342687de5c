// Notifications: the program posts one; it goes to the user's open event
// streams and, with Web Push on, to their subscriptions.
#pragma once

#include "server/api/context.h"

namespace qp::server {

class NotificationsApi {
 public:
  explicit NotificationsApi(const ApiContext& ctx) : ctx_(ctx) {}
  // POST /notifications.
  void addRoutes(Router& router);

 private:
  asio::awaitable<Response> postNotification(Request& req, Exchange& ex);

  const ApiContext& ctx_;
};

}  // namespace qp::server
