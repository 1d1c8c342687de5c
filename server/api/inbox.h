// The inbox and the event stream: a user's questions and notifications a
// page at a time, and what happens to them as server-sent events, with
// replay after Last-Event-ID.
#pragma once

#include "server/api/context.h"

namespace qp::server {

class InboxApi {
 public:
  explicit InboxApi(const ApiContext& ctx) : ctx_(ctx) {}
  // GET /inbox, GET /events.
  void addRoutes(Router& router);

 private:
  asio::awaitable<Response> getInbox(Request& req, Exchange& ex);
  asio::awaitable<Response> getEvents(Request& req, Exchange& ex);

  const ApiContext& ctx_;
};

}  // namespace qp::server
