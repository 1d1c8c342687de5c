// What the HTTP layer hands to a route's handler and takes back: the
// request, the response, and the exchange through which a handler may
// hold a request open or stream a response. Knows nothing of questions.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qp::server {

namespace asio = boost::asio;
using SteadyTime = std::chrono::steady_clock::time_point;

// One request, read whole (headers at most 16 KiB, body at most 64 KiB).
struct Request {
  std::string method;
  std::string path;   // the target before "?", escapes kept
  std::string query;  // after "?", without it; empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remoteAddress;        // the peer's IP address
  std::vector<std::string> params;  // the route's {placeholders}, percent-decoded, in order

  // The value of the first header of that name (ASCII case-insensitive), or "".
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The first value of a query parameter, percent-decoded ("+" is a
  // space); present tells whether the key occurs at all.
  std::string queryParam(std::string_view key, bool* present = nullptr) const;
};

// A response to write. A JSON body by default; 204 and 304 carry none.
struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Runs once the whole response has been written to the client (not
  // when the write failed or the client had gone).
  std::function<void()> afterWrite;
  // The handler has written the whole response itself (an event stream)
  // or the client has gone; nothing more is written and the connection
  // closes.
  bool done = false;
};

// A JSON response.
Response jsonResponse(int status, std::string body);
// An error: {"message":"<text>"} with the status.
Response errorResponse(int status, std::string_view message);
// A response without a body (204).
Response emptyResponse(int status);

// Appends r as HTTP/1.1 bytes: the status line, Content-Type (unless
// empty), r's headers, "Cache-Control: no-store" unless they name a cache
// rule of their own, "Connection: close" unless keepAlive,
// Content-Length (none for 1xx, 204 and 304, which have no body), then
// the body unless withBody is false (the answer to a HEAD request).
void appendResponseBytes(std::string& out, const Response& r, bool keepAlive, bool withBody = true);

// Something a held request waits on: a timer that doubles as the wake-up.
// wake() may be called any number of times; the holder sees it once.
class Waiter {
 public:
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  void wake() {
    woken = true;
    timer.cancel();
  }
  asio::steady_timer timer;
  bool woken = false;
};

// Why a hold ended.
enum class HoldEnd {
  Woken,       // wake() was called
  Deadline,    // the deadline passed
  Stopping,    // the server is shutting down
  ClientGone,  // the client closed or reset the connection
};

// The handler's view of its connection.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Suspends until w is woken, deadline passes, the server stops or the
  // client goes away, whichever is first. Costs one timer and one
  // readiness wait on the socket; nothing periodic.
  virtual asio::awaitable<HoldEnd> hold(Waiter& w, SteadyTime deadline) = 0;
  // Writes raw bytes (an event stream's head and events); false when the
  // write failed or timed out (the client has gone).
  virtual asio::awaitable<bool> write(std::string data) = 0;
  // Whether the server is shutting down.
  virtual bool stopping() const = 0;
};

}  // namespace qp::server
