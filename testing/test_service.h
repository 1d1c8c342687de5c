// A scriptable HTTP(S) service on 127.0.0.1 for tests: it records every
// request and answers from a script (status, body, gzip, delay, a held
// request, a connection dropped or reset mid-body, redirects).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qp::testing {

// One request as the service saw it.
struct RecordedRequest {
  std::string method;
  std::string path;   // raw path as sent, escapes kept (e.g. /questions/a%2Fb/answer);
                      // a request through a proxy has the absolute form (http://host:port/x)
  std::string query;  // raw query string without "?" (empty when none)
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  int clientPort = 0;  // the client's TCP port: equal ports mean one connection

  // The value of the first header of that name (case-insensitive), or "".
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

// How to answer one request.
struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"Location", "/x"}
  bool gzip = false;                        // send body gzip-compressed (Content-Encoding: gzip)
  std::chrono::milliseconds delay{0};       // wait before answering; cut short when the service stops
  size_t dropAfter = static_cast<size_t>(-1);  // announce the full length, send this many body bytes, close
  bool reset = false;  // end the connection with a TCP reset (RST) after the reply (or the bytes dropAfter lets out)
};

// A reply with a status and a body, the other fields as declared above.
Reply reply(int status, std::string body = "");
// r, sent only after the service has held the request for d.
Reply heldFor(Reply r, std::chrono::milliseconds d);

class TestService {
 public:
  // Starts listening on 127.0.0.1 on a free port; tls uses a certificate
  // signed by a CA made for this service (see caFile()).
  explicit TestService(bool tls = false);
  // The same on a chosen port, e.g. the port of a service that has just
  // stopped, to stand for that service restarted; throws when it is taken.
  TestService(bool tls, int port);
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  // "http://127.0.0.1:PORT" or "https://localhost:PORT".
  std::string url() const;
  int port() const;

  // Answers every request whose queue is empty with fn (default: 404).
  void handle(std::function<Reply(const RecordedRequest&)> fn);
  // Queues replies used in order before the handler is consulted.
  void enqueue(Reply r);

  // Every request received so far, in order of arrival.
  std::vector<RecordedRequest> requests() const;
  // Waits (up to timeout) until at least n requests have arrived.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // TLS only: the PEM file of the CA that signed the server's certificate.
  std::string caFile() const;

  // Stops serving; held requests are released. Called by the destructor.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qp::testing
