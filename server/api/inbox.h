// The inbox and the event stream: a user's questions and notifications a
// page at a time, what happens to them as server-sent events, with
// replay after Last-Event-ID, and the marks a user puts on them (seen,
// dismissed), which reach the user's other streams as events.
#pragma once

#include "server/api/context.h"

namespace qp::server {

class InboxApi {
 public:
  explicit InboxApi(const ApiContext& ctx) : ctx_(ctx) {}
  // GET /inbox, GET /events, POST /inbox/seen, POST /inbox/dismiss.
  void addRoutes(Router& router);

 private:
  asio::awaitable<Response> getInbox(Request& req, Exchange& ex);
  asio::awaitable<Response> getEvents(Request& req, Exchange& ex);
  asio::awaitable<Response> postSeen(Request& req, Exchange& ex);
  asio::awaitable<Response> postDismiss(Request& req, Exchange& ex);
  // Puts mark on the items the body selects, in one store call with the
  // credential's check: 200 {"marked":[ids],"unseen":n}, or 400/422 for
  // the body, 401/403 for the credential.
  asio::awaitable<Response> mark(const Request& req, ItemMark mark);

  const ApiContext& ctx_;
};

}  // namespace qp::server
