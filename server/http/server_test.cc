// The listener on 127.0.0.1 in this process, with short deadlines: limits,
// routing statuses, keep-alive, slow clients, held requests whose client
// goes away, and the graceful stop.
#include "server/http/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "base/io.h"
#include "testing/http_call.h"

namespace qp::server {
namespace {

using qp::testing::connectLocal;
using qp::testing::httpCall;
using qp::testing::HttpReply;
using qp::testing::rawCall;
using qp::testing::readReply;

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.add("GET", "/ok", [](Request&, Exchange&) -> asio::awaitable<Response> {
      co_return jsonResponse(200, R"({"ok":true})");
    });
    router_.add("POST", "/echo", [](Request& r, Exchange&) -> asio::awaitable<Response> {
      co_return jsonResponse(200, r.body);
    });
    router_.add("GET", "/hold", [this](Request&, Exchange& ex) -> asio::awaitable<Response> {
      Waiter w(io_.get_executor());
      ++holding_;
      HoldEnd end = co_await ex.hold(w, std::chrono::steady_clock::now() + std::chrono::seconds(30));
      --holding_;
      ends_.push_back(end);
      Response r = emptyResponse(204);
      r.done = end == HoldEnd::ClientGone;
      co_return r;
    });
    HttpSettings s;
    s.headerTimeout = std::chrono::milliseconds(500);
    s.bodyTimeout = std::chrono::milliseconds(500);
    s.idleTimeout = std::chrono::milliseconds(500);
    s.stopGrace = std::chrono::milliseconds(500);
    server_ = std::make_unique<HttpServer>(io_, router_, log_, s);
    auto port = server_->listen("127.0.0.1", 0);
    ASSERT_TRUE(port.ok()) << port.err().message();
    port_ = port.value();
    server_->start();
    loop_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    stop();
    if (loop_.joinable()) loop_.join();
  }

  // Stops the server on its loop; the loop then ends by itself.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    asio::post(io_, [this] { server_->stop([] {}); });
  }

  // Runs fn on the loop and gives its result.
  template <class F>
  auto onLoop(F fn) {
    std::promise<decltype(fn())> p;
    asio::post(io_, [&] { p.set_value(fn()); });
    return p.get_future().get();
  }

  void waitUntilHolding(int n) {
    for (int i = 0; i < 2000 && holding_.load() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(holding_.load(), n);
  }

  asio::io_context io_;
  Router router_;
  Logger log_{nullptr, LogLevel::Error};
  std::unique_ptr<HttpServer> server_;
  std::thread loop_;
  int port_ = 0;
  bool stopped_ = false;
  std::atomic<int> holding_{0};
  std::vector<HoldEnd> ends_;  // touched on the loop only
};

TEST_F(Listener, AnswersByRouteAndProtocolErrors) {
  std::string big(70000, 'x');
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"a route", "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n", 200},
      {"an unknown path", "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"a known path, another method", "DELETE /ok HTTP/1.1\r\nHost: x\r\n\r\n", 405},
      {"a path without its slash", "GET ok HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"a malformed request line", "GET\r\n\r\n", 400},
      {"a bad header", "GET /ok HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"a body over 64 KiB announced", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\n\r\n", 413},
      {"a chunked body over 64 KiB", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n11170\r\n" + big + "\r\n0\r\n\r\n", 413},
      {"headers over 16 KiB", "GET /ok HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17000, 'a') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    HttpReply r = rawCall(port_, c.request);
    EXPECT_EQ(r.status, c.status) << c.what;
  }
  HttpReply r = rawCall(port_, "PUT /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.header("Allow"), "POST");
  EXPECT_EQ(r.body, R"({"message":"method not allowed"})");
}

TEST_F(Listener, KeepsAConnectionAliveAcrossRequests) {
  int fd = connectLocal(port_);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(writeFull(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"), 0);
    HttpReply r = readReply(fd);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{}");
  }
  ::close(fd);
}

TEST_F(Listener, ASlowHeaderClientIsCutOffWhileOthersAreServed) {
  int slow = connectLocal(port_);
  ASSERT_GE(slow, 0);
  const std::string head = "GET /ok HTTP/1.1\r\nHost: x\r\n";
  bool cut = false;
  for (size_t i = 0; i < head.size() && !cut; ++i) {
    if (::send(slow, &head[i], 1, MSG_NOSIGNAL) != 1) cut = true;
    EXPECT_EQ(rawCall(port_, "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char c = 0;
    if (::recv(slow, &c, 1, MSG_DONTWAIT) == 0) cut = true;
  }
  EXPECT_TRUE(cut) << "the header deadline did not close the slow connection";
  ::close(slow);
}

TEST_F(Listener, AnIdleConnectionIsClosed) {
  int fd = connectLocal(port_);
  ASSERT_GE(fd, 0);
  HttpReply r = readReply(fd, 5000);  // nothing sent: the server closes first
  EXPECT_EQ(r.status, 0);
  char c = 0;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
}

TEST_F(Listener, AHeldRequestNoticesItsClientLeaving) {
  int fd = connectLocal(port_);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(writeFull(fd, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"), 0);
  waitUntilHolding(1);
  EXPECT_EQ(onLoop([this] { return server_->heldCount(); }), 1U);
  ::close(fd);
  waitUntilHolding(0);
  EXPECT_EQ(onLoop([this] { return ends_; }), std::vector<HoldEnd>{HoldEnd::ClientGone});
}

TEST_F(Listener, StoppingEndsHeldRequestsAndClosesIdleConnections) {
  std::vector<int> held;
  for (int i = 0; i < 20; ++i) {
    int fd = connectLocal(port_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(writeFull(fd, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"), 0);
    held.push_back(fd);
  }
  int idle = connectLocal(port_);
  waitUntilHolding(20);
  // Until the listener has taken the idle connection from its backlog,
  // closing the listener would reset it.
  for (int i = 0; i < 2000 && onLoop([this] { return server_->connectionCount(); }) != 21; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(onLoop([this] { return server_->connectionCount(); }), 21U);
  stop();
  for (int fd : held) {
    HttpReply r = readReply(fd);
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.header("Connection"), "close");
    ::close(fd);
  }
  char c = 0;
  EXPECT_EQ(::recv(idle, &c, 1, 0), 0);
  ::close(idle);
  loop_.join();  // the loop ends: nothing is left to run
  EXPECT_EQ(connectLocal(port_), -1);
}

}  // namespace
}  // namespace qp::server
