// A small HTTP/1.1 server on raw sockets (and OpenSSL for TLS). It is
// written out rather than built on a server library so that it can keep
// what a library hides: the request head exactly as received (header
// order, escapes in the path, the absolute form a proxy sees), and so
// that it can misbehave on purpose (hold a request, drop the connection
// in the middle of a body) without fighting the library's own policies
// (automatic compression, keep-alive rules).
#include "testing/test_service.h"

#include "base/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "testing/test_cert.h"

namespace qp::testing {
namespace {

std::string trimOWS(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// The reason phrase of the statuses tests use; others get a neutral word.
const char* reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// gzip-compresses s in one go; throws on a zlib failure (tests only).
std::string gzipCompress(const std::string& s) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&zs, s.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = static_cast<uInt>(s.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(zs.total_out);
  return out;
}

// Blocks SIGPIPE in the calling thread, so that writing to a socket the
// client has closed gives EPIPE instead of ending the test process; the
// test's own threads keep their signal mask.
void blockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// One accepted connection, plain or TLS.
class Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads some bytes into out; false at end of stream or on an error.
  bool readSome(std::string& out) {
    char buf[16384];
    ssize_t n;
    if (ssl_ != nullptr) {
      n = SSL_read(ssl_, buf, sizeof buf);
    } else {
      do n = ::recv(fd_, buf, sizeof buf, 0);
      while (n < 0 && errno == EINTR);
    }
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
  }

  // Writes all of s; false when the peer is gone.
  bool writeAll(const char* p, size_t len) {
    while (len > 0) {
      ssize_t n;
      if (ssl_ != nullptr) {
        n = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(len, 1 << 20)));
      } else {
        do n = ::send(fd_, p, len, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
      }
      if (n <= 0) return false;
      p += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }
  bool writeAll(const std::string& s) { return writeAll(s.data(), s.size()); }

 private:
  int fd_;
  SSL* ssl_;
};

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldASCII(k, name)) return v;
  }
  return "";
}

bool RecordedRequest::hasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldASCII(k, name)) return true;
  }
  return false;
}

struct TestService::Impl {
  bool tls = false;
  int listenFd = -1;
  int port = 0;
  int wakePipe[2] = {-1, -1};
  SSL_CTX* sslCtx = nullptr;
  std::string dir;  // temporary directory holding the TLS files
  std::string caPath;
  std::thread acceptThread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopping = false;
  bool stopped = false;
  std::deque<Reply> queue;
  std::function<Reply(const RecordedRequest&)> handler;
  std::vector<RecordedRequest> reqs;
  std::set<int> connFds;
  std::list<std::thread> connThreads;

  void makeCertificates();
  void acceptLoop();
  void serve(int fd, int clientPort);
  // Reads one request from conn into rec; false when the connection ended.
  bool readRequest(Conn& conn, std::string& buf, RecordedRequest& rec, bool& keepAlive);
  // Sends reply; false when the connection must close afterwards.
  bool writeReply(Conn& conn, const Reply& reply, const std::string& method);
};

void TestService::Impl::makeCertificates() {
  char tmpl[] = "/tmp/quillpost-tls-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir = tmpl;
  const TestCertificates certs = makeTestCertificates(dir);
  caPath = certs.caFile;

  sslCtx = SSL_CTX_new(TLS_server_method());
  if (sslCtx == nullptr || SSL_CTX_use_certificate_chain_file(sslCtx, certs.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(sslCtx, certs.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("cannot load the test certificate");
  }
}

TestService::TestService(bool tls) : TestService(tls, 0) {}

TestService::TestService(bool tls, int port) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.tls = tls;
  if (tls) s.makeCertificates();
  if (::pipe(s.wakePipe) != 0) throw std::runtime_error("pipe failed");
  s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.listenFd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(s.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.listenFd, 64) != 0) {
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  s.port = ntohs(addr.sin_port);
  s.acceptThread = std::thread([&s] { s.acceptLoop(); });
}

TestService::~TestService() {
  stop();
  if (impl_->sslCtx != nullptr) SSL_CTX_free(impl_->sslCtx);
  if (!impl_->dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->dir, ec);
  }
}

std::string TestService::url() const {
  return (impl_->tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

int TestService::port() const { return impl_->port; }

void TestService::handle(std::function<Reply(const RecordedRequest&)> fn) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->handler = std::move(fn);
}

void TestService::enqueue(Reply r) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->queue.push_back(std::move(r));
}

std::vector<RecordedRequest> TestService::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->reqs;
}

bool TestService::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->reqs.size() >= n; });
}

std::string TestService::caFile() const { return impl_->caPath; }

void TestService::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.stopped) return;
    s.stopped = true;
    s.stopping = true;
    // Unblocks every connection thread stuck in a read or a write.
    for (int fd : s.connFds) ::shutdown(fd, SHUT_RDWR);
  }
  s.cv.notify_all();
  char c = 0;
  (void)!::write(s.wakePipe[1], &c, 1);
  if (s.acceptThread.joinable()) s.acceptThread.join();
  // The accept thread has ended, so the list no longer grows.
  for (auto& t : s.connThreads) t.join();
  s.connThreads.clear();
  ::close(s.listenFd);
  ::close(s.wakePipe[0]);
  ::close(s.wakePipe[1]);
}

void TestService::Impl::acceptLoop() {
  blockSigpipe();
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) {
      ::close(fd);
      return;
    }
    connFds.insert(fd);
    int clientPort = ntohs(peer.sin_port);
    connThreads.emplace_back([this, fd, clientPort] { serve(fd, clientPort); });
  }
}

void TestService::Impl::serve(int fd, int clientPort) {
  blockSigpipe();
  SSL* ssl = nullptr;
  bool ok = true;
  if (tls) {
    ssl = SSL_new(sslCtx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) ok = false;  // e.g. the client refused the certificate
  }
  {
    Conn conn(fd, ssl);
    std::string buf;
    while (ok) {
      RecordedRequest rec;
      rec.clientPort = clientPort;
      bool keepAlive = true;
      if (!readRequest(conn, buf, rec, keepAlive)) break;
      Reply reply;
      std::function<Reply(const RecordedRequest&)> fn;
      bool scripted = false;
      {
        std::lock_guard<std::mutex> lock(mu);
        reqs.push_back(rec);
        if (!queue.empty()) {
          reply = std::move(queue.front());
          queue.pop_front();
          scripted = true;
        } else {
          fn = handler;
        }
      }
      cv.notify_all();
      if (!scripted) {
        if (fn) {
          reply = fn(rec);
        } else {
          reply.status = 404;
          reply.body = "404 page not found\n";
        }
      }
      if (reply.delay.count() > 0) {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait_for(lock, reply.delay, [&] { return stopping; });
        if (stopping) break;
      }
      bool more = writeReply(conn, reply, rec.method);
      if (reply.reset) {
        // Closing with a zero linger time sends a reset instead of the
        // orderly end of stream, and no TLS close_notify goes before it.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ok = false;
        break;
      }
      if (!more || !keepAlive) break;
    }
    if (ssl != nullptr && ok) SSL_shutdown(ssl);
  }
  std::lock_guard<std::mutex> lock(mu);
  connFds.erase(fd);
  ::close(fd);
}

bool TestService::Impl::readRequest(Conn& conn, std::string& buf, RecordedRequest& rec, bool& keepAlive) {
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!conn.readSome(buf)) return false;
  }
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);

  size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  size_t sp1 = requestLine.find(' ');
  size_t sp2 = requestLine.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  rec.method = requestLine.substr(0, sp1);
  std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string version = requestLine.substr(sp2 + 1);
  size_t q = target.find('?');
  rec.path = target.substr(0, q);
  if (q != std::string::npos) rec.query = target.substr(q + 1);

  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    rec.headers.emplace_back(line.substr(0, colon), trimOWS(line.substr(colon + 1)));
  }

  std::string connection = rec.header("Connection");
  keepAlive = version == "HTTP/1.1" ? !equalFoldASCII(connection, "close") : equalFoldASCII(connection, "keep-alive");

  if (equalFoldASCII(rec.header("Expect"), "100-continue")) {
    if (!conn.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }
  if (equalFoldASCII(rec.header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      size_t le;
      while ((le = buf.find("\r\n")) == std::string::npos) {
        if (!conn.readSome(buf)) return false;
      }
      size_t size = std::stoul(buf.substr(0, le), nullptr, 16);
      buf.erase(0, le + 2);
      while (buf.size() < size + 2) {
        if (!conn.readSome(buf)) return false;
      }
      rec.body.append(buf, 0, size);
      buf.erase(0, size + 2);
      if (size == 0) break;  // no trailers are expected from the clients under test
    }
  } else if (rec.hasHeader("Content-Length")) {
    size_t n = std::stoul(rec.header("Content-Length"));
    while (buf.size() < n) {
      if (!conn.readSome(buf)) return false;
    }
    rec.body = buf.substr(0, n);
    buf.erase(0, n);
  }
  return true;
}

bool TestService::Impl::writeReply(Conn& conn, const Reply& reply, const std::string& method) {
  std::string body = reply.gzip ? gzipCompress(reply.body) : reply.body;
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) + "\r\n";
  bool hasLength = false;
  for (const auto& [k, v] : reply.headers) {
    head += k + ": " + v + "\r\n";
    if (equalFoldASCII(k, "Content-Length")) hasLength = true;
  }
  if (reply.gzip) head += "Content-Encoding: gzip\r\n";
  bool bodyless = reply.status == 204 || reply.status == 304 || reply.status < 200;
  if (!hasLength && !bodyless) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "\r\n";
  if (!conn.writeAll(head)) return false;
  if (bodyless || method == "HEAD") return true;
  if (reply.dropAfter < body.size()) {
    conn.writeAll(body.data(), reply.dropAfter);
    return false;  // the caller closes the connection in the middle of the body
  }
  return conn.writeAll(body);
}

Reply reply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply heldFor(Reply r, std::chrono::milliseconds d) {
  r.delay = d;
  return r;
}

}  // namespace qp::testing
