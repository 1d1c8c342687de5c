#include "base/http.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "testing/fake_clock.h"
#include "testing/files.h"
#include "testing/peers.h"
#include "testing/run_binary.h"
#include "testing/test_cert.h"
#include "testing/test_service.h"

// Set on a thread to make every poll(2) call of that thread fail with
// ENOMEM, as the kernel's own can: libcurl's wait then fails for real.
thread_local bool failPolls = false;

// Takes the place of the C library's poll for this test program (and for
// the libcurl inside it); passes every call through unless failPolls is set.
extern "C" int poll(struct pollfd* fds, nfds_t nfds, int timeout) {  // NOLINT
  using PollFunc = int (*)(struct pollfd*, nfds_t, int);
  static auto real = reinterpret_cast<PollFunc>(dlsym(RTLD_NEXT, "poll"));
  if (failPolls) {
    errno = ENOMEM;
    return -1;
  }
  return real(fds, nfds, timeout);
}

namespace qp {
namespace {

using qp::testing::RecordedRequest;
using qp::testing::Reply;
using qp::testing::TestService;
using Headers = std::vector<std::pair<std::string, std::string>>;

class HttpTest : public ::testing::Test {
 protected:
  HttpTest()
      : client_([this](const std::string& name) {
          std::lock_guard<std::mutex> lock(mu_);
          auto it = vars_.find(name);
          return it == vars_.end() ? std::string() : it->second;
        }) {}

  void setVar(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(mu_);
    vars_[name] = value;
  }

  Result<HttpResponse> send(const std::string& method, const std::string& url, Headers headers = {},
                            std::optional<std::string> body = std::nullopt) {
    HttpRequest req;
    req.method = method;
    req.url = url;
    req.headers = std::move(headers);
    req.body = std::move(body);
    return client_.send(*ctx_, req);
  }

  // The request's headers as sorted (lower-case name, value) pairs.
  static Headers sortedHeaders(const RecordedRequest& r) {
    Headers out;
    for (const auto& [k, v] : r.headers) {
      std::string name = k;
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      out.emplace_back(name, v);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::mutex mu_;
  std::map<std::string, std::string> vars_;
  HttpClient client_;
  ContextPtr ctx_ = Context::background();
};

Reply ok(std::string body) { return testing::reply(200, std::move(body)); }
Reply withStatus(int status, std::string body) { return testing::reply(status, std::move(body)); }

Reply redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

TEST_F(HttpTest, SendsExactlyTheCallersHeaders) {
  TestService svc;
  svc.handle([](const RecordedRequest&) { return ok("{}"); });
  const std::string host = "127.0.0.1:" + std::to_string(svc.port());
  struct Case {
    std::string name;
    std::string method;
    std::optional<std::string> body;
    Headers headers;
    Headers want;  // sorted, lower-case names
  };
  const std::vector<Case> cases = {
      {"post with every header",
       "POST",
       R"({"a":"b"})",
       {{"Accept", "application/json"},
        {"User-Agent", "quillpost-cli/1.2.3"},
        {"Content-Type", "application/json"},
        {"Authorization", "Bearer tok"}},
       {{"accept", "application/json"},
        {"accept-encoding", "gzip"},
        {"authorization", "Bearer tok"},
        {"content-length", "9"},
        {"content-type", "application/json"},
        {"host", host},
        {"user-agent", "quillpost-cli/1.2.3"}}},
      {"token creation: no user agent, no accept",
       "POST",
       "{}",
       {{"Content-Type", "application/json"}, {"Token", "abc"}},
       {{"accept-encoding", "gzip"},
        {"content-length", "2"},
        {"content-type", "application/json"},
        {"host", host},
        {"token", "abc"}}},
      {"large body: exact length, no Expect",
       "POST",
       std::string(2 << 20, 'x'),
       {{"Content-Type", "application/json"}},
       {{"accept-encoding", "gzip"},
        {"content-length", "2097152"},
        {"content-type", "application/json"},
        {"host", host}}},
      {"get without headers", "GET", std::nullopt, {}, {{"accept-encoding", "gzip"}, {"host", host}}},
      {"post without body",
       "POST",
       std::nullopt,
       {},
       {{"accept-encoding", "gzip"}, {"content-length", "0"}, {"host", host}}},
      {"empty value still sent",
       "GET",
       std::nullopt,
       {{"X-Empty", ""}},
       {{"accept-encoding", "gzip"}, {"host", host}, {"x-empty", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = svc.requests().size();
    auto res = send(c.method, svc.url() + "/x", c.headers, c.body);
    ASSERT_TRUE(res.ok()) << res.err().message();
    EXPECT_EQ(res.value().status, 200);
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().method, c.method);
    EXPECT_EQ(reqs.back().body, c.body.value_or(""));
    EXPECT_EQ(sortedHeaders(reqs.back()), c.want);
  }
}

TEST_F(HttpTest, KeepsPathEscapesAndQuery) {
  TestService svc;
  svc.enqueue(ok("x"));
  auto res = send("GET", svc.url() + "/questions/a%2Fb/answer?wait=25&x=a+b");
  ASSERT_TRUE(res.ok()) << res.err().message();
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/questions/a%2Fb/answer");
  EXPECT_EQ(reqs[0].query, "wait=25&x=a+b");
}

TEST_F(HttpTest, ReturnsEveryStatusWithItsBody) {
  TestService svc;
  svc.enqueue(withStatus(500, R"({"message":"boom"})"));
  svc.enqueue(withStatus(204, ""));
  auto res = send("GET", svc.url() + "/");
  ASSERT_TRUE(res.ok()) << res.err().message();
  EXPECT_EQ(res.value().status, 500);
  EXPECT_EQ(res.value().body, R"({"message":"boom"})");
  EXPECT_FALSE(res.value().readErr);
  res = send("GET", svc.url() + "/");
  ASSERT_TRUE(res.ok()) << res.err().message();
  EXPECT_EQ(res.value().status, 204);
  EXPECT_EQ(res.value().body, "");
}

TEST_F(HttpTest, InflatesGzip) {
  TestService svc;
  Reply r = ok(R"({"id":"q1","text":"inflated"})");
  r.gzip = true;
  svc.enqueue(r);
  auto res = send("GET", svc.url() + "/");
  ASSERT_TRUE(res.ok()) << res.err().message();
  EXPECT_EQ(res.value().body, R"({"id":"q1","text":"inflated"})");
  EXPECT_FALSE(res.value().readErr);
}

TEST_F(HttpTest, BodyLimitCountsInflatedBytesAndDropsTheRest) {
  const size_t limit = 4194304;
  TestService svc;
  struct Case {
    std::string name;
    size_t size;
    bool gzip;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", limit, false},
      {"one byte more", limit + 1, false},
      {"gzip inflating far past the limit", 8 * limit, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.size, 'a');
    body[limit - 1] = 'z';
    Reply r = ok(body);
    r.gzip = c.gzip;
    svc.enqueue(r);
    auto res = send("GET", svc.url() + "/");
    ASSERT_TRUE(res.ok()) << res.err().message();
    EXPECT_EQ(res.value().status, 200);
    EXPECT_FALSE(res.value().readErr) << res.value().readErr.message();
    EXPECT_EQ(res.value().body.size(), limit);
    EXPECT_EQ(res.value().body, body.substr(0, limit));
  }
}

TEST_F(HttpTest, RedirectMethodAndBody) {
  struct Case {
    int status;
    std::string method;  // of the request after the redirect
    bool keepsBody;
  };
  const std::vector<Case> cases = {
      {301, "GET", false}, {302, "GET", false}, {303, "GET", false}, {307, "POST", true}, {308, "POST", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TestService svc;
    svc.enqueue(redirect(c.status, "/next?n=1"));
    svc.enqueue(ok("done"));
    auto res =
        send("POST", svc.url() + "/first",
             {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}, {"X-Other", "1"}}, R"({"k":"v"})");
    ASSERT_TRUE(res.ok()) << res.err().message();
    EXPECT_EQ(res.value().status, 200);
    EXPECT_EQ(res.value().body, "done");
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const RecordedRequest& r = reqs[1];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, "/next");
    EXPECT_EQ(r.query, "n=1");
    EXPECT_EQ(r.body, c.keepsBody ? R"({"k":"v"})" : "");
    EXPECT_EQ(r.hasHeader("Content-Type"), c.keepsBody);
    EXPECT_EQ(r.header("Content-Length"), c.keepsBody ? "9" : "");
    // Same host: the credentials and the other headers go along.
    EXPECT_EQ(r.header("Authorization"), "Bearer t");
    EXPECT_EQ(r.header("X-Other"), "1");
  }
}

TEST_F(HttpTest, AuthorizationLeavesOnlyForTheFirstHostAndStaysDropped) {
  TestService svc;
  const std::string other = "http://localhost:" + std::to_string(svc.port());
  svc.enqueue(redirect(302, "/same"));
  svc.enqueue(redirect(302, other + "/other"));
  svc.enqueue(redirect(307, svc.url() + "/back"));
  svc.enqueue(ok("done"));
  auto res = send("GET", svc.url() + "/start", {{"Authorization", "Bearer t"}, {"X-Other", "1"}});
  ASSERT_TRUE(res.ok()) << res.err().message();
  EXPECT_EQ(res.value().body, "done");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 4u);
  std::vector<std::string> auth, xother, hosts;
  for (const auto& r : reqs) {
    auth.push_back(r.header("Authorization"));
    xother.push_back(r.header("X-Other"));
    hosts.push_back(r.header("Host").substr(0, r.header("Host").find(':')));
  }
  EXPECT_EQ(hosts, (std::vector<std::string>{"127.0.0.1", "127.0.0.1", "localhost", "127.0.0.1"}));
  EXPECT_EQ(auth, (std::vector<std::string>{"Bearer t", "Bearer t", "", ""}));
  EXPECT_EQ(xother, (std::vector<std::string>{"1", "1", "1", "1"}));
}

TEST_F(HttpTest, AuthorizationGoesToSubdomainsOfTheFirstHost) {
  TestService svc;
  const std::string port = std::to_string(svc.port());
  svc.enqueue(redirect(302, "http://api.localhost:" + port + "/sub"));
  svc.enqueue(ok("done"));
  auto res = send("GET", "http://localhost:" + port + "/start", {{"Authorization", "Bearer t"}});
  ASSERT_TRUE(res.ok()) << res.err().message();
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].header("Host"), "api.localhost:" + port);
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer t");
}

TEST_F(HttpTest, AuthorizationNeverGoesFromHttpsToHttp) {
  TestService secure(true);
  TestService plain;
  setVar("SSL_CERT_FILE", secure.caFile());
  // Same host name, so only the downgrade drops it.
  secure.enqueue(redirect(302, "http://localhost:" + std::to_string(plain.port()) + "/plain"));
  plain.enqueue(ok("done"));
  auto res = send("GET", secure.url() + "/start", {{"Authorization", "Bearer t"}, {"X-Other", "1"}});
  ASSERT_TRUE(res.ok()) << res.err().message();
  EXPECT_EQ(res.value().body, "done");
  ASSERT_EQ(secure.requests().size(), 1u);
  EXPECT_EQ(secure.requests()[0].header("Authorization"), "Bearer t");
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_FALSE(plain.requests()[0].hasHeader("Authorization"));
  EXPECT_EQ(plain.requests()[0].header("X-Other"), "1");
}

TEST_F(HttpTest, StopsAtTheTenthRedirectInARow) {
  TestService svc;
  svc.handle([](const RecordedRequest&) { return redirect(302, "/loop"); });
  auto res = send("POST", svc.url() + "/start", {}, "{}");
  ASSERT_FALSE(res.ok());
  // Named by the first request's method and the last Location as given.
  EXPECT_EQ(res.err().message(), "Post \"/loop\": stopped after 10 redirects");
  EXPECT_EQ(svc.requests().size(), 10u);
}

TEST_F(HttpTest, ReusesOneConnection) {
  TestService svc;
  svc.handle([](const RecordedRequest&) { return ok("{}"); });
  ASSERT_TRUE(send("POST", svc.url() + "/questions", {{"Content-Type", "application/json"}}, "{}").ok());
  for (int i = 0; i < 3; i++) ASSERT_TRUE(send("GET", svc.url() + "/questions/q/answer").ok());
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) EXPECT_EQ(r.clientPort, reqs[0].clientPort);
}

// The proxied target is a name that never resolves (RFC 6761's .invalid):
// a request that goes direct fails to resolve it, one that goes to the
// proxy is answered there. The choice itself is tested in
// http_policy_test; this checks that the client acts on it.
TEST_F(HttpTest, ProxiesFromTheEnvironment) {
  TestService proxy;
  TestService lowerProxy;
  proxy.handle([](const RecordedRequest&) { return ok("proxy"); });
  lowerProxy.handle([](const RecordedRequest&) { return ok("lower"); });
  const std::string target = "http://service.invalid:8080";
  const std::string direct = "Get \"" + target + "/x?y=1\": Could not resolve host: service.invalid";
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::string want;  // the body, or the error of a direct attempt
  };
  const std::vector<Case> cases = {
      {"no variables", {}, direct},
      {"upper case first", {{"HTTP_PROXY", proxy.url()}, {"http_proxy", lowerProxy.url()}}, "proxy"},
      {"lower case alone", {{"http_proxy", lowerProxy.url()}}, "lower"},
      {"proxy without scheme", {{"HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy.port())}}, "proxy"},
      {"https proxy is not for http", {{"HTTPS_PROXY", proxy.url()}}, direct},
      {"no_proxy host", {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "example.com, service.invalid"}}, direct},
      {"no_proxy lower case", {{"HTTP_PROXY", proxy.url()}, {"no_proxy", ".invalid"}}, direct},
      {"no_proxy star", {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "*"}}, direct},
      {"no_proxy same port", {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "service.invalid:8080"}}, direct},
      {"no_proxy other port", {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "service.invalid:1"}}, "proxy"},
      {"no_proxy other host", {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "localhost,.example.com"}}, "proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "NO_PROXY", "no_proxy"}) setVar(n, "");
    for (const auto& [k, v] : c.vars) setVar(k, v);
    auto res = send("GET", target + "/x?y=1");
    EXPECT_EQ(res.ok() ? res.value().body : res.err().message(), c.want);
  }
  // The proxy saw the absolute form of the target URL.
  auto seen = proxy.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].path, target + "/x");
  EXPECT_EQ(seen[0].query, "y=1");
  EXPECT_EQ(seen[0].header("Host"), "service.invalid:8080");
  EXPECT_FALSE(seen[0].hasHeader("Proxy-Connection"));
}

// The machine itself is reached directly whatever the proxy variables
// say: here they name a proxy that is not running.
TEST_F(HttpTest, LoopbackIsNeverProxied) {
  TestService svc;
  svc.handle([](const RecordedRequest&) { return ok("direct"); });
  const std::string port = std::to_string(svc.port());
  setVar("HTTP_PROXY", "http://127.0.0.1:1");
  setVar("HTTPS_PROXY", "http://127.0.0.1:1");
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto res = send("GET", "http://" + host + ":" + port + "/x");
    ASSERT_TRUE(res.ok()) << res.err().message();
    EXPECT_EQ(res.value().body, "direct");
  }
  // A name that is not loopback does go to the (dead) proxy.
  auto res = send("GET", "http://service.invalid:" + port + "/x");
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.err().message().find("Failed to connect to 127.0.0.1 port 1"), std::string::npos)
      << res.err().message();
}

TEST_F(HttpTest, HttpsGoesThroughTheProxyTunnel) {
  TestService proxy;
  proxy.enqueue(withStatus(403, "no"));
  setVar("HTTPS_PROXY", proxy.url());
  const std::string url = "https://service.invalid:8443/x";
  auto res = send("GET", url);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err().message(), "Get " + quote(url) + ": CONNECT tunnel failed, response 403");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].path, "service.invalid:8443");
}

TEST_F(HttpTest, VerifiesCertificates) {
  TestService secure(true);
  secure.handle([](const RecordedRequest&) { return ok("secret"); });
  auto res = send("GET", secure.url() + "/");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err().message(),
            "Get " + quote(secure.url() + "/") + ": SSL certificate problem: unable to get local issuer certificate");
  EXPECT_TRUE(secure.requests().empty());

  setVar("SSL_CERT_FILE", secure.caFile());
  res = send("GET", secure.url() + "/");
  ASSERT_TRUE(res.ok()) << res.err().message();
  EXPECT_EQ(res.value().body, "secret");

  // The certificate names localhost and 127.0.0.1 only.
  TestService plain;
  res = send("GET", "https://127.0.0.1:" + std::to_string(secure.port()) + "/");
  ASSERT_TRUE(res.ok()) << res.err().message();
}

// openssl's own test server (s_server) on a free port of 127.0.0.1,
// answering every GET with its status page over TLS 1.2 or 1.3 only, with
// the given certificate. The process is killed when this object goes.
class OpensslServer {
 public:
  // Starts it ("tls1_2" or "tls1_3"); false when it does not listen.
  bool start(const testing::TestCertificates& certs, const std::string& version) {
    testing::RunOptions opts;
    opts.args = {"s_server", "-accept", "127.0.0.1:0", "-cert", certs.certFile, "-key", certs.keyFile, "-www",
                 "-" + version};
    proc_ = std::make_unique<testing::Subprocess>("/usr/bin/openssl", opts);
    // "ACCEPT 127.0.0.1:PORT" once it listens.
    const std::string mark = "ACCEPT 127.0.0.1:";
    if (!proc_->waitForOut(mark, std::chrono::seconds(10))) return false;
    for (int i = 0; i < 1000; i++) {  // the rest of the line follows at once
      const std::string out = proc_->outSoFar();
      const size_t at = out.find(mark);
      if (out.find('\n', at) != std::string::npos) {
        port_ = std::atoi(out.c_str() + at + mark.size());
        return port_ > 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  std::string url() const { return "https://localhost:" + std::to_string(port_); }
  std::string log() const { return proc_ ? proc_->outSoFar() + proc_->errSoFar() : ""; }

 private:
  int port_ = 0;
  std::unique_ptr<testing::Subprocess> proc_;
};

// Server certificates of each common kind of key verify over TLS 1.2 and
// 1.3 (the CA's key of the same kind signs them), and a certificate still
// fails when its CA is not trusted, when its names leave out the host, or
// when it has expired.
TEST_F(HttpTest, VerifiesServerCertificatesOfEachKeyType) {
  testing::TempDir otherDir;
  const std::string otherCa = testing::makeTestCertificates(otherDir.path()).caFile;
  struct Case {
    std::string name;
    testing::CertificateOptions cert;
    bool trustOtherCa;
    std::string error;  // after "Get URL: "; "" when the call succeeds
  };
  const std::vector<Case> cases = {
      {"RSA 2048", {.newKey = "rsa:2048"}, false, ""},
      {"RSA-PSS 2048", {.newKey = "rsa-pss -pkeyopt rsa_keygen_bits:2048"}, false, ""},
      {"ECDSA P-256", {.newKey = "ec -pkeyopt ec_paramgen_curve:prime256v1"}, false, ""},
      {"ECDSA P-384", {.newKey = "ec -pkeyopt ec_paramgen_curve:secp384r1"}, false, ""},
      {"Ed25519", {.newKey = "ed25519"}, false, ""},
      {"signed by a CA not trusted", {}, true, "SSL certificate problem: unable to get local issuer certificate"},
      {"for another name", {.altNames = "DNS:elsewhere.invalid"}, false,
       "SSL: no alternative certificate subject name matches target host name 'localhost'"},
      {"expired", {.expired = true}, false, "SSL certificate problem: certificate has expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const testing::TestCertificates certs = testing::makeTestCertificatesWith(dir.path(), c.cert);
    setVar("SSL_CERT_FILE", c.trustOtherCa ? otherCa : certs.caFile);
    for (const std::string version : {"tls1_2", "tls1_3"}) {
      SCOPED_TRACE(version);
      OpensslServer server;
      ASSERT_TRUE(server.start(certs, version)) << server.log();
      auto res = send("GET", server.url() + "/");
      if (c.error.empty()) {
        ASSERT_TRUE(res.ok()) << res.err().message() << "\n" << server.log();
        EXPECT_EQ(res.value().status, 200);
      } else {
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.err().message(), "Get " + quote(server.url() + "/") + ": " + c.error);
      }
    }
  }
}

// The name OpenSSL looks a CA up by in a hashed directory: the hash of
// its subject name, ".0".
std::string hashedName(const std::string& caFile) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(caFile.c_str(), "r"), BIO_free);
  if (!in) return "";
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return "";
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
  return name;
}

TEST_F(HttpTest, TrustsTheCertificatesOfSslCertDir) {
  TestService secure(true);
  secure.handle([](const RecordedRequest&) { return ok("secret"); });
  const std::string pem = testing::readFile(secure.caFile());
  const std::string hashed = hashedName(secure.caFile());
  ASSERT_FALSE(hashed.empty());
  const std::string unknown = ": SSL certificate problem: unable to get local issuer certificate";
  // Another certificate (not one of the CA's name, which would hide it).
  testing::TempDir other;
  const std::string otherCert = testing::makeTestCertificates(other.path()).certFile;
  struct Case {
    std::string name;
    std::string fileName;  // the CA's file in the directory ("" for none)
    bool trusted;
  };
  for (const Case& c : std::vector<Case>{
           {"the CA under its hashed name", hashed, true},
           {"the CA under another name (looked up by hash only)", "ca.pem", false},
           {"an empty directory", "", false},
       }) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    if (!c.fileName.empty()) testing::writeFile(dir / c.fileName, pem);
    // A directory alone, and a directory beside a file: the directory's
    // certificates count in both.
    for (const std::string& file : {std::string(), otherCert}) {
      SCOPED_TRACE("SSL_CERT_FILE=" + file);
      setVar("SSL_CERT_DIR", dir.path());
      setVar("SSL_CERT_FILE", file);
      auto res = send("GET", secure.url() + "/");
      if (c.trusted) {
        ASSERT_TRUE(res.ok()) << res.err().message();
        EXPECT_EQ(res.value().body, "secret");
      } else {
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.err().message(), "Get " + quote(secure.url() + "/") + unknown);
      }
    }
  }
}

TEST_F(HttpTest, CancelReturnsAtOnceWhileTheServerHolds) {
  TestService svc;
  Reply held = ok("late");
  held.delay = std::chrono::seconds(30);
  svc.enqueue(held);
  ctx_ = Context::withCancel(Context::background());
  std::thread canceller([&] {
    if (svc.waitForRequests(1)) ctx_->cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = send("GET", svc.url() + "/questions/q/answer");
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err().message(), "Get " + quote(svc.url() + "/questions/q/answer") + ": context canceled");
  EXPECT_TRUE(errorIs(res.err(), errCanceled));
  EXPECT_LT(took, std::chrono::seconds(30));  // returned before the hold ended
}

TEST_F(HttpTest, ConcurrentCallsDoNotWaitForEachOther) {
  TestService svc;
  Reply held = ok("late");
  held.delay = std::chrono::seconds(30);
  svc.enqueue(held);
  svc.handle([](const RecordedRequest&) { return ok("quick"); });
  ContextPtr heldCtx = Context::withCancel(Context::background());
  std::atomic<bool> heldReturned{false};
  Error heldErr;
  std::thread holder([&] {
    HttpRequest req;
    req.method = "GET";
    req.url = svc.url() + "/held";
    auto res = client_.send(*heldCtx, req);
    heldErr = res.err();
    heldReturned = true;
  });
  ASSERT_TRUE(svc.waitForRequests(1));
  auto res = send("GET", svc.url() + "/quick");
  EXPECT_FALSE(heldReturned);
  heldCtx->cancel();
  holder.join();
  ASSERT_TRUE(res.ok()) << res.err().message();
  EXPECT_EQ(res.value().body, "quick");
  EXPECT_TRUE(errorIs(heldErr, errCanceled));
}

TEST_F(HttpTest, DeadlineEndsTheCall) {
  TestService svc;
  Reply held = ok("late");
  held.delay = std::chrono::seconds(30);
  svc.enqueue(held);
  ctx_ = Context::withTimeout(Context::background(), std::chrono::milliseconds(200));
  auto res = send("POST", svc.url() + "/notifications", {}, "{}");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err().message(), "Post " + quote(svc.url() + "/notifications") + ": context deadline exceeded");
  EXPECT_TRUE(errorIs(res.err(), errDeadlineExceeded));
}

TEST_F(HttpTest, AnEndedContextSendsNothing) {
  TestService svc;
  ctx_ = Context::withCancel(Context::background());
  ctx_->cancel();
  auto res = send("GET", svc.url() + "/");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err().message(), "Get " + quote(svc.url() + "/") + ": context canceled");
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(HttpTest, DroppedConnectionMidBodyGivesReadError) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    TestService svc(tls);
    setVar("SSL_CERT_FILE", tls ? svc.caFile() : "");
    Reply r = ok(std::string(1000, 'b'));
    r.dropAfter = 100;
    svc.enqueue(r);
    auto res = send("GET", svc.url() + "/");
    ASSERT_TRUE(res.ok()) << res.err().message();
    EXPECT_EQ(res.value().status, 200);
    EXPECT_EQ(res.value().body, std::string(100, 'b'));
    EXPECT_EQ(res.value().readErr.message(), "transfer closed with 900 bytes remaining to read");
  }
}

// A wait that fails ends the call at once with libcurl's words, with or
// without a deadline, instead of retrying (and spinning) until it ends.
TEST_F(HttpTest, FailedWaitEndsTheCall) {
  TestService svc;
  svc.handle([](const RecordedRequest&) { return ok("{}"); });
  const std::string url = svc.url() + "/questions/q/answer";
  for (bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "with a deadline" : "without a deadline");
    ctx_ = deadline ? Context::withTimeout(Context::background(), std::chrono::seconds(60))
                    : Context::withCancel(Context::background());
    failPolls = true;
    auto res = send("GET", url);
    failPolls = false;
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.err().message(), "Get " + quote(url) + ": Unrecoverable error in select/poll");
  }
  // The client works again once the waits do.
  ctx_ = Context::background();
  auto res = send("GET", url);
  ASSERT_TRUE(res.ok()) << res.err().message();
}

TEST_F(HttpTest, StalledTlsHandshakeTimesOut) {
  // A plain server reads the TLS hello as the start of a request head
  // and waits for the rest: the handshake never completes. The bound is
  // read on the context's clock, which the test moves on until the call
  // gives up.
  auto clock = std::make_shared<testing::FakeClock>();
  ctx_ = Context::background(clock);
  TestService plain;
  const std::string url = "https://127.0.0.1:" + std::to_string(plain.port()) + "/";
  std::atomic<bool> done{false};
  std::thread mover([&] {
    while (!done) {
      clock->advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto res = send("GET", url);
  done = true;
  mover.join();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err().message(), "Get " + quote(url) + ": TLS handshake timeout");
}

TEST_F(HttpTest, RejectsBadURLsBeforeSending) {
  struct Case {
    std::string method;
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"GET", "ftp://example.com/x", R"(Get "ftp://example.com/x": unsupported protocol scheme "ftp")"},
      {"POST", "example.com/x", R"(Post "example.com/x": unsupported protocol scheme "")"},
      {"GET", "/notifications", R"(Get "/notifications": unsupported protocol scheme "")"},
      {"GET", "http://exa mple.com/", R"(parse "http://exa mple.com/": Bad hostname)"},
      {"GET", "http://example.com:99999/",
       R"(parse "http://example.com:99999/": Port number was not a decimal number between 0 and 65535)"},
      {"GET", "http://x/\n", R"(parse "http://x/\n": Bad path)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto res = send(c.method, c.url);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.err().message(), c.want);
  }
}

TEST_F(HttpTest, RejectsHeaderInjection) {
  TestService svc;
  auto res = send("GET", svc.url() + "/", {{"X-A", "1\r\nX-B: 2"}});
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.err().message(), "Get " + quote(svc.url() + "/") + ": invalid header field value for \"X-A\"");
  EXPECT_TRUE(svc.requests().empty());
}


// nghttpd (Debian's nghttp2-server): an HTTP/2-only server over TLS with
// ALPN h2, serving the files of a directory. Its -v log lists every frame
// per session ([id=N] is the Nth connection), which shows the protocol
// and the connection each request came on. The process is killed when
// this object goes.
class Http2Server {
 public:
  // Whether nghttpd is installed; "" when it is not.
  static std::string program() {
    for (const char* p : {"/usr/sbin/nghttpd", "/usr/bin/nghttpd", "/usr/local/bin/nghttpd"}) {
      if (::access(p, X_OK) == 0) return p;
    }
    return "";
  }

  // Starts nghttpd on a free port with docs as its root; a few ports are
  // tried in case another process takes one first. False when none listens.
  bool start(const std::string& docs, const qp::testing::TestCertificates& certs) {
    for (int attempt = 0; attempt < 3; attempt++) {
      port_ = qp::testing::freePort();
      if (port_ == 0) continue;
      qp::testing::RunOptions opts;
      opts.args = {"-v", "--echo-upload", "-a", "127.0.0.1", "-d", docs, std::to_string(port_), certs.keyFile,
                   certs.certFile};
      proc_ = std::make_unique<qp::testing::Subprocess>(program(), opts);
      // Printed once the socket listens; the stream ends if nghttpd exits.
      if (proc_->waitForOut("listen 127.0.0.1:" + std::to_string(port_), std::chrono::seconds(10))) return true;
      proc_.reset();
    }
    return false;
  }

  std::string url() const { return "https://localhost:" + std::to_string(port_); }
  // Waits (bounded) until the log contains text; the log is written as
  // frames go, so it may trail the client's view of a finished request.
  bool waitForLog(const std::string& text) { return proc_->waitForOut(text, std::chrono::seconds(10)); }
  std::string log() const { return proc_->outSoFar() + proc_->errSoFar(); }

 private:
  int port_ = 0;
  std::unique_ptr<qp::testing::Subprocess> proc_;
};

// Every request goes over HTTP/2 when the server offers h2, on one
// connection: a small and a large file, a missing one, and a POST whose
// body the server echoes.
TEST_F(HttpTest, SpeaksHttp2WhenTheServerOffersIt) {
  ASSERT_FALSE(Http2Server::program().empty()) << "nghttpd is missing (scripts/install-deps.sh installs nghttp2-server)";
  qp::testing::TempDir dir("quillpost-h2");
  const auto certs = qp::testing::makeTestCertificates(dir.path());
  std::string large;
  for (int i = 0; large.size() < 300000; i++) large += "line " + std::to_string(i) + "\n";
  qp::testing::writeFile(dir / "docs/hello.txt", "hello over h2\n");
  qp::testing::writeFile(dir / "docs/large.txt", large);
  Http2Server server;
  ASSERT_TRUE(server.start(dir / "docs", certs)) << server.log();
  setVar("SSL_CERT_FILE", certs.caFile);

  auto res = send("GET", server.url() + "/hello.txt");
  ASSERT_TRUE(res.ok()) << res.err().message();
  EXPECT_EQ(res.value().status, 200);
  EXPECT_EQ(res.value().body, "hello over h2\n");
  // ALPN chose h2 and the request came as an HTTP/2 HEADERS frame on stream 1.
  ASSERT_TRUE(server.waitForLog("stream_id=1 closed")) << server.log();
  EXPECT_NE(server.log().find("The negotiated protocol: h2"), std::string::npos) << server.log();
  EXPECT_NE(server.log().find("recv (stream_id=1) :method: GET"), std::string::npos) << server.log();
  EXPECT_NE(server.log().find("recv (stream_id=1) :path: /hello.txt"), std::string::npos) << server.log();
  EXPECT_NE(server.log().find("recv HEADERS frame"), std::string::npos) << server.log();

  // Later requests are new streams (3, 5, 7) of the same session, so of
  // the same connection: a second connection would log as [id=2].
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> body;
    long status;
    std::string want;
    bool whole;  // want is the whole body, else a part of it
  };
  const std::vector<Case> cases = {
      {"GET", "/large.txt", std::nullopt, 200, large, true},  // many DATA frames, past the default window
      {"GET", "/missing.txt", std::nullopt, 404, "<h1>404 Not Found</h1>", false},
      {"POST", "/echo", std::string(R"({"title":"build done","n":1})"), 200, R"({"title":"build done","n":1})",
       true},
  };
  int stream = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Headers headers;
    if (c.body) headers = {{"Content-Type", "application/json"}};
    res = send(c.method, server.url() + c.path, headers, c.body);
    ASSERT_TRUE(res.ok()) << res.err().message();
    EXPECT_EQ(res.value().status, c.status);
    if (c.whole) {
      EXPECT_EQ(res.value().body, c.want);
    } else {
      EXPECT_NE(res.value().body.find(c.want), std::string::npos) << res.value().body;
    }
    const std::string id = "stream_id=" + std::to_string(stream);
    ASSERT_TRUE(server.waitForLog(id + " closed")) << server.log();
    EXPECT_NE(server.log().find("recv (" + id + ") :method: " + c.method), std::string::npos) << server.log();
    EXPECT_NE(server.log().find("recv (" + id + ") :path: " + c.path), std::string::npos) << server.log();
    stream += 2;
  }
  EXPECT_EQ(server.log().find("[id=2]"), std::string::npos) << server.log();
}

}  // namespace
}  // namespace qp

namespace qp {
namespace {

// An address filter sees the address actually connected to: a refused one
// is never connected, whatever name led to it.
TEST(HttpAddressFilter, RefusedAddressesAreNeverConnected) {
  TestService svc;
  svc.handle([](const RecordedRequest&) { return ok("fine"); });
  std::mutex mu;
  std::vector<int> families;
  auto noEnv = [](const std::string&) { return std::string(); };
  for (bool allow : {true, false}) {
    HttpClient client(noEnv, [&](const sockaddr* a) {
      std::lock_guard<std::mutex> lock(mu);
      families.push_back(a->sa_family);
      return allow;
    });
    auto ctx = Context::background();
    HttpRequest req;
    req.method = "GET";
    req.url = svc.url() + "/x";
    auto res = client.send(*ctx, req);
    if (allow) {
      ASSERT_TRUE(res.ok()) << res.err().message();
      EXPECT_EQ(res.value().body, "fine");
    } else {
      ASSERT_FALSE(res.ok());
      EXPECT_NE(res.err().message().find("connecting to a refused address"), std::string::npos)
          << res.err().message();
    }
  }
  EXPECT_EQ(svc.requests().size(), 1u);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_GE(families.size(), 2u);
  EXPECT_EQ(families[0], AF_INET);
}

TEST(HttpResponseHeaders, TheFinalResponsesHeadersInOrder) {
  TestService svc;
  svc.handle([](const RecordedRequest&) {
    Reply r = withStatus(429, "slow down");
    r.headers = {{"Retry-After", " 7 "}, {"X-Two", "a"}, {"x-two", "b"}};
    return r;
  });
  HttpClient client([](const std::string&) { return std::string(); });
  auto ctx = Context::background();
  HttpRequest req;
  req.method = "POST";
  req.url = svc.url() + "/push";
  req.body = "x";
  auto res = client.send(*ctx, req);
  ASSERT_TRUE(res.ok()) << res.err().message();
  EXPECT_EQ(res.value().status, 429);
  std::vector<std::pair<std::string, std::string>> mine;
  for (const auto& h : res.value().headers) {
    if (h.first == "Retry-After" || equalFoldASCII(h.first, "x-two")) mine.push_back(h);
  }
  std::vector<std::pair<std::string, std::string>> want = {{"Retry-After", "7"}, {"X-Two", "a"}, {"x-two", "b"}};
  EXPECT_EQ(mine, want);
}

}  // namespace
}  // namespace qp
