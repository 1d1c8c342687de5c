// Health, open to all, and metrics, only for clients on this machine that
// came through no proxy; neither reveals any user's data. The metrics
// count the requests answered (by route and status), show the held polls,
// open streams and connections, and the questions stored by state.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "server/api/context.h"

namespace qp::server {

class HealthApi {
 public:
  // connections: the listener's count of open connections (none: 0).
  HealthApi(const ApiContext& ctx, std::function<size_t()> connections)
      : ctx_(ctx), connections_(std::move(connections)) {}
  // GET /healthz, GET /metrics.
  void addRoutes(Router& router);
  // Counts a request answered (the HTTP layer's observer).
  void countRequest(std::string_view route, int status);

 private:
  asio::awaitable<Response> health(Request& req, Exchange& ex);
  asio::awaitable<Response> metrics(Request& req, Exchange& ex);

  const ApiContext& ctx_;
  std::function<size_t()> connections_;
  std::map<std::pair<std::string, int>, int64_t> requestCounts_;
};

}  // namespace qp::server
