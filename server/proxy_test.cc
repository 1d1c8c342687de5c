// The real service behind the reverse-proxy set-ups that
// docs/self-hosting/ ships (nginx and Caddy), each changed only where a
// test must: ports, certificate paths, the public name, and for Caddy its
// internal CA in place of a public one. Through each: the program's
// notify, ask answered while its poll is held, the event stream passed on
// as each event is written, and X-Forwarded-For with --trust-proxy.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/files.h"
#include "testing/http_call.h"
#include "testing/peers.h"
#include "testing/run_binary.h"
#include "testing/server_process.h"
#include "testing/test_cert.h"

namespace qp::testing {
namespace {

enum class Proxy { kNginx, kCaddy };

class BehindProxy : public ::testing::TestWithParam<Proxy> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>(dir_ / "server", std::vector<std::string>{"--trust-proxy"});
    token_ = makeToken(server_->dbPath(), "me@example.com");
    if (GetParam() == Proxy::kNginx) {
      TestCertificates certs = makeTestCertificates(dir_.path(), {kPeerHost});
      nginx_ = std::make_unique<NginxSite>(dir_ / "nginx", [&](int httpsPort, int httpPort) {
        return shippedNginxSite(certs, {server_->port()}, httpsPort, httpPort);
      });
      port_ = nginx_->port();
      ca_ = certs.caFile;
    } else {
      caddy_ = std::make_unique<Caddy>(dir_ / "caddy",
                                       [&](int httpsPort) { return shippedCaddySite(server_->port(), httpsPort); });
      port_ = caddy_->port();
      ca_ = caddy_->rootCertificate();
    }
  }

  std::string url() const { return std::string("https://") + kPeerHost + ":" + std::to_string(port_); }

  // The program through the proxy, trusting the proxy's CA.
  std::unique_ptr<Subprocess> startProgram(std::vector<std::string> args) {
    RunOptions o;
    o.args = std::move(args);
    o.env = {{"HOME", dir_ / "home"},     {"QUILLPOST_API_URL", url()}, {"QUILLPOST_TOKEN", token_},
             {"QUILLPOST_TOOL", "tests"}, {"QUILLPOST_TOPIC", "proxy"}, {"SSL_CERT_FILE", ca_}};
    auto [program, wrapped] = withHostsFile(hosts_, QUILLPOST_BINARY, o);
    return std::make_unique<Subprocess>(program, wrapped);
  }

  // curl through the proxy from the client address `from` (a loopback
  // address), with args after the common ones and path last.
  std::unique_ptr<Subprocess> startCurl(const std::string& path, std::vector<std::string> args,
                                        const std::string& from = "127.0.0.1") {
    RunOptions o;
    o.args = {"-sS",
              "--interface",
              from,
              "--resolve",
              std::string(kPeerHost) + ":" + std::to_string(port_) + ":127.0.0.1",
              "--cacert",
              ca_};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.args.push_back(url() + path);
    return std::make_unique<Subprocess>("/usr/bin/curl", o);
  }

  // The status of a sign-in code request for email from the client
  // address `from`, claiming to come from forged.
  int requestCode(const std::string& email, const std::string& from, const std::string& forged) {
    RunResult r = startCurl("/auth/otp/request",
                            {"-o", "/dev/null", "-w", "%{http_code}", "-H", "Content-Type: application/json", "-H",
                             "X-Forwarded-For: " + forged, "--data", R"({"email":")" + email + R"("})"},
                            from)
                      ->wait();
    return r.status == 0 ? std::stoi(r.out) : -1;
  }

  // Waits until the service holds n polls (read from /metrics).
  bool waitForHeldPolls(int n) {
    const std::string line = "\nquillpost_held_polls " + std::to_string(n) + "\n";
    for (int i = 0; i < 600; ++i) {
      if (httpCall(server_->port(), "GET", "/metrics").body.find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The id of the newest question in the inbox, or "".
  std::string newestQuestion() {
    HttpReply r = apiCall(server_->port(), token_, "GET", "/inbox");
    size_t at = r.body.find(R"("questions":[{")");
    if (at == std::string::npos) return "";
    at = r.body.find(R"("id":")", at);
    if (at == std::string::npos) return "";
    at += 6;
    return r.body.substr(at, r.body.find('"', at) - at);
  }

  TempDir dir_{"quillpost-proxy"};
  std::string hosts_ = writePeerHosts(dir_.path());
  std::unique_ptr<ServerProcess> server_;
  std::string token_;
  std::unique_ptr<NginxSite> nginx_;
  std::unique_ptr<Caddy> caddy_;
  int port_ = 0;
  std::string ca_;
};

TEST_P(BehindProxy, NotifyReachesAnOpenEventStreamAtOnce) {
  // curl -v shows the response's head on stderr as it comes (stdout is
  // flushed only with the body).
  auto stream = startCurl("/events", {"-N", "-v", "-H", "Authorization: Bearer " + token_});
  ASSERT_TRUE(stream->waitForErr("event-stream")) << stream->errSoFar();
  RunResult notify = startProgram({"notify", "Build finished"})->wait();
  ASSERT_EQ(notify.status, 0) << notify.err;
  EXPECT_NE(notify.out.find("\"delivered\":1"), std::string::npos) << notify.out;
  // The stream stays open: a proxy that buffered it would pass nothing on
  // before the keep-alive comment (25 s), so the bound below is shorter.
  // (The head is awaited above with the same reasoning: nginx passes it on
  // only with the first bytes of the body.)
  EXPECT_TRUE(stream->waitForOut("event: notification", std::chrono::seconds(15))) << stream->outSoFar();
  EXPECT_NE(stream->outSoFar().find("Build finished"), std::string::npos);
}

TEST_P(BehindProxy, AskIsAnsweredWhileItsPollIsHeld) {
  auto ask = startProgram({"ask", "Deploy now?", "--options", "yes,no"});
  ASSERT_TRUE(waitForHeldPolls(1)) << ask->errSoFar();
  std::string id = newestQuestion();
  ASSERT_FALSE(id.empty());
  HttpReply r =
      apiCall(server_->port(), token_, "POST", "/questions/" + id + "/answer", R"({"selected":["yes"],"text":"go"})");
  EXPECT_EQ(r.status, 200) << r.body;
  RunResult end = ask->wait();
  EXPECT_EQ(end.status, 0) << end.err;
  EXPECT_EQ(end.out, "{\"selected\":[\"yes\"],\"text\":\"go\"}\n");
}

TEST_P(BehindProxy, SignInLimitsGoByTheAddressTheProxySaw) {
  // A forged X-Forwarded-For from the client does not escape the limit of
  // 20 an hour per client address; another client is not limited by it.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(requestCode("a" + std::to_string(i) + "@example.com", "127.0.0.2", "198.51.100." + std::to_string(i)),
              200)
        << i;
  }
  EXPECT_EQ(requestCode("b@example.com", "127.0.0.2", "198.51.100.99"), 429);
  EXPECT_EQ(requestCode("c@example.com", "127.0.0.3", "127.0.0.2"), 200);
}

INSTANTIATE_TEST_SUITE_P(Proxies, BehindProxy, ::testing::Values(Proxy::kNginx, Proxy::kCaddy),
                         [](const ::testing::TestParamInfo<Proxy>& p) {
                           return p.param == Proxy::kNginx ? "Nginx" : "Caddy";
                         });

}  // namespace
}  // namespace qp::testing
