/*
 * Plays the receiving end of Web Push so that tests can see what a sender delivered and script the
 * replies. Impl::handle runs for each HTTP request: it checks the VAPID header, chooses a status,
 * records the push and wakes waitForPushes. Scripted answers and recorded pushes are shared
 * between the test and the HTTP handler under one mutex. PushTarpit is separate: its thread
 * accepts connections and holds them until the destructor wakes it through a pipe.
 */
#include "testing/push_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "base/base64.h"
#include "base/json.h"

namespace qp::testing {

// The signature is r in the first 32 bytes and s in the last 32. OpenSSL's verify call wants DER,
// so the two halves are re-encoded first.
bool verifyEs256(const std::string& point, const std::string& data, const std::string& sig) {
  if (sig.size() != 64) return false;
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  ECDSA_SIG* s = ECDSA_SIG_new();
  const auto* raw = reinterpret_cast<const unsigned char*>(sig.data());
  // set0 takes ownership of both numbers; freeing s frees them too.
  ECDSA_SIG_set0(s, BN_bin2bn(raw, 32, nullptr), BN_bin2bn(raw + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int derLen = i2d_ECDSA_SIG(s, &der);
  // The parameter constructors take non-const pointers, hence local copies of the point and the
  // group name.
  std::string pub = point;
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  bool ok = derLen > 0 && EVP_PKEY_fromdata_init(pctx) == 1 &&
            EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX* vctx = ok ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  // EVP_PKEY_verify takes the digest, not the data. It gives 0 for a mismatch and a negative value
  // for an error, so only 1 counts as success.
  ok = ok && EVP_PKEY_verify_init(vctx) == 1 &&
       EVP_PKEY_verify(vctx, der, static_cast<size_t>(derLen), digest, sizeof digest) == 1;
  EVP_PKEY_CTX_free(vctx);
  EVP_PKEY_CTX_free(pctx);
  EVP_PKEY_free(key);
  OPENSSL_free(der);
  ECDSA_SIG_free(s);
  return ok;
}

// The checks run in order and the first failure names the reason. The time is a parameter, so a
// caller can use a fixed clock.
std::string checkVapidAuthorization(const std::string& header, const std::string& publicKey,
                                    const std::string& audience, int64_t nowUnixSeconds) {
  const std::string prefix = "vapid t=";
  size_t comma = header.find(", k=");
  if (header.rfind(prefix, 0) != 0 || comma == std::string::npos) return "not a vapid t=…, k=… header";
  // For "vapid t=a.b.c, k=XYZ" the comma is at 13, so the JWT is the 5 characters from 8 and k
  // starts at 17. The prefix holds no comma, so the subtraction cannot go below zero.
  std::string jwt = header.substr(prefix.size(), comma - prefix.size());
  std::string k = header.substr(comma + 4);
  // Compares the encoded text, so the same key written with padding would not match.
  if (k != publicKey) return "k is not the server's key";
  auto point = base64UrlDecode(k);
  if (!point || point->size() != 65) return "k is not a 65-byte point";
  size_t dot1 = jwt.find('.');
  // If there is no first dot, dot1 + 1 wraps to 0 and this search finds nothing either; the next
  // line catches both cases.
  size_t dot2 = jwt.find('.', dot1 + 1);
  if (dot1 == std::string::npos || dot2 == std::string::npos) return "the JWT has not three parts";
  auto head = base64UrlDecode(jwt.substr(0, dot1));
  auto claims = base64UrlDecode(jwt.substr(dot1 + 1, dot2 - dot1 - 1));
  auto sig = base64UrlDecode(jwt.substr(dot2 + 1));
  if (!head || !claims || !sig) return "a JWT part is not base64url";
  std::string alg, typ, aud, sub;
  int64_t exp = 0;
  // A result that tests true means decoding failed.
  if (decodeJsonObject(*head, {{"alg", &alg}, {"typ", &typ}})) return "bad JWT header";
  if (alg != "ES256") return "alg is " + alg;
  if (decodeJsonObject(*claims, {{"aud", &aud}, {"sub", &sub}, {"exp", &exp}})) return "bad JWT claims";
  if (aud != audience) return "aud is " + aud + ", want " + audience;
  // With now at 1000, exp may be 1001 to 87400.
  if (exp <= nowUnixSeconds || exp > nowUnixSeconds + 24 * 3600) return "exp out of range";
  if (sub.rfind("mailto:", 0) != 0 && sub.rfind("https:", 0) != 0) return "sub is " + sub;
  // The signature covers the encoded header and claims with the dot between them, not the decoded
  // JSON.
  if (!verifyEs256(*point, jwt.substr(0, dot2), *sig)) return "the signature does not verify";
  return "";
}

// mu guards pushes, next and always. publicKey is set before the handler is registered and is then
// just read.
struct PushService::Impl {
  std::string publicKey;
  TestService http{true};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<ReceivedPush> pushes;
  std::map<std::string, std::deque<std::pair<int, std::string>>> next;
  std::map<std::string, int> always;

  Reply handle(const RecordedRequest& req) {
    const std::string base = "/push/";
    // Requests refused here are not recorded in pushes.
    if (req.method != "POST" || req.path.rfind(base, 0) != 0) return Reply{404, "", {}};
    ReceivedPush p;
    p.name = req.path.substr(base.size());
    p.body = req.body;
    p.ttl = req.header("TTL");
    p.urgency = req.header("Urgency");
    p.topic = req.header("Topic");
    p.contentEncoding = req.header("Content-Encoding");
    // The token's audience must be this service's own origin.
    std::string origin = http.url();
    p.vapidError = checkVapidAuthorization(req.header("Authorization"), publicKey, origin, std::time(nullptr));
    Reply r{201, "", {}};
    std::lock_guard<std::mutex> lock(mu);
    if (!p.vapidError.empty()) {
      r.status = 403;
    } else if (p.ttl.empty() || p.contentEncoding != "aes128gcm") {
      r.status = 400;
    } else if (req.body.size() > 4096) {
      // A body of 4096 bytes passes and 4097 gets 413. The checks up to here come before the
      // scripted answers, so a malformed push does not use up a queued one.
      r.status = 413;
    } else if (auto q = next.find(p.name); q != next.end() && !q->second.empty()) {
      // A queued answer beats a standing one. After answerNext("a", 429, "5") and
      // answerAlways("a", 410), the first valid push to a gets 429 with Retry-After 5 and the next
      // gets 410.
      r.status = q->second.front().first;
      if (!q->second.front().second.empty()) r.headers.emplace_back("Retry-After", q->second.front().second);
      q->second.pop_front();
    } else if (auto a = always.find(p.name); a != always.end()) {
      r.status = a->second;
    }
    // Refused pushes are kept as well, with the status they got.
    p.status = r.status;
    pushes.push_back(std::move(p));
    cv.notify_all();
    return r;
  }
};

PushService::PushService(std::string publicKey) : impl_(std::make_unique<Impl>()) {
  impl_->publicKey = std::move(publicKey);
  // The handler holds this; the class cannot be copied or moved, so the pointer stays valid.
  impl_->http.handle([this](const RecordedRequest& req) { return impl_->handle(req); });
}

// http is declared before the mutex and the containers, so it would be destroyed after them.
// Stopping it first keeps a late request from touching dead members.
PushService::~PushService() { impl_->http.stop(); }

std::string PushService::endpoint(const std::string& name) const { return impl_->http.url() + "/push/" + name; }

std::string PushService::caFile() const { return impl_->http.caFile(); }

void PushService::answerNext(const std::string& name, int status, const std::string& retryAfter) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->next[name].emplace_back(status, retryAfter);
}

void PushService::answerAlways(const std::string& name, int status) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->always[name] = status;
}

std::vector<ReceivedPush> PushService::pushes() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Returns a copy, so the caller can read it while more pushes arrive.
  return impl_->pushes;
}

bool PushService::waitForPushes(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Counts refused pushes too, and returns at once if n have already arrived.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->pushes.size() >= n; });
}

PushTarpit::PushTarpit() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 128) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("the push tarpit cannot listen");
  }
  port_ = ntohs(a.sin_port);
  // Started last, because run() uses the descriptors set up above.
  thread_ = std::thread([this] { run(); });
}

// The byte ends the poll in run(). The descriptors are closed after the join because the thread
// polls them until then.
PushTarpit::~PushTarpit() {
  (void)::write(wake_[1], "x", 1);
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::close(listenFd_);
}

std::string PushTarpit::endpoint(const std::string& name) const {
  // Nothing answers the TLS handshake, so a client connects and then waits until its own timeout.
  return "https://localhost:" + std::to_string(port_) + "/push/" + name;
}

size_t PushTarpit::connections() const { return taken_.load(); }

void PushTarpit::run() {
  std::vector<int> held;
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before accepting, so a steady flow of connections cannot delay shutdown.
    if (fds[1].revents != 0) break;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    held.push_back(fd);
    ++taken_;
  }
  for (int fd : held) ::close(fd);
}

}  // namespace qp::testing
