// The HTTP/1.1 listener: one coroutine per connection on one event loop,
// keep-alive, deadlines for headers, body and idle time, size limits, a
// cap on connections (within the descriptors) and on each client
// address's, the longest-waiting connection closed first when they run
// short, optional TLS, and a graceful stop.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "server/http/router.h"
#include "server/log.h"

namespace qp::server {

// Limits of the listener; the defaults are the service's.
struct HttpSettings {
  std::chrono::milliseconds headerTimeout{10000};  // from the first byte (or the connection) to the end of the headers
  std::chrono::milliseconds bodyTimeout{10000};    // to read the whole body
  std::chrono::milliseconds idleTimeout{75000};    // between requests on a kept-alive connection
  std::chrono::milliseconds writeTimeout{30000};   // to write one response or event
  std::chrono::milliseconds stopGrace{1500};       // after stop(), what still runs is closed
  size_t headerLimit = size_t{16} * 1024;
  size_t bodyLimit = size_t{64} * 1024;
  size_t maxConnections = 20000;           // lowered to what RLIMIT_NOFILE allows at start()
  size_t maxConnectionsPerClient = 128;    // by peer address (an IPv6 /64); the 129th gets 429
};

// Told about every request answered: the route's name ("GET /healthz",
// or "unmatched"), the status written and the time it took.
using RequestObserver = std::function<void(std::string_view route, int status, std::chrono::microseconds took)>;

class HttpServer {
 public:
  HttpServer(asio::io_context& io, const Router& router, const Logger& log, HttpSettings settings = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves TLS with the PEM certificate chain and key; an error when
  // either cannot be loaded. Call before listen().
  Error useTls(const std::string& certFile, const std::string& keyFile);
  bool tls() const;

  // Binds host:port (port 0 picks a free one) and listens; gives the port.
  // Errors: an address that does not parse or cannot be bound.
  Result<int> listen(const std::string& host, int port);
  // Starts accepting on the loop.
  void start();

  // Stops gracefully: no new connections; connections waiting for a
  // request close; held requests end with HoldEnd::Stopping; requests in
  // flight finish and their connections close. What still runs after
  // stopGrace is closed. onDrained runs once no connection is left.
  void stop(std::function<void()> onDrained);
  bool stopping() const;

  size_t connectionCount() const;
  size_t heldCount() const;
  // The cap on connections start() settled on.
  size_t connectionCap() const;
  // How many waiting connections were closed to make room.
  size_t evictedCount() const;
  void setObserver(RequestObserver observer);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qp::server
