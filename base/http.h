// HTTP client over libcurl's multi interface: one per process, shared by
// every call. Each request is bounded by its context alone (plus 30 s to
// connect and 10 s for the TLS handshake); cancellation wakes it at once.
// Redirects (at most 10), proxies from the environment and gzip are
// handled here.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace qp {

// One request: the headers are the caller's own; the client adds only
// Host, Content-Length, Accept-Encoding and what the protocol needs.
struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent with an exact Content-Length
  size_t bodyLimit = 4 << 20;       // bytes of the inflated body kept; the rest is dropped
};

// A response that arrived. readErr is set when the body read failed after
// the status came (the bytes read before it are in body).
struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // name and trimmed value, in order
  std::string body;
  Error readErr;
};

// Prepares libcurl and TLS for the process, once; later calls do nothing.
// HttpClient::send calls it itself, so a process that sends nothing never
// starts them. OpenSSL's configuration file is read only when OPENSSL_CONF
// names one.
void httpGlobalInit();

// Asks httpGlobalInit to leave the texts of the crypto library's error
// codes unloaded (loading them is a good part of TLS's start-up): a TLS
// failure is still described in words (the TLS library's own texts, the
// library names and certificate problems stay), but a rare reason from
// deeper down shows as its number. Only for a program whose errors come
// from its HTTP requests; it must come before httpGlobalInit runs (the
// first request runs it), or it does nothing.
void httpSkipCryptoErrorTexts();

class HttpClient {
 public:
  // getenv supplies the proxy variables (HTTPS_PROXY, HTTP_PROXY, NO_PROXY
  // and their lower-case forms), read per request; requests to localhost
  // and loopback addresses never go through a proxy (see http_policy.h).
  // allowAddress, when given, judges each address before the client
  // connects to it (a proxy's too): a refused one is never connected, and
  // a request left with no address fails with the words "connecting to a
  // refused address".
  explicit HttpClient(std::function<std::string(const std::string&)> getenv,
                      std::function<bool(const sockaddr*)> allowAddress = nullptr);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends req under ctx and reads the response body through its limit.
  // Errors: an unparsable URL gives `parse "<url>": <cause>`; no response
  // gives `<Method> "<url>": <cause>`, the cause being "context canceled",
  // "context deadline exceeded", "stopped after 10 redirects" or the
  // transport's own words.
  Result<HttpResponse> send(Context& ctx, const HttpRequest& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qp
