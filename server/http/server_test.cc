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
#include "testing/files.h"
#include "testing/http_call.h"
#include "testing/server_process.h"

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

// The statuses of the responses in bytes, in order.
std::vector<int> statusesIn(const std::string& bytes) {
  std::vector<int> out;
  for (size_t at = bytes.find("HTTP/1.1 "); at != std::string::npos; at = bytes.find("HTTP/1.1 ", at + 1)) {
    out.push_back(std::stoi(bytes.substr(at + 9, 3)));
  }
  return out;
}

// Message framing: a request whose length the listener cannot know for
// sure is refused and its connection closed, so that bytes a front proxy
// may have read as a second request (the GET /ok that ends each row) are
// never answered. Rows that frame their requests soundly show that both
// are answered.
TEST_F(Listener, RefusesAmbiguousFramingAndClosesTheConnection) {
  const std::string next = "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string len = std::to_string(next.size());
  struct Case {
    const char* what;
    std::string request;
    std::vector<int> statuses;
  } cases[] = {
      {"a coding other than chunked, with a length",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: " + len + "\r\n\r\n" + next,
       {400}},
      {"a coding other than chunked alone", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + next,
       {400}},
      {"chunked not last", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + next,
       {400}},
      {"an unknown coding before chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + next, {501}},
      {"an empty coding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \r\n\r\n" + next, {400}},
      {"a length, then chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next,
       {400}},
      {"chunked, then a length",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + next,
       {400}},
      {"chunked twice", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next,
       {400}},
      {"two different lengths",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}" + next, {400}},
      {"a list of different lengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2, 3\r\n\r\n{}" + next, {400}},
      {"a signed length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: +2\r\n\r\n{}" + next, {400}},
      {"chunked in HTTP/1.0", "POST /echo HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + next,
       {400}},
      {"a folded header line", "GET /ok HTTP/1.1\r\nHost: x\r\nX-Folded: a\r\n b\r\n\r\n" + next, {400}},
      {"a folded empty header line", "GET /ok HTTP/1.1\r\nHost: x\r\nX-Folded:\r\n\tb\r\n\r\n" + next, {400}},
      {"a folded Transfer-Encoding",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n" + next, {400}},
      {"a bare LF ending the request line", "GET /ok HTTP/1.1\nHost: x\r\n\r\n" + next, {400}},
      {"bare LFs throughout", "GET /ok HTTP/1.1\nHost: x\n\n" + next, {400}},
      {"a bare CR in a header", "GET /ok HTTP/1.1\r\nHost: x\rX-A: b\r\n\r\n" + next, {400}},
      {"a blank before the colon", "GET /ok HTTP/1.1\r\nHost : x\r\n\r\n" + next, {400}},
      {"a chunk size past 64 bits",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000002\r\nab\r\n0\r\n\r\n" + next,
       {400}},
      {"a chunk size that is not hex",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2g\r\n{}\r\n0\r\n\r\n" + next, {400}},
      // Sound framing: both requests are answered.
      {"the same length twice", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}" + next,
       {200, 200}},
      {"a chunked body", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" + next,
       {200, 200}},
      {"a chunked body with a trailer",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: 1\r\n\r\n" + next,
       {200, 200}},
  };
  for (const Case& c : cases) {
    qp::testing::RawExchange got = qp::testing::rawExchange(port_, c.request, 5000);
    EXPECT_EQ(statusesIn(got.bytes), c.statuses) << c.what << "\n" << got.bytes;
    EXPECT_TRUE(got.closed) << c.what;
  }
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

// The real server with 256 descriptors: 300 connections from one address
// that never send a request do not keep a client from another address
// out, whether the bound per address refuses them (the default) or the
// descriptors run short first and the longest-waiting are closed. The
// other client is served within 3 s, well before the 10 s header deadline
// would have closed the idle ones anyway, and the server never logs a run
// of failed accepts. Nor do 300 whose exchange is over but whose client
// keeps its end open, so that the server lingers for a second before each
// close: those are the first to go.
TEST(Connections, IdleConnectionsOfOneAddressLeaveRoomForAnother) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    size_t refusedAtLeast;  // of the 300, answered 429 or closed
    const char* request;    // what each of the 300 sends first (its answer read), if anything
  } cases[] = {
      {"the bound per address", {}, 300 - 128, nullptr},
      {"descriptors short", {"--max-client-connections", "1000"}, 300 - 256, nullptr},
      {"closed connections lingering",
       {"--max-client-connections", "1000"},
       0,
       "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    qp::testing::TempDir dir;
    qp::testing::ServerProcess server(dir.path(), c.args, 0, {}, 256);
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) {
      int fd = qp::testing::connectLocalFrom(server.port(), "127.0.0.2");
      ASSERT_GE(fd, 0) << c.what << ": connection " << i;
      idle.push_back(fd);
      if (c.request != nullptr) {
        ASSERT_EQ(writeFull(fd, c.request), 0);
        EXPECT_NE(readReply(fd, 3000).status, 0) << c.what << ": connection " << i;
      }
    }
    auto start = std::chrono::steady_clock::now();
    int fd = qp::testing::connectLocalFrom(server.port(), "127.0.0.3");
    ASSERT_GE(fd, 0) << c.what;
    ASSERT_EQ(writeFull(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"), 0);
    HttpReply r = readReply(fd, 3000);
    EXPECT_EQ(r.status, 200) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << c.what;
    ::close(fd);
    // The server took the other client after all of these: what it did
    // with them is in their receive buffers by now.
    size_t refused = 0;
    for (int idleFd : idle) {
      char got[16] = {};
      ssize_t n = ::recv(idleFd, got, 12, MSG_DONTWAIT);
      if (n >= 0) ++refused;  // answered, or closed
      if (n > 0) {
        EXPECT_EQ(std::string(got, static_cast<size_t>(n)), "HTTP/1.1 429") << c.what;
      }
      ::close(idleFd);
    }
    EXPECT_GE(refused, c.refusedAtLeast) << c.what;
    std::string err = server.process().errSoFar();
    size_t failures = 0;
    for (size_t at = err.find("accept failed"); at != std::string::npos; at = err.find("accept failed", at + 1)) {
      ++failures;
    }
    EXPECT_LE(failures, 1U) << c.what << "\n" << err;
  }
}

}  // namespace
}  // namespace qp::server
