// A plain HTTP/1.1 client for tests of the service: one request per
// connection to 127.0.0.1, raw bytes in, status, headers and body out.
// Also used to send malformed or slow requests on purpose.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qp::testing {

// A response as read off the wire; status 0 when none came.
struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The value of the first header of that name (case-insensitive), or "".
  std::string header(const std::string& name) const;
};

// Sends method path (with query) to 127.0.0.1:port with the headers and
// body (a body gets Content-Type: application/json and its length) and
// reads the whole response.
HttpReply httpCall(int port, const std::string& method, const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& headers = {},
                   const std::string* body = nullptr);

// The same with a bearer token.
HttpReply apiCall(int port, const std::string& token, const std::string& method, const std::string& path,
                  const std::string& body = "");

// Sends raw bytes and reads the response until the server closes or
// timeoutMs passes; parses it when it can.
HttpReply rawCall(int port, const std::string& bytes, int timeoutMs = 10000);

// A connected socket to 127.0.0.1:port (or -1), for tests that drive a
// connection by hand; the caller closes it.
int connectLocal(int port);
// The same from the source address source (another loopback address,
// "127.0.0.7", so that the server sees another client).
int connectLocalFrom(int port, const std::string& source);

// What came back on one connection: every byte until the server closed it
// (closed) or timeoutMs passed.
struct RawExchange {
  std::string bytes;
  bool closed = false;
};
// Sends raw bytes on a new connection and reads until the server closes
// it or timeoutMs passes.
RawExchange rawExchange(int port, const std::string& bytes, int timeoutMs = 10000);

// Reads one response from fd (until close or timeoutMs).
HttpReply readReply(int fd, int timeoutMs = 10000);

// Reads a stream (an event stream, say) from fd onto seen until seen holds
// text; false when the peer closes or timeoutMs passes first.
bool readUntil(int fd, std::string& seen, const std::string& text, int timeoutMs = 10000);

}  // namespace qp::testing
