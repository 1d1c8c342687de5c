// API tokens: made from a verified sign-in (the program's login) or by a
// signed-in user (the web app), each of a scope; listed and revoked by
// their user.
#pragma once

#include "server/api/context.h"

namespace qp::server {

class TokensApi {
 public:
  explicit TokensApi(const ApiContext& ctx) : ctx_(ctx) {}
  // POST and GET /tokens, DELETE /tokens/{name}.
  void addRoutes(Router& router);

 private:
  asio::awaitable<Response> createToken(Request& req, Exchange& ex);
  asio::awaitable<Response> listTokens(Request& req, Exchange& ex);
  asio::awaitable<Response> revokeToken(Request& req, Exchange& ex);

  const ApiContext& ctx_;
};

}  // namespace qp::server
