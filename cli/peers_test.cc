// The real binary against real, unmodified peers from Debian's packages:
// nginx in front of the service (TLS, HTTP/2 and HTTP/1.1, gzip, early
// answers to a POST whose body it never reads), tinyproxy as an HTTPS
// CONNECT proxy with Basic auth, and dante as a SOCKS5 proxy. The service
// is reached by a name that is not loopback, so the proxies are used.
//
// nginx ends a stream it answered early with RST_STREAM(NO_ERROR); whether
// that reaches the client before or after the whole response is a race,
// so each HTTP/2 case runs many times.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "testing/files.h"
#include "testing/peers.h"
#include "testing/run_binary.h"
#include "testing/test_cert.h"
#include "testing/test_service.h"

namespace qp {
namespace {

using testing::kPeerHost;
using testing::RecordedRequest;
using testing::Reply;
using testing::RunOptions;
using testing::RunResult;
using testing::TestService;
using Vars = std::map<std::string, std::string>;

// Runs of each HTTP/2 case: enough for the reset race to show.
constexpr int kHttp2Runs = 20;
constexpr int kHttp1Runs = 3;

const std::vector<std::string> kNotify = {"notify", "Build done", "--tool", "T", "--topic", "P"};
const std::string kNotified = "{\"delivered\":1,\"id\":\"n1\"}\n";

// How many lines of text contain part.
int countLines(const std::string& text, const std::string& part) {
  int n = 0;
  for (const std::string& line : splitString(text, '\n')) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// nginx in front of a plain-HTTP test service, the certificates it shows,
// and the hosts file that names it.
struct Rig {
  testing::TempDir dir{"quillpost-peers"};
  testing::TestCertificates certs = testing::makeTestCertificates(dir.path(), {kPeerHost});
  std::string hosts = testing::writePeerHosts(dir.path());
  TestService backend;
  testing::Nginx nginx{dir / "nginx", certs, backend.port()};

  // Runs the binary against url with token "t", trusting the test CA.
  RunResult run(const std::string& url, const std::vector<std::string>& args, const Vars& extra = {}) const {
    RunOptions opts;
    opts.args = args;
    opts.env = {{"QUILLPOST_API_URL", url},
                {"QUILLPOST_TOKEN", "t"},
                {"QUILLPOST_CONFIG", dir / "config"},
                {"SSL_CERT_FILE", certs.caFile}};
    for (const auto& [k, v] : extra) opts.env[k] = v;
    auto [program, wrapped] = testing::withHostsFile(hosts, QUILLPOST_BINARY, opts);
    return testing::runBinary(program, wrapped);
  }
};

// A JSON reply from the service behind nginx (so nginx may gzip it).
Reply json(std::string body, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  Reply r;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "application/json"}};
  r.delay = delay;
  return r;
}

TEST(Nginx, NotifyGetsTheEarlyAnswerWhole) {
  Rig rig;
  for (bool http2 : {true, false}) {
    const int runs = http2 ? kHttp2Runs : kHttp1Runs;
    for (int i = 0; i < runs; i++) {
      SCOPED_TRACE(std::string(http2 ? "HTTP/2" : "HTTP/1.1") + " run " + std::to_string(i + 1));
      RunResult r = rig.run(rig.nginx.url(http2), kNotify);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, kNotified);
      EXPECT_EQ(r.err, "");
    }
  }
  // Every answer came gzipped, over the protocol of its listener.
  const std::string log = rig.nginx.accessLog();
  EXPECT_EQ(countLines(log, "HTTP/2.0 POST /notifications 200 "), kHttp2Runs) << log;
  EXPECT_EQ(countLines(log, "HTTP/1.1 POST /notifications 200 "), kHttp1Runs) << log;
  EXPECT_EQ(countLines(log, "POST /notifications 200 -"), 0) << log;
  EXPECT_TRUE(rig.backend.requests().empty());
}

TEST(Nginx, EarlyUnauthorizedIsTheServiceError) {
  Rig rig;
  for (bool http2 : {true, false}) {
    const int runs = http2 ? kHttp2Runs : kHttp1Runs;
    for (int i = 0; i < runs; i++) {
      SCOPED_TRACE(std::string(http2 ? "HTTP/2" : "HTTP/1.1") + " run " + std::to_string(i + 1));
      RunResult r = rig.run(rig.nginx.url(http2) + "/revoked", kNotify);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "quillpost: server returned 401: token revoked\n");
    }
  }
  const std::string log = rig.nginx.accessLog();
  EXPECT_EQ(countLines(log, "HTTP/2.0 POST /revoked/notifications 401"), kHttp2Runs) << log;
  EXPECT_EQ(countLines(log, "HTTP/1.1 POST /revoked/notifications 401"), kHttp1Runs) << log;
}

// ask sends its question and waits in a poll that the service holds
// before it answers; nginx passes both along.
TEST(Nginx, AskWaitsThroughIt) {
  Rig rig;
  rig.backend.handle([](const RecordedRequest& req) {
    if (req.method == "POST") return json(R"({"id":"q1"})");
    return json(R"({"selected":["yes"],"text":"go"})", std::chrono::milliseconds(300));
  });
  const std::vector<std::string> ask = {"ask", "Ship it?", "--tool", "T", "--topic", "P", "--options", "yes,no"};
  for (bool http2 : {true, false}) {
    const int runs = http2 ? 5 : 1;
    for (int i = 0; i < runs; i++) {
      SCOPED_TRACE(std::string(http2 ? "HTTP/2" : "HTTP/1.1") + " run " + std::to_string(i + 1));
      RunResult r = rig.run(rig.nginx.url(http2), ask);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "{\"selected\":[\"yes\"],\"text\":\"go\"}\n");
      EXPECT_EQ(r.err, "");
    }
  }
  const std::string log = rig.nginx.accessLog();
  EXPECT_EQ(countLines(log, "HTTP/2.0 POST /questions 200"), 5) << log;
  EXPECT_EQ(countLines(log, "HTTP/2.0 GET /questions/q1/answer 200"), 5) << log;
  EXPECT_EQ(countLines(log, "HTTP/1.1 GET /questions/q1/answer 200"), 1) << log;
  EXPECT_EQ(countLines(log, "/questions/q1/answer 200 -"), 0) << log;  // gzipped too
}

TEST(Proxies, TinyproxyTunnelsToNginxWithBasicAuth) {
  Rig rig;
  testing::Tinyproxy proxy(rig.dir / "tinyproxy", rig.hosts, rig.nginx.port(true), "quill", "s3cret");
  const std::string proxyAt = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string url = rig.nginx.url(true);
  for (int i = 0; i < 3; i++) {
    RunResult r = rig.run(url, kNotify, {{"HTTPS_PROXY", "http://quill:s3cret@" + proxyAt}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kNotified);
  }
  // The early 401 comes back through the tunnel as well.
  RunResult r = rig.run(url + "/revoked", kNotify, {{"https_proxy", "http://quill:s3cret@" + proxyAt}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quillpost: server returned 401: token revoked\n");

  // Wrong credentials: the proxy refuses the tunnel, nothing reaches nginx.
  r = rig.run(url, kNotify, {{"HTTPS_PROXY", "http://quill:wrong@" + proxyAt}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quillpost: Post " + quote(url + "/notifications") + ": CONNECT tunnel failed, response 401\n");

  const std::string target = std::string(kPeerHost) + ":" + std::to_string(rig.nginx.port(true));
  EXPECT_EQ(countLines(proxy.log(), "CONNECT " + target), 5) << proxy.log();
  const std::string log = rig.nginx.accessLog();
  EXPECT_EQ(countLines(log, "HTTP/2.0 POST /notifications 200"), 3) << log;
  EXPECT_EQ(countLines(log, "HTTP/2.0 POST /revoked/notifications 401"), 1) << log;
}

TEST(Proxies, DanteCarriesSocks5ToNginx) {
  Rig rig;
  testing::Dante socks(rig.dir / "dante");
  const std::string proxy = "socks5://127.0.0.1:" + std::to_string(socks.port());
  for (bool http2 : {true, false}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    RunResult r = rig.run(rig.nginx.url(http2), kNotify, {{"HTTPS_PROXY", proxy}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kNotified);
    // dante logs each connection it opens, to the address the client
    // resolved (".port" after the address).
    EXPECT_NE(socks.log().find("127.0.0.1." + std::to_string(rig.nginx.port(http2))), std::string::npos)
        << socks.log();
  }
  const std::string log = rig.nginx.accessLog();
  EXPECT_EQ(countLines(log, "HTTP/2.0 POST /notifications 200"), 1) << log;
  EXPECT_EQ(countLines(log, "HTTP/1.1 POST /notifications 200"), 1) << log;
}

}  // namespace
}  // namespace qp
