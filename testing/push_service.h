// A stand-in Web Push service on 127.0.0.1 (HTTPS) for tests: it takes
// pushes at /push/<name>, checks each one's VAPID token against the
// server's public key, keeps the encrypted bodies, and answers 201 or
// whatever status a test asks for (404, 410, 413, 429 with Retry-After).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_service.h"

namespace qp::testing {

// Verifies a raw r || s ES256 signature over data with a 65-byte public
// point, with OpenSSL alone (apart from the code under test); false on any
// mismatch or malformed input.
bool verifyEs256(const std::string& point, const std::string& data, const std::string& sig);

// Checks an "Authorization: vapid t=<JWT>, k=<key>" value as a push service
// does: the key is publicKey (base64url, 65-byte point), the JWT is ES256
// over it, aud is audience, exp is after now and at most 24 h ahead, sub
// is a mailto: or https: URL. Returns "" when it passes, else what is wrong.
std::string checkVapidAuthorization(const std::string& header, const std::string& publicKey,
                                    const std::string& audience, int64_t nowUnixSeconds);

// One push as the stand-in received it.
struct ReceivedPush {
  std::string name;       // the endpoint's last path segment
  std::string body;       // the encrypted message
  std::string ttl, urgency, topic, contentEncoding;
  std::string vapidError; // "" when the VAPID header checked out
  int status = 0;         // what the stand-in answered
};

class PushService {
 public:
  // Listens on a free port with a test CA (see caFile()); pushes must be
  // signed by the key whose public point is publicKey (base64url).
  explicit PushService(std::string publicKey);
  ~PushService();
  PushService(const PushService&) = delete;
  PushService& operator=(const PushService&) = delete;

  // "https://localhost:PORT/push/<name>".
  std::string endpoint(const std::string& name) const;
  std::string caFile() const;

  // The next push to name gets status (with Retry-After when retryAfter
  // is not empty); later ones 201 again. Queued answers are used in order.
  void answerNext(const std::string& name, int status, const std::string& retryAfter = "");
  // Every push to name gets status from now on (404/410: a gone subscription).
  void answerAlways(const std::string& name, int status);

  // Every push received so far, in order.
  std::vector<ReceivedPush> pushes() const;
  bool waitForPushes(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A push service that takes connections and never answers: a thread
// accepts each one on 127.0.0.1 and holds it open, reading nothing.
class PushTarpit {
 public:
  PushTarpit();
  ~PushTarpit();  // closes what it holds
  PushTarpit(const PushTarpit&) = delete;
  PushTarpit& operator=(const PushTarpit&) = delete;

  // "https://localhost:PORT/push/<name>".
  std::string endpoint(const std::string& name) const;
  // How many connections it has taken so far.
  size_t connections() const;

 private:
  void run();
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<size_t> taken_{0};
  std::thread thread_;
};

}  // namespace qp::testing
