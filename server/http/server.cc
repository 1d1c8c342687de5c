#include "server/http/server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <charconv>
#include <list>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/format.h"
#include "server/client_key.h"
#include "server/http/parse.h"

namespace qp::server {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::use_awaitable;

// A connection as the server tracks it.
class ConnBase {
 public:
  virtual ~ConnBase() = default;
  // Closes the connection if it is between requests.
  virtual void closeIfIdle() = 0;
  // Closes it whatever it does.
  virtual void closeNow() = 0;
  // Closes its socket at once, without the lingering read of a normal
  // close, so that its descriptor serves another client.
  virtual void evict() = 0;

  std::string client;  // the key its address is counted under
  // Its place among the connections waiting for a request, when it is.
  std::list<ConnBase*>::iterator idlePos;
  bool waiting = false;
};

// How many connections the descriptors allow: the soft RLIMIT_NOFILE less
// a reserve for the database, logs, mail and push (1/16, at least 32).
size_t descriptorBudget() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  auto n = static_cast<size_t>(lim.rlim_cur);
  size_t reserve = std::max<size_t>(32, n / 16);
  return n > reserve ? n - reserve : 1;
}

// Answers a connection that is not taken with a status and closes it;
// the write is a single try that never waits.
void refuseConnection(tcp::socket& sock, std::string_view head) {
  error_code ec;
  sock.write_some(asio::buffer(head.data(), head.size()), ec);
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
}

// Appends "<route> <status> <ms>.<us> ms" (the request's log line) to
// out; an unmatched request shows its method instead of a route.
void appendRequestLine(std::string& out, std::string_view route, std::string_view method, int status,
                       std::chrono::microseconds took) {
  if (route == "unmatched") {
    out.append(method);
    out.append(" (no route)");
  } else {
    out.append(route);
  }
  char num[48];
  auto us = took.count();
  char* end = std::to_chars(num, num + 16, status).ptr;
  *end++ = ' ';
  end = std::to_chars(end, end + 20, us / 1000).ptr;
  *end++ = '.';
  auto frac = us % 1000;
  *end++ = static_cast<char>('0' + frac / 100);
  *end++ = static_cast<char>('0' + frac / 10 % 10);
  *end++ = static_cast<char>('0' + frac % 10);
  out.push_back(' ');
  out.append(num, end);
  out.append(" ms");
}

// The answer to a request the parser refused (the connection then
// closes): its status from RequestParser::errorStatus.
Response protocolError(int status) {
  switch (status) {
    case 431:
      return errorResponse(431, "request headers too large");
    case 413:
      return errorResponse(413, "request body too large");
    case 501:
      return errorResponse(501, "transfer coding not supported");
    default:
      return errorResponse(400, "malformed request");
  }
}

// Whether the peer of a readable socket has closed or reset it (as
// opposed to having sent more bytes).
bool peerGone(int fd) {
  char c = 0;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return false;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  return true;
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::io_context& io, const Router& router, const Logger& log, HttpSettings settings)
      : io(io), router(router), log(log), settings(settings), acceptor(io), graceTimer(io), slotFreed(io) {}

  asio::io_context& io;
  const Router& router;
  const Logger& log;
  HttpSettings settings;
  std::optional<asio::ssl::context> ssl;
  tcp::acceptor acceptor;
  asio::steady_timer graceTimer;
  bool isStopping = false;
  std::function<void()> onDrained;
  RequestObserver observer;
  std::unordered_set<ConnBase*> conns;
  std::unordered_set<Waiter*> holds;
  // The connections closed when descriptors or the cap run short, first
  // first: those whose exchange is over and that only linger before their
  // close, then those waiting for a request (the first, or the next on a
  // kept-alive connection), the longest waiting first.
  std::list<ConnBase*> waiting;
  std::unordered_map<std::string, size_t> perClient;  // open connections by clientKey
  size_t cap = 0;                  // settings.maxConnections within the descriptors, set by start()
  asio::steady_timer slotFreed;    // cancelled when a connection ends: accept again
  bool outOfDescriptors = false;   // told in the log once until an accept succeeds
  size_t evicted = 0;

  // Request lines are gathered and written once per turn of the loop:
  // one write for all the requests a turn answered.
  std::string pendingLog;
  std::string lineScratch;  // one line being formatted, kept for its capacity
  bool logFlushPosted = false;

  void logRequest(std::string_view route, std::string_view method, int status, std::chrono::microseconds took) {
    lineScratch.clear();
    appendRequestLine(lineScratch, route, method, status, took);
    Logger::appendLine(pendingLog, lineScratch);
    if (pendingLog.size() >= size_t{64} * 1024) {
      flushLog();
      return;
    }
    if (logFlushPosted) return;
    logFlushPosted = true;
    asio::post(io, [self = shared_from_this()] {
      self->logFlushPosted = false;
      self->flushLog();
    });
  }
  void flushLog() {
    log.writeLines(pendingLog);
    pendingLog.clear();
  }

  asio::awaitable<void> acceptLoop();
  // Starts serving an accepted socket; false when it was refused.
  bool admit(tcp::socket& sock);
  void markWaiting(ConnBase* c) {
    if (c->waiting) return;
    waiting.push_back(c);
    c->idlePos = std::prev(waiting.end());
    c->waiting = true;
  }
  void markBusy(ConnBase* c) {
    if (!c->waiting) return;
    waiting.erase(c->idlePos);
    c->waiting = false;
  }
  // The connection's exchange is over; it lingers before its close, and
  // is the first to go when room is needed.
  void markLingering(ConnBase* c) {
    markBusy(c);
    waiting.push_front(c);
    c->idlePos = waiting.begin();
    c->waiting = true;
  }
  // Closes the first of `waiting` (a lingering connection, else the one
  // that has waited longest for a request); false when there is none.
  bool evictOldestWaiting() {
    if (waiting.empty()) return false;
    ConnBase* c = waiting.front();
    markBusy(c);
    c->evict();
    ++evicted;
    return true;
  }
  void connectionEnded(ConnBase* c) {
    markBusy(c);
    if (auto it = perClient.find(c->client); it != perClient.end() && --it->second == 0) perClient.erase(it);
    conns.erase(c);
    slotFreed.cancel();
    if (isStopping && conns.empty()) drained();
  }
  void drained() {
    graceTimer.cancel();
    if (onDrained) {
      auto f = std::move(onDrained);
      onDrained = nullptr;
      f();
    }
  }
};

namespace {

template <class Stream>
class Conn final : public ConnBase, public Exchange, public std::enable_shared_from_this<Conn<Stream>> {
  static constexpr bool kPlain = std::is_same_v<Stream, beast::tcp_stream>;

 public:
  Conn(std::shared_ptr<HttpServer::Impl> srv, Stream stream, std::string remote)
      : srv_(std::move(srv)), stream_(std::move(stream)), remote_(std::move(remote)) {}

  asio::awaitable<void> run() {
    auto self = this->shared_from_this();
    co_await serve();
    error_code ec;
    auto& sock = lowest().socket();
    if (!evicted_) sock.shutdown(tcp::socket::shutdown_send, ec);
    // A lingering close: what the client still sends (the rest of a body
    // refused with 413) is read and dropped for a moment, so that the
    // close does not reset the connection before the client has read the
    // response.
    // (An evicted connection's socket is closed already: nothing to read.)
    if (!ec && !evicted_ && !srv_->isStopping) {
      srv_->markLingering(this);
      // On the heap, not in the frame: a coroutine's frame holds its
      // locals for its whole life, and this one lives as long as the
      // connection (4 KiB more for every held poll).
      std::vector<char> sink(4096);
      lowest().expires_after(std::chrono::seconds(1));
      for (size_t total = 0; total < (size_t{1} << 20);) {
        size_t n = co_await lowest().async_read_some(asio::buffer(sink), asio::redirect_error(kAwait, ec));
        if (ec) break;
        total += n;
      }
    }
    sock.close(ec);
    srv_->connectionEnded(this);
  }

  void closeIfIdle() override {
    if (idle_) lowest().cancel();
  }
  void closeNow() override { lowest().cancel(); }
  void evict() override {
    evicted_ = true;
    error_code ec;
    lowest().socket().close(ec);  // what waits on it ends with an error
  }

  asio::awaitable<HoldEnd> hold(Waiter& w, SteadyTime deadline) override {
    // A HEAD request is answered at once: nothing waits for what it asked.
    if (head_) co_return HoldEnd::Stopping;
    auto& sock = lowest().socket();
    lowest().expires_never();
    bool watching = true;
    bool gone = false;
    // The client's end of the connection shows as readiness to read.
    sock.async_wait(tcp::socket::wait_read, [&](error_code ec) {
      watching = false;
      gone = !ec && peerGone(sock.native_handle());
      if (gone || ec) w.timer.cancel();
    });
    srv_->holds.insert(&w);
    w.timer.expires_at(deadline);
    HoldEnd end = HoldEnd::Deadline;
    for (;;) {
      if (gone) {
        end = HoldEnd::ClientGone;
        break;
      }
      if (srv_->isStopping) {
        end = HoldEnd::Stopping;
        break;
      }
      if (w.woken) {
        w.woken = false;
        end = HoldEnd::Woken;
        break;
      }
      error_code ec;
      co_await w.timer.async_wait(asio::redirect_error(kAwait, ec));
      if (!ec) break;  // the deadline
    }
    srv_->holds.erase(&w);
    if (watching) {
      error_code ignored;
      sock.cancel(ignored);
      w.timer.expires_at(SteadyTime::max());
      // The readiness handler clears `watching` and cancels the timer.
      while (watching) {  // NOLINT(bugprone-infinite-loop)
        error_code ec;
        co_await w.timer.async_wait(asio::redirect_error(kAwait, ec));
      }
    }
    co_return end;
  }

  // For a HEAD request only the head of what the handler streams goes
  // out, and the handler is then told the client has gone.
  asio::awaitable<bool> write(std::string data) override {
    if (!head_) co_return co_await send(data);
    if (headSent_) co_return false;
    headSent_ = true;
    size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos) data.resize(end + 4);
    co_return co_await send(data);
  }

  bool stopping() const override { return srv_->isStopping; }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  // Writes bytes whole and reports whether they went out. On a plain
  // socket a first non-blocking write usually takes them all, with no
  // timer and no wait; what is left is written with the write deadline.
  asio::awaitable<bool> send(std::string_view data) {
    if constexpr (kPlain) {
      error_code ec;
      size_t n = lowest().socket().write_some(asio::buffer(data.data(), data.size()), ec);
      if (!ec && n == data.size()) co_return true;
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
      if (!ec) data.remove_prefix(n);
    }
    lowest().expires_after(srv_->settings.writeTimeout);
    error_code ec;
    co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()), asio::redirect_error(kAwait, ec));
    lowest().expires_never();
    co_return !ec;
  }

  // Writes a response and reports whether it went out.
  asio::awaitable<bool> writeResponse(const Response& r, bool keepAlive) {
    std::string bytes;
    appendResponseBytes(bytes, r, keepAlive, !head_);
    co_return co_await send(bytes);
  }

  void observe(std::string_view route, const std::string& method, int status, std::chrono::steady_clock::time_point start) {
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    if (srv_->log.enabled(LogLevel::Info)) srv_->logRequest(route, method, status, took);
    if (srv_->observer) srv_->observer(route, status, took);
  }

  asio::awaitable<void> handshake() {
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      lowest().expires_after(srv_->settings.headerTimeout);
      error_code ec;
      co_await stream_.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(kAwait, ec));
      lowest().expires_never();
      handshakeOk_ = !ec;
    }
    co_return;
  }

  // Waits until the socket has bytes to read (or the peer closed it),
  // with no buffer; false when the timeout passed first, the connection
  // was cancelled or failed.
  asio::awaitable<bool> waitReadable(std::chrono::milliseconds timeout) {
    unsigned gen = ++waitGeneration_;
    waitTimer_.expires_after(timeout);
    waitTimer_.async_wait([self = this->shared_from_this(), gen](error_code ec) {
      if (!ec && gen == self->waitGeneration_) self->lowest().socket().cancel(ec);
    });
    error_code ec;
    co_await lowest().socket().async_wait(tcp::socket::wait_read, asio::redirect_error(kAwait, ec));
    ++waitGeneration_;
    waitTimer_.cancel();
    co_return !ec;
  }

  // Reads until the parser is done with the header (eager off) or the
  // whole request (eager on); an error code as Beast's reads give them
  // (end_of_stream for a close before any byte of the request). The
  // timeout bounds the whole of it, however many reads it takes.
  asio::awaitable<error_code> readInto(RequestParser& parser, std::chrono::milliseconds timeout) {
    error_code ec;
    bool armed = false;
    for (;;) {
      if (buffer_.size() > 0) {
        size_t n = parser.feed(buffer_.data(), ec);
        buffer_.consume(n);
        if (ec == http::error::need_more) {
          ec = {};
        } else if (ec || parser.is_done() || (parser.is_header_done() && !parser.eager())) {
          break;
        } else if (n > 0 && buffer_.size() > 0) {
          continue;
        }
      }
      if (!armed) {
        lowest().expires_after(timeout);
        armed = true;
      }
      size_t room = std::max<size_t>(1024, std::min<size_t>(buffer_.capacity() - buffer_.size(), 65536));
      size_t n = co_await stream_.async_read_some(buffer_.prepare(room), asio::redirect_error(kAwait, ec));
      if (ec == asio::error::eof) {
        if (parser.got_some()) {
          parser.put_eof(ec);
          if (!ec) ec = http::error::partial_message;
        } else {
          ec = http::error::end_of_stream;
        }
      }
      if (ec) break;
      buffer_.commit(n);
    }
    lowest().expires_never();
    co_return ec;
  }

  asio::awaitable<void> serve() {
    const HttpSettings& s = srv_->settings;
    co_await handshake();
    if (!handshakeOk_) co_return;
    for (bool first = true;; first = false) {
      idle_ = true;
      head_ = false;
      srv_->markWaiting(this);
      if (srv_->isStopping) co_return;
      error_code ec;
      if (buffer_.size() == 0) {
        // Between requests the buffer is released, so an idle or held
        // connection costs no read buffer.
        buffer_.shrink_to_fit();
        if constexpr (kPlain) {
          // The wait itself holds no buffer either: the bytes are read
          // once they are there.
          size_t n = 0;
          do {
            if (!co_await waitReadable(first ? s.headerTimeout : s.idleTimeout)) co_return;
            n = lowest().socket().read_some(buffer_.prepare(1024), ec);
          } while (ec == asio::error::would_block || ec == asio::error::try_again);
          if (ec) co_return;
          buffer_.commit(n);
        } else {
          lowest().expires_after(first ? s.headerTimeout : s.idleTimeout);
          size_t n = co_await stream_.async_read_some(buffer_.prepare(1024), asio::redirect_error(kAwait, ec));
          if (ec) co_return;
          buffer_.commit(n);
          lowest().expires_never();
        }
      }
      auto start = std::chrono::steady_clock::now();
      Request req;
      RequestParser parser(&req);
      parser.header_limit(static_cast<std::uint32_t>(s.headerLimit));
      parser.body_limit(s.bodyLimit);
      ec = co_await readInto(parser, s.headerTimeout);
      if (ec) {
        if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
            ec == asio::error::eof || ec == asio::error::connection_reset) {
          co_return;
        }
        // A Content-Length over the limit already fails the header read.
        Response r = protocolError(parser.errorStatus(ec));
        co_await writeResponse(r, false);
        observe("unmatched", "-", r.status, start);
        co_return;
      }
      idle_ = false;
      srv_->markBusy(this);
      if (auto len = parser.content_length(); len && *len > s.bodyLimit) {
        co_await writeResponse(errorResponse(413, "request body too large"), false);
        observe("unmatched", req.method, 413, start);
        co_return;
      }
      if (parser.expectsContinue() && !parser.is_done()) {
        if (!co_await send("HTTP/1.1 100 Continue\r\n\r\n")) co_return;
      }
      parser.eager(true);
      if (!parser.is_done()) ec = co_await readInto(parser, s.bodyTimeout);
      if (ec) {
        if (ec != beast::error::timeout && ec != http::error::end_of_stream && ec != asio::error::eof &&
            ec != asio::error::operation_aborted && ec != asio::error::connection_reset) {
          Response r = protocolError(parser.errorStatus(ec));
          co_await writeResponse(r, false);
          observe("unmatched", req.method, r.status, start);
        }
        co_return;
      }
      bool keepAlive = parser.keep_alive();
      req.remoteAddress = remote_;
      head_ = req.method == "HEAD";
      headSent_ = false;

      // A held request keeps no read buffer.
      if (buffer_.size() == 0) buffer_.shrink_to_fit();
      RouteMatch m = srv_->router.match(req.method, req.path);
      // Built once, by whoever answers (a default Response would cost an
      // allocation of its own).
      std::optional<Response> res;
      std::string_view routeName = "unmatched";
      if (m.status == 404) {
        res.emplace(errorResponse(404, "not found"));
      } else if (m.status == 405) {
        res.emplace(errorResponse(405, "method not allowed"));
        res->headers.emplace_back("Allow", m.allow);
      } else {
        routeName = m.route->name;
        req.params = std::move(m.params);
        res.emplace(co_await m.route->handler(req, *this));
      }
      if (res->done) {
        observe(routeName, req.method, res->status, start);
        co_return;
      }
      bool keep = keepAlive && !srv_->isStopping;
      // What a response does once delivered (an answer marked received)
      // is not done for the head alone, nor when the client had already
      // gone before it was written (killed while its request was held):
      // the kernel would take the bytes, but nobody will read them. A
      // client that closes after reading its response has had it.
      const bool deliverable = res->afterWrite && !head_ && !peerGone(lowest().socket().native_handle());
      bool written = co_await writeResponse(*res, keep);
      observe(routeName, req.method, res->status, start);
      if (!written) co_return;
      if (deliverable) res->afterWrite();
      if (!keep) co_return;
    }
  }

  std::shared_ptr<HttpServer::Impl> srv_;
  Stream stream_;
  std::string remote_;
  beast::flat_buffer buffer_;
  // The deadline of a wait for the next request on a plain socket; a
  // firing that comes after its wait has ended (an older generation)
  // does nothing.
  asio::steady_timer waitTimer_{stream_.get_executor()};
  unsigned waitGeneration_ = 0;
  bool idle_ = true;
  bool handshakeOk_ = true;
  bool evicted_ = false;   // closed at once to make room
  bool head_ = false;      // the request being answered is a HEAD
  bool headSent_ = false;  // a HEAD's streamed head has gone out
};

}  // namespace

asio::awaitable<void> HttpServer::Impl::acceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    error_code ec;
    tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(kAwait, ec));
    if (isStopping || !acceptor.is_open()) co_return;
    if (ec == asio::error::operation_aborted) co_return;
    if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory) {
      // Out of descriptors: the connection that has waited longest for a
      // request makes room, and the next client is taken at once.
      if (evictOldestWaiting()) continue;
      // None waits: accept again once a connection ends (or after a
      // second, for descriptors freed elsewhere), never in a loop.
      if (!outOfDescriptors) log.warn("accept failed: " + ec.message() + "; waiting for a connection to end");
      outOfDescriptors = true;
      slotFreed.expires_after(std::chrono::seconds(1));
      co_await slotFreed.async_wait(asio::redirect_error(kAwait, ec));
      continue;
    }
    if (ec) {
      // The client left before it was taken (ECONNABORTED) and the like.
      log.debug("accept failed: " + ec.message());
      continue;
    }
    outOfDescriptors = false;
    admit(sock);
  }
}

bool HttpServer::Impl::admit(tcp::socket& sock) {
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) {
    sock.close(ec);
    return false;
  }
  std::string key = clientKey(ep.address());
  size_t& mine = perClient[key];
  if (mine >= settings.maxConnectionsPerClient) {
    if (mine == 0) perClient.erase(key);
    refuseConnection(sock,
                     "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\nContent-Length: 47\r\n"
                     "Connection: close\r\n\r\n{\"message\":\"too many connections from this address\"}");
    return false;
  }
  if (conns.size() >= cap && !evictOldestWaiting()) {
    if (mine == 0) perClient.erase(key);
    refuseConnection(sock,
                     "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: 35\r\n"
                     "Connection: close\r\n\r\n{\"message\":\"too many connections\"}");
    return false;
  }
  ++mine;
  sock.set_option(tcp::no_delay(true), ec);
  // Writes try the socket first and wait only for what it does not take.
  sock.non_blocking(true, ec);
  auto launch = [&](auto c) {
    c->client = std::move(key);
    conns.insert(c.get());
    markWaiting(c.get());  // for its first request from now on
    asio::co_spawn(io, c->run(), asio::detached);
  };
  std::string remote = ep.address().to_string();
  if (ssl) {
    launch(std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(
        shared_from_this(), beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(sock)), *ssl),
        std::move(remote)));
  } else {
    launch(std::make_shared<Conn<beast::tcp_stream>>(shared_from_this(), beast::tcp_stream(std::move(sock)),
                                                     std::move(remote)));
  }
  return true;
}

HttpServer::HttpServer(asio::io_context& io, const Router& router, const Logger& log, HttpSettings settings)
    : impl_(std::make_shared<Impl>(io, router, log, settings)) {}

HttpServer::~HttpServer() {
  error_code ec;
  impl_->acceptor.close(ec);
}

Error HttpServer::useTls(const std::string& certFile, const std::string& keyFile) {
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  error_code ec;
  ctx.use_certificate_chain_file(certFile, ec);
  if (ec) return newError("cannot load the TLS certificate " + certFile + ": " + ec.message());
  ctx.use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) return newError("cannot load the TLS key " + keyFile + ": " + ec.message());
  impl_->ssl.emplace(std::move(ctx));
  return nullptr;
}

bool HttpServer::tls() const { return impl_->ssl.has_value(); }

Result<int> HttpServer::listen(const std::string& host, int port) {
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return newError("cannot listen on " + host + ": not an IP address");
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    a.close(ignored);
    return newError(formatf("cannot listen on %s:%d: %s", {host, port, ec.message()}));
  }
  return static_cast<int>(a.local_endpoint().port());
}

void HttpServer::start() {
  impl_->cap = std::min(impl_->settings.maxConnections, descriptorBudget());
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
}

void HttpServer::stop(std::function<void()> onDrained) {
  Impl& s = *impl_;
  if (s.isStopping) return;
  s.isStopping = true;
  s.onDrained = std::move(onDrained);
  error_code ec;
  s.acceptor.close(ec);
  for (Waiter* w : std::vector<Waiter*>(s.holds.begin(), s.holds.end())) w->wake();
  for (ConnBase* c : std::vector<ConnBase*>(s.conns.begin(), s.conns.end())) c->closeIfIdle();
  if (s.conns.empty()) {
    s.drained();
    return;
  }
  s.graceTimer.expires_after(s.settings.stopGrace);
  s.graceTimer.async_wait([impl = impl_](error_code e) {
    if (e) return;
    for (ConnBase* c : std::vector<ConnBase*>(impl->conns.begin(), impl->conns.end())) c->closeNow();
  });
}

bool HttpServer::stopping() const { return impl_->isStopping; }
size_t HttpServer::connectionCount() const { return impl_->conns.size(); }
size_t HttpServer::heldCount() const { return impl_->holds.size(); }
size_t HttpServer::connectionCap() const { return impl_->cap; }
size_t HttpServer::evictedCount() const { return impl_->evicted; }
void HttpServer::setObserver(RequestObserver observer) { impl_->observer = std::move(observer); }

}  // namespace qp::server
