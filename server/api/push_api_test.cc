// Web Push through the real server and a stand-in push service: the
// key, subscriptions (checked, replaced, deleted, refused on private
// addresses unless allowed, never moved to another user, at most 20),
// pushes for questions, answers and notifications with the right headers,
// `delivered` counting accepted pushes, a gone subscription deleted, the
// push service's 413 and 429 honoured, and one user's dead push service
// not delaying another's pushes.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "server/push/p256.h"
#include "testing/files.h"
#include "testing/http_call.h"
#include "testing/push_service.h"
#include "testing/server_process.h"

namespace qp::testing {
namespace {

// A browser's subscription keys: a real P-256 point and 16 bytes.
struct BrowserKeys {
  std::string p256dh, auth;
};

BrowserKeys browserKeys() {
  auto key = push::P256Key::generate();
  return {base64UrlEncode(key.value().publicPoint()), base64UrlEncode(std::string(16, 'a'))};
}

// The delivered count of a notification's response, or -1.
int64_t deliveredOf(const HttpReply& r) {
  int64_t delivered = -1;
  std::string id;
  (void)decodeJsonObject(r.body, {{"delivered", &delivered}, {"id", &id}});
  return delivered;
}

std::string subscription(const std::string& endpoint, const BrowserKeys& k) {
  return R"({"endpoint":")" + endpoint + R"(","keys":{"p256dh":")" + k.p256dh + R"(","auth":")" + k.auth + R"("}})";
}

class PushApi : public ::testing::Test {
 protected:
  // Starts the server with Web Push on, then the stand-in push service
  // that checks the server's key.
  void start(std::vector<std::string> extra = {"--push-allow-private"}) {
    std::vector<std::string> args = {"--push-contact", "mailto:ops@example.com"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The stand-in's CA is made when it starts, but it needs the server's
    // key first: the server reads SSL_CERT_FILE only when it sends.
    caLink_ = dir_ / "ca.pem";
    server_ = std::make_unique<ServerProcess>(dir_ / "server", args, 0,
                                              std::map<std::string, std::string>{{"SSL_CERT_FILE", caLink_}});
    token_ = makeToken(server_->dbPath(), "me@example.com");
    HttpReply r = call("GET", "/push/key");
    ASSERT_EQ(r.status, 200) << r.body;
    std::string key;
    ASSERT_FALSE(decodeJsonObject(r.body, {{"publicKey", &key}}));
    publicKey_ = key;
    service_ = std::make_unique<PushService>(key);
    writeFile(caLink_, readFile(service_->caFile()));
  }
  // DELETE /push/subscriptions for endpoint (a DELETE with a body).
  int unsubscribe(const std::string& endpoint) {
    std::string body = R"({"endpoint":")" + endpoint + R"("})";
    return httpCall(server_->port(), "DELETE", "/push/subscriptions", {{"Authorization", "Bearer " + token_}}, &body)
        .status;
  }
  HttpReply call(const std::string& method, const std::string& path, const std::string& body = "") {
    return apiCall(server_->port(), token_, method, path, body);
  }

  TempDir dir_;
  std::string caLink_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<PushService> service_;
  std::string token_;
  std::string publicKey_;
};

TEST_F(PushApi, KeyIsMadeOnceAndKept) {
  start();
  EXPECT_EQ(base64UrlDecode(publicKey_).value_or("").size(), 65u);
  server_->stop(SIGTERM);
  server_ = std::make_unique<ServerProcess>(dir_ / "server",
                                            std::vector<std::string>{"--push-contact", "https://example.com/ops"});
  HttpReply r = call("GET", "/push/key");
  EXPECT_EQ(r.body, R"({"publicKey":")" + publicKey_ + R"("})");
}

TEST_F(PushApi, OffWithoutAContact) {
  server_ = std::make_unique<ServerProcess>(dir_ / "server");
  token_ = makeToken(server_->dbPath(), "me@example.com");
  EXPECT_EQ(call("GET", "/push/key").status, 404);
  EXPECT_EQ(call("POST", "/push/subscriptions", subscription("https://push.example/x", browserKeys())).status, 404);
}

TEST_F(PushApi, SubscriptionsAreCheckedReplacedAndDeleted) {
  start({});  // private addresses refused
  BrowserKeys k = browserKeys();
  struct Case {
    std::string name, body;
    int status;
  } cases[] = {
      {"public https endpoint", subscription("https://push.example/a", k), 201},
      {"same endpoint, new keys", subscription("https://push.example/a", browserKeys()), 201},
      {"not https", subscription("http://push.example/a", k), 422},
      {"loopback", subscription("https://127.0.0.1/a", k), 422},
      {"localhost", subscription("https://localhost:1/a", k), 422},
      {"private", subscription("https://10.1.2.3/a", k), 422},
      {"link-local", subscription("https://[fe80::1]/a", k), 422},
      {"bad point", subscription("https://push.example/a", {base64UrlEncode(std::string(65, 'x')), k.auth}), 422},
      {"short auth", subscription("https://push.example/a", {k.p256dh, base64UrlEncode("short")}), 422},
      {"no keys", R"({"endpoint":"https://push.example/a"})", 422},
      {"not JSON", "{", 400},
  };
  for (const Case& c : cases) {
    HttpReply r = call("POST", "/push/subscriptions", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 201) {
      EXPECT_EQ(r.body, R"({"endpoint":"https://push.example/a"})");
    }
  }
  EXPECT_EQ(unsubscribe("https://push.example/b"), 404);
  EXPECT_EQ(unsubscribe("https://push.example/a"), 204);
  EXPECT_EQ(unsubscribe("https://push.example/a"), 404);
  // Without a token: 401, as everywhere.
  EXPECT_EQ(apiCall(server_->port(), "", "GET", "/push/key").status, 401);
}

TEST_F(PushApi, RemovingTheUserRemovesTheirSubscriptions) {
  start();
  ASSERT_EQ(call("POST", "/push/subscriptions", subscription(service_->endpoint("phone"), browserKeys())).status, 201);
  ASSERT_EQ(runServerCommand({"user", "remove", "me@example.com", "--db", server_->dbPath()}).status, 0);
  token_ = makeToken(server_->dbPath(), "me@example.com");
  EXPECT_EQ(unsubscribe(service_->endpoint("phone")), 404);
  HttpReply r = call("POST", "/notifications", R"({"body":"nobody listens"})");
  EXPECT_EQ(deliveredOf(r), 0);
  EXPECT_TRUE(service_->pushes().empty());
}

// A subscription ends with the credential that made it: revoking the
// phone's token leaves nothing to push to, although the user still has
// other credentials, and the endpoint is free for whoever comes next.
TEST_F(PushApi, RevokingTheCredentialThatSubscribedEndsTheSubscription) {
  start();
  std::string phone = makeToken(server_->dbPath(), "me@example.com", "phone");
  std::string sub = subscription(service_->endpoint("phone"), browserKeys());
  ASSERT_EQ(apiCall(server_->port(), phone, "POST", "/push/subscriptions", sub).status, 201);
  ASSERT_EQ(call("DELETE", "/tokens/phone").status, 204);
  HttpReply r = call("POST", "/notifications", R"({"body":"nobody listens"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(deliveredOf(r), 0);
  EXPECT_TRUE(service_->pushes().empty());
  std::string other = makeToken(server_->dbPath(), "other@example.com");
  EXPECT_EQ(apiCall(server_->port(), other, "POST", "/push/subscriptions", sub).status, 201);
}

TEST_F(PushApi, PushesQuestionsAnswersAndNotifications) {
  start();
  ASSERT_EQ(call("POST", "/push/subscriptions", subscription(service_->endpoint("phone"), browserKeys())).status, 201);
  HttpReply r = call("POST", "/notifications", R"({"body":"Build done","tool":"ci"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(deliveredOf(r), 1);  // no stream, one push accepted
  r = call("POST", "/questions", R"({"prompt":"Deploy?","options":["yes","no"],"timeoutSeconds":0})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id;
  (void)decodeJsonObject(r.body, {{"id", &id}});
  ASSERT_TRUE(service_->waitForPushes(2));
  ASSERT_EQ(call("POST", "/questions/" + id + "/answer", R"({"selected":["yes"]})").status, 200);
  ASSERT_TRUE(service_->waitForPushes(3));
  std::vector<ReceivedPush> got = service_->pushes();
  ASSERT_EQ(got.size(), 3u);
  for (const ReceivedPush& p : got) {
    EXPECT_EQ(p.vapidError, "");
    EXPECT_EQ(p.contentEncoding, "aes128gcm");
    EXPECT_FALSE(p.ttl.empty());
  }
  EXPECT_EQ(got[1].urgency, "high");
  EXPECT_EQ(got[1].topic, got[2].topic);  // the answer replaces the question
  EXPECT_FALSE(got[1].topic.empty());
}

TEST_F(PushApi, GoneSubscriptionsAreDeletedAndNotCounted) {
  start();
  ASSERT_EQ(call("POST", "/push/subscriptions", subscription(service_->endpoint("old"), browserKeys())).status, 201);
  ASSERT_EQ(call("POST", "/push/subscriptions", subscription(service_->endpoint("new"), browserKeys())).status, 201);
  service_->answerAlways("old", 410);
  HttpReply r = call("POST", "/notifications", R"({"body":"one"})");
  EXPECT_EQ(deliveredOf(r), 1);
  // The gone one was deleted: a second notification goes to one only.
  r = call("POST", "/notifications", R"({"body":"two"})");
  EXPECT_EQ(deliveredOf(r), 1);
  EXPECT_EQ(unsubscribe(service_->endpoint("old")),
            404);
  size_t toOld = 0;
  for (const ReceivedPush& p : service_->pushes()) toOld += p.name == "old" ? 1 : 0;
  EXPECT_EQ(toOld, 1u);
}

TEST_F(PushApi, PushServiceLimitsAreHonoured) {
  start();
  ASSERT_EQ(call("POST", "/push/subscriptions", subscription(service_->endpoint("phone"), browserKeys())).status, 201);
  const std::string longBody = R"({"body":")" + std::string(4000, 'x') + R"("})";
  struct Case {
    std::string name;
    int status;
    std::string retryAfter;
    std::string body;
    std::vector<int> statuses;  // what the stand-in answered, in order
    int64_t delivered;          // -1: not checked (a retry may land after the response's 5 s on a slow machine)
  } cases[] = {
      // 413: the same push again, with a shorter payload.
      {"413 shrinks the payload", 413, "", longBody, {413, 201}, -1},
      // 429: tried again once Retry-After has passed.
      {"429 retries after Retry-After", 429, "0", R"({"body":"busy"})", {429, 201}, -1},
      // A wait past what the sender accepts gives up, not counted.
      {"429 with a long Retry-After gives up", 429, "3600", R"({"body":"later"})", {429}, 0},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    service_->answerNext("phone", c.status, c.retryAfter);
    HttpReply r = call("POST", "/notifications", c.body);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    if (c.delivered >= 0) {
      EXPECT_EQ(deliveredOf(r), c.delivered) << c.name;
    }
    ASSERT_TRUE(service_->waitForPushes(seen + c.statuses.size(), std::chrono::seconds(60))) << c.name;
    std::vector<ReceivedPush> got = service_->pushes();
    ASSERT_EQ(got.size(), seen + c.statuses.size()) << c.name;
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      EXPECT_EQ(got[seen + i].status, c.statuses[i]) << c.name << ", push " << i;
      EXPECT_EQ(got[seen + i].vapidError, "") << c.name;
    }
    if (c.status == 413) {
      EXPECT_LT(got[seen + 1].body.size(), got[seen].body.size()) << c.name;
    }
    seen = got.size();
  }
  // The subscription outlived all of it.
  HttpReply r = call("POST", "/notifications", R"({"body":"still here"})");
  EXPECT_EQ(deliveredOf(r), 1);
}

// Another user's POST of a live subscription's endpoint does not move it:
// 409, and the owner's pushes still go there, the other's not.
TEST_F(PushApi, AnotherUserCannotTakeASubscriptionOver) {
  start();
  std::string endpoint = service_->endpoint("mine");
  ASSERT_EQ(call("POST", "/push/subscriptions", subscription(endpoint, browserKeys())).status, 201);
  std::string other = makeToken(server_->dbPath(), "other@example.com");
  HttpReply r = apiCall(server_->port(), other, "POST", "/push/subscriptions", subscription(endpoint, browserKeys()));
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(r.body, R"({"message":"this push subscription belongs to another user"})");
  EXPECT_EQ(deliveredOf(apiCall(server_->port(), other, "POST", "/notifications", R"({"body":"theirs"})")), 0);
  EXPECT_EQ(deliveredOf(call("POST", "/notifications", R"({"body":"mine"})")), 1);
  std::string body = R"({"endpoint":")" + endpoint + R"("})";
  EXPECT_EQ(httpCall(server_->port(), "DELETE", "/push/subscriptions", {{"Authorization", "Bearer " + other}}, &body)
                .status,
            404);
}

// 30 subscriptions of one user: the first 20 are taken, the rest refused
// with 409; a push goes to the 20.
TEST_F(PushApi, AUserHasAtMost20Subscriptions) {
  start();
  for (int i = 0; i < 30; ++i) {
    HttpReply r = call("POST", "/push/subscriptions", subscription(service_->endpoint("s" + std::to_string(i)), browserKeys()));
    EXPECT_EQ(r.status, i < 20 ? 201 : 409) << i << ": " << r.body;
  }
  // The own endpoint again is a renewal, not a new one.
  EXPECT_EQ(call("POST", "/push/subscriptions", subscription(service_->endpoint("s0"), browserKeys())).status, 201);
  EXPECT_EQ(deliveredOf(call("POST", "/notifications", R"({"body":"to all"})")), 20);
}

// One user's 20 subscriptions lead to a push service that accepts and
// never answers, and two notifications of theirs are out: another user's
// push still arrives within 1 s of their notification.
TEST_F(PushApi, OneUsersDeadPushServiceDoesNotDelayAnothers) {
  start();
  PushTarpit tarpit;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(call("POST", "/push/subscriptions", subscription(tarpit.endpoint("t" + std::to_string(i)), browserKeys()))
                  .status,
              201);
  }
  std::string other = makeToken(server_->dbPath(), "other@example.com");
  ASSERT_EQ(apiCall(server_->port(), other, "POST", "/push/subscriptions",
                    subscription(service_->endpoint("other"), browserKeys()))
                .status,
            201);
  std::thread stuck([this] {
    for (int i = 0; i < 2; ++i) (void)call("POST", "/notifications", R"({"body":"into the tarpit"})");
  });
  for (int i = 0; i < 1000 && tarpit.connections() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(tarpit.connections(), 1U);
  auto start = std::chrono::steady_clock::now();
  HttpReply r = apiCall(server_->port(), other, "POST", "/notifications", R"({"body":"for the other user"})");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(deliveredOf(r), 1) << r.body;
  ASSERT_TRUE(service_->waitForPushes(1));
  EXPECT_LT(took, std::chrono::seconds(1));
  stuck.join();
}

}  // namespace
}  // namespace qp::testing
