// The route table: method and path pattern to handler. Patterns are
// literal segments and {placeholders} ("/questions/{id}/answer"); a path
// that no pattern matches gives 404, a known path with another method 405.
// HEAD goes to the GET route of the path (the listener leaves the body
// out).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/message.h"

namespace qp::server {

// Handles one request; may hold it open through the exchange.
using Handler = std::function<asio::awaitable<Response>(Request&, Exchange&)>;

// One entry of the table. name is "METHOD /pattern", the route's name in
// logs and metrics.
struct Route {
  std::string method;
  std::string pattern;
  std::string name;
  std::vector<std::string> segments;
  Handler handler;
};

// What matching a request gave: a route (status 0) with its decoded
// placeholders, or 404, or 405 with the methods the path allows.
struct RouteMatch {
  const Route* route = nullptr;
  int status = 0;
  std::vector<std::string> params;
  std::string allow;  // for 405: "GET, POST"
};

class Router {
 public:
  // Adds a route. Later groups (push, the web app) add theirs the same way.
  void add(std::string method, std::string pattern, Handler handler);
  // Finds the route for method and raw path (escapes kept). Each segment
  // is matched whole, so an escaped "/" stays inside one placeholder.
  RouteMatch match(std::string_view method, std::string_view path) const;
  // Every route's name, in the order added (metrics list them).
  std::vector<std::string> names() const;

 private:
  std::vector<Route> routes_;
};

}  // namespace qp::server
