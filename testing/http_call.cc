#include "testing/http_call.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/io.h"
#include "base/text.h"

namespace qp::testing {

std::string HttpReply::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (equalFoldASCII(k, name)) return v;
  }
  return "";
}

int connectLocal(int port) { return connectLocalFrom(port, ""); }

int connectLocalFrom(int port, const std::string& source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!source.empty()) {
    sockaddr_in b{};
    b.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &b.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

HttpReply parse(const std::string& raw) {
  HttpReply r;
  size_t end = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      r.headers.emplace_back(line.substr(0, colon), std::string(trimSpace(line.substr(colon + 1))));
    }
    pos = eol + 2;
  }
  r.body = raw.substr(end + 4);
  std::string len = r.header("Content-Length");
  if (!len.empty()) r.body = r.body.substr(0, std::stoul(len));
  return r;
}

}  // namespace

HttpReply readReply(int fd, int timeoutMs) {
  std::string raw;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[16384];
  for (;;) {
    // A complete response with a length is enough: keep-alive connections
    // stay open after it.
    size_t end = raw.find("\r\n\r\n");
    if (end != std::string::npos) {
      HttpReply r = parse(raw);
      std::string len = r.header("Content-Length");
      if (!len.empty() && raw.size() >= end + 4 + std::stoul(len)) return r;
      if (len.empty() && (r.status == 204 || r.status == 304)) return r;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  return parse(raw);
}

bool readUntil(int fd, std::string& seen, const std::string& text, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  while (seen.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

HttpReply rawCall(int port, const std::string& bytes, int timeoutMs) {
  int fd = connectLocal(port);
  if (fd < 0) return {};
  // A server that answers early (413) may close before all is sent: no
  // SIGPIPE, and the reply is still read.
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  HttpReply r = readReply(fd, timeoutMs);
  ::close(fd);
  return r;
}

RawExchange rawExchange(int port, const std::string& bytes, int timeoutMs) {
  RawExchange out;
  int fd = connectLocal(port);
  if (fd < 0) return out;
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) {
      out.closed = true;
      break;
    }
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

HttpReply httpCall(int port, const std::string& method, const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& headers, const std::string* body) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (body != nullptr) {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
  }
  req += "Connection: close\r\n\r\n";
  if (body != nullptr) req += *body;
  return rawCall(port, req, 90000);
}

HttpReply apiCall(int port, const std::string& token, const std::string& method, const std::string& path,
                  const std::string& body) {
  std::vector<std::pair<std::string, std::string>> h;
  if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
  return httpCall(port, method, path, h, method == "GET" || method == "DELETE" ? nullptr : &body);
}

}  // namespace qp::testing
