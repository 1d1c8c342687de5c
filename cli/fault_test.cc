// Faults between the program and its service, seen from outside: the real
// binary in a child process against real services on 127.0.0.1 that
// restart, fail, cut or reset a body, inflate without end, loop, show a
// certificate it must not trust, or stand in as a proxy. The poll's own
// time limit is tested in process, where the back-off pause costs nothing.
#include <stdlib.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "cli/dispatch.h"
#include "cli/wait.h"
#include "testing/fake_env.h"
#include "testing/files.h"
#include "testing/run_binary.h"
#include "testing/test_service.h"

namespace qp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeEnv;
using testing::RecordedRequest;
using testing::Reply;
using testing::heldFor;
using testing::reply;
using testing::RunOptions;
using testing::RunResult;
using testing::Subprocess;
using testing::TestService;

using Vars = std::map<std::string, std::string>;

// Peak memory is not measured under AddressSanitizer, whose shadow memory
// and quarantine dwarf what the program itself uses.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The most a run may keep resident, whatever the service sends.
constexpr long kMaxRssKiB = 32 * 1024;

using TempHome = testing::TempDir;

// The child's options: the service at url, token "t", an empty home, and
// the extra variables.
RunOptions options(const TempHome& home, const std::string& url, std::vector<std::string> args,
                   const Vars& extra = {}) {
  RunOptions opts;
  opts.args = std::move(args);
  opts.env = {{"QUILLPOST_API_URL", url}, {"QUILLPOST_TOKEN", "t"}, {"HOME", home.path()}};
  for (const auto& [k, v] : extra) opts.env[k] = v;
  return opts;
}

RunResult runAt(const std::string& url, std::vector<std::string> args, const Vars& extra = {}) {
  TempHome home;
  return testing::runBinary(QUILLPOST_BINARY, options(home, url, std::move(args), extra));
}

const std::vector<std::string> kAsk = {"ask", "Ship it?", "--tool", "T", "--topic", "P", "--options", "yes,no"};
const std::vector<std::string> kNotify = {"notify", "Build done", "--tool", "T", "--topic", "P"};
const std::string kNotifyBody = R"({"body":"Build done","tool":"T","topic":"P"})";

// The answer the service finally gives, and the line the binary prints for it.
const std::string kAnswer = R"({"selected":["yes"],"text":"ship <it>"})";
const std::string kAnswerLine = "{\"selected\":[\"yes\"],\"text\":\"ship \\u003cit\\u003e\"}\n";
// A different answer that a broken poll carries: printing it would mean
// the program took a failed response for a good one.
const std::string kDecoy = R"({"selected":["no"],"text":"decoy"})";

// A 200 whose body is the decoy followed by blanks, so that the bytes
// that arrive before the connection ends are a complete answer by
// themselves; the head announces the whole length.
Reply cutAfterDecoy(bool reset) {
  Reply r = reply(200, kDecoy + std::string(256, ' '));
  r.dropAfter = kDecoy.size();
  r.reset = reset;
  return r;
}

// gzip-compresses `prefix` followed by n bytes of 'a', in pieces, so the
// inflated text never exists in this process either.
std::string gzipOfPrefixAndFill(const std::string& prefix, size_t n) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out;
  char buf[1 << 16];
  auto feed = [&](const std::string& in, int flush) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      if (deflate(&zs, flush) == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  };
  feed(prefix, Z_NO_FLUSH);
  const std::string chunk(1 << 20, 'a');
  for (size_t left = n; left > 0;) {
    size_t take = std::min(left, chunk.size());
    left -= take;
    feed(chunk.substr(0, take), left == 0 ? Z_FINISH : Z_NO_FLUSH);
  }
  deflateEnd(&zs);
  return out;
}

// ---------------------------------------------------------------------------
// The answer still arrives, printed exactly once.

TEST(AnswerSurvives, OneFailedPollIsRetried) {
  struct Case {
    const char* name;
    Reply fault;
    bool brokenConnection;  // the fault ends the poll's connection
  } cases[] = {
      // The body of the 503 would decode as an answer.
      {"503 for a while", reply(503, kDecoy), false},
      {"body cut short of its Content-Length", cutAfterDecoy(false), true},
      {"connection reset in the middle of the body", cutAfterDecoy(true), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestService svc;
    svc.enqueue(reply(200, R"({"id":"q1"})"));
    svc.enqueue(c.fault);
    svc.enqueue(reply(200, kAnswer));
    RunResult r = runAt(svc.url(), kAsk);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kAnswerLine);
    EXPECT_EQ(r.err, "");
    std::vector<RecordedRequest> reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].path, "/questions");
    for (size_t i = 1; i < reqs.size(); i++) {
      EXPECT_EQ(reqs[i].method, "GET");
      EXPECT_EQ(reqs[i].path, "/questions/q1/answer");
      EXPECT_EQ(reqs[i].query, "wait=25");
    }
    // The retry could not reuse a connection that the fault ended.
    if (c.brokenConnection) {
      EXPECT_NE(reqs[2].clientPort, reqs[1].clientPort);
    }
  }
}

TEST(AnswerSurvives, ServiceRestartsDuringAHeldPoll) {
  auto first = std::make_unique<TestService>();
  const int port = first->port();
  const std::string url = first->url();
  first->enqueue(reply(200, R"({"id":"q 1"})"));
  first->enqueue(heldFor(reply(200, kDecoy), seconds(30)));  // never sent: the service stops first

  TempHome home;
  Subprocess child(QUILLPOST_BINARY, options(home, url, kAsk));
  ASSERT_TRUE(first->waitForRequests(2));
  first.reset();  // stops listening and drops the held poll's connection
  std::this_thread::sleep_for(milliseconds(200));
  TestService second(false, port);
  second.handle([](const RecordedRequest&) { return reply(200, kAnswer); });

  RunResult r = child.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kAnswerLine);
  EXPECT_EQ(r.err, "");
  // The restarted service is asked about the question the first one took.
  std::vector<RecordedRequest> reqs = second.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/questions/q%201/answer");
  EXPECT_EQ(reqs[0].query, "wait=25");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer t");
}

// The poll's limit is its wait plus 15 seconds; with a wait of 1 second a
// service that holds the poll past 16 seconds is given up on, and the next
// poll gets the answer. The fake clock stands still (the pause is only
// recorded), so the deadline stays one second away and every poll asks
// for the same wait. This costs 16 seconds of real time.
TEST(AnswerSurvives, PollHeldPastItsLimitIsAbandoned) {
  TestService svc;
  FakeEnv fake;
  Env env = fake.env();
  std::vector<Duration> pauses;
  env.sleep = [&pauses](Context&, Duration d) { pauses.push_back(d); };
  API api{svc.url(), "t", env.httpClient};
  // Held (25 s of real time) past the poll's limit on the fake clock; were
  // the limit missing or longer, this stale answer would arrive and be
  // returned.
  svc.enqueue(heldFor(reply(200, kDecoy), seconds(25)));
  svc.handle([](const RecordedRequest&) { return reply(200, kAnswer); });

  // The first poll waits 25 s and may take 40 s; once the service holds it,
  // the fake clock jumps those 40 s, leaving 1 s before the deadline.
  std::thread jumper([&] {
    if (svc.waitForRequests(1)) fake.advance(seconds(40));
  });
  Result<Answer> r = waitForAnswer(fake.root(), api, "q1", env.now() + seconds(41), env);
  jumper.join();
  ASSERT_TRUE(r.ok()) << r.err().message();
  EXPECT_EQ(r.value().Selected, std::vector<std::string>{"yes"});
  EXPECT_EQ(r.value().Text, "ship <it>");
  // One back-off pause, cut to the time left before the deadline.
  EXPECT_EQ(pauses, std::vector<Duration>{seconds(1)});
  std::vector<RecordedRequest> reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].query, "wait=25");
  EXPECT_EQ(reqs[1].query, "wait=1");
  // The client left the held connection and opened another.
  EXPECT_NE(reqs[1].clientPort, reqs[0].clientPort);
}

// ---------------------------------------------------------------------------
// The program fails cleanly.

TEST(FailsCleanly, OversizedBodyIsCutAndFailsToDecode) {
  // An answer whose string never ends: only the first 4 MiB are kept, and
  // they end inside the string.
  const std::string prefix = R"({"id":"n1","delivered":1,"note":")";
  Reply bomb = reply(200, gzipOfPrefixAndFill(prefix, (100u << 20) + 1));
  bomb.headers = {{"Content-Encoding", "gzip"}};
  ASSERT_LT(bomb.body.size(), 1u << 20);  // a small body on the wire

  struct Case {
    const char* name;
    Reply body;
  } cases[] = {
      {"gzip body inflating past 100 MiB", bomb},
      {"plain 5 MiB body", reply(200, prefix + std::string(5u << 20, 'a'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestService svc;
    svc.enqueue(c.body);
    RunResult r = runAt(svc.url(), kNotify);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quillpost: unexpected end of JSON input\n");
    EXPECT_EQ(svc.requests().size(), 1u);
    if (!kSanitized) {
      EXPECT_GT(r.maxRssKiB, 0);
      EXPECT_LT(r.maxRssKiB, kMaxRssKiB);
    }
  }
}

TEST(FailsCleanly, RedirectLoopStopsAtTheTenthRequest) {
  struct Case {
    int status;
    std::string location;  // "" stands for an absolute URL back to the service
    std::string lastMethod;
  } cases[] = {
      {302, "/loop", "GET"},
      {307, "", "POST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    TestService svc;
    const std::string location = c.location.empty() ? svc.url() + "/again" : c.location;
    svc.handle([&](const RecordedRequest&) {
      Reply r = reply(c.status, "");
      r.headers = {{"Location", location}};
      return r;
    });
    RunResult r = runAt(svc.url(), kNotify);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quillpost: Post " + quote(location) + ": stopped after 10 redirects\n");
    std::vector<RecordedRequest> reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 10u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[9].method, c.lastMethod);
  }
}

TEST(FailsCleanly, UntrustedCertificateSendsNothing) {
  TestService other(true);  // its CA signed nothing the service shows
  struct Case {
    const char* name;
    bool ownCA;
    std::string certFile;
  } cases[] = {
      {"default trust store", false, ""},
      {"another CA", false, other.caFile()},
      {"the service's own CA", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestService svc(true);
    svc.handle([](const RecordedRequest&) { return reply(200, R"({"id":"n1","delivered":1})"); });
    Vars vars;
    if (c.ownCA) vars["SSL_CERT_FILE"] = svc.caFile();
    if (!c.certFile.empty()) vars["SSL_CERT_FILE"] = c.certFile;
    RunResult r = runAt(svc.url(), kNotify, vars);
    if (c.ownCA) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "{\"delivered\":1,\"id\":\"n1\"}\n");
      EXPECT_EQ(svc.requests().size(), 1u);
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quillpost: Post " + quote(svc.url() + "/notifications") +
                         ": SSL certificate problem: unable to get local issuer certificate\n");
    EXPECT_TRUE(svc.requests().empty());
  }
}

// ---------------------------------------------------------------------------
// Proxies named by the environment.

// The service is named service.invalid (a name that never resolves), so
// a request that goes direct fails to resolve it and one that goes to the
// proxy is answered there.
TEST(Proxies, ChosenByTheEnvironment) {
  struct Case {
    const char* name;
    bool tls;                  // the service is https
    std::string proxyVar;      // set to the proxy's URL
    std::string noProxyVar;    // set to noProxy when not empty
    std::string noProxy;
    bool viaProxy;
  } cases[] = {
      {"HTTP_PROXY for http", false, "HTTP_PROXY", "", "", true},
      {"http_proxy for http", false, "http_proxy", "", "", true},
      {"HTTPS_PROXY for https", true, "HTTPS_PROXY", "", "", true},
      {"https_proxy for https", true, "https_proxy", "", "", true},
      {"HTTPS_PROXY is not for http", false, "HTTPS_PROXY", "", "", false},
      {"HTTP_PROXY is not for https", true, "HTTP_PROXY", "", "", false},
      {"NO_PROXY names the host", false, "HTTP_PROXY", "NO_PROXY", "example.com,service.invalid", false},
      {"no_proxy names the domain", true, "https_proxy", "no_proxy", ".invalid", false},
      {"NO_PROXY names another host", true, "HTTPS_PROXY", "NO_PROXY", "example.com", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestService proxy;
    // A plain-HTTP proxy forwards nothing: it answers itself, and refuses
    // to open a tunnel.
    proxy.handle([](const RecordedRequest& req) {
      return req.method == "CONNECT" ? reply(403, "") : reply(200, R"({"id":"proxied","delivered":2})");
    });
    Vars vars{{c.proxyVar, proxy.url()}};
    if (!c.noProxyVar.empty()) vars[c.noProxyVar] = c.noProxy;
    const std::string base = std::string(c.tls ? "https" : "http") + "://service.invalid:8443";
    RunResult r = runAt(base, kNotify, vars);
    const std::string url = base + "/notifications";

    if (!c.viaProxy) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "quillpost: Post " + quote(url) + ": Could not resolve host: service.invalid\n");
      EXPECT_TRUE(proxy.requests().empty());
      continue;
    }
    std::vector<RecordedRequest> seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    if (c.tls) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "quillpost: Post " + quote(url) + ": CONNECT tunnel failed, response 403\n");
      EXPECT_EQ(seen[0].method, "CONNECT");
      EXPECT_EQ(seen[0].path, "service.invalid:8443");
      // The token is for the service: the proxy never sees it.
      EXPECT_FALSE(seen[0].hasHeader("Authorization"));
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "{\"delivered\":2,\"id\":\"proxied\"}\n");
      EXPECT_EQ(seen[0].method, "POST");
      EXPECT_EQ(seen[0].path, url);
      EXPECT_EQ(seen[0].body, kNotifyBody);
      EXPECT_EQ(seen[0].header("Authorization"), "Bearer t");
    }
  }
}

// A service on the machine itself is reached directly, whatever the proxy
// variables say; here they name a proxy that is not running.
TEST(Proxies, LoopbackIsNeverProxied) {
  for (bool tls : {false, true}) {
    TestService svc(tls);
    svc.handle([](const RecordedRequest&) { return reply(200, R"({"id":"direct","delivered":1})"); });
    const std::string port = std::to_string(svc.port());
    for (const std::string host : {"127.0.0.1", "localhost"}) {
      const std::string base = std::string(tls ? "https" : "http") + "://" + host + ":" + port;
      SCOPED_TRACE(base);
      Vars vars{{"HTTP_PROXY", "http://127.0.0.1:1"}, {"HTTPS_PROXY", "http://127.0.0.1:1"}};
      if (tls) vars["SSL_CERT_FILE"] = svc.caFile();
      RunResult r = runAt(base, kNotify, vars);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "{\"delivered\":1,\"id\":\"direct\"}\n");
    }
    EXPECT_EQ(svc.requests().size(), 2u);
  }
}

}  // namespace
}  // namespace qp
