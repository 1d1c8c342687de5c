// The service's API through the real server on 127.0.0.1: tables of bad
// input and authentication, the first answer winning a race, an answer
// surviving kill -9, held polls at SIGTERM, sign-in, tokens, the inbox,
// the event stream, withdrawal, rate limits, health and metrics.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>
#include <thread>

#include "base/io.h"
#include "base/json.h"
#include "testing/files.h"
#include "testing/http_call.h"
#include "testing/server_process.h"

namespace qp::testing {
namespace {

const std::string kQuestion =
    R"({"prompt":"Deploy?","options":["yes","no"],"allowMultiple":false,"timeoutSeconds":0,"tool":"t","topic":"x"})";

std::string idOf(const HttpReply& r) {
  std::string id;
  (void)decodeJsonObject(r.body, {{"id", &id}});
  return id;
}

// The head of a response in raw bytes, and what follows it.
std::pair<HttpReply, size_t> headOf(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return {HttpReply{}, 0};
  std::string head = raw.substr(0, end + 4);
  HttpReply r;
  r.status = std::stoi(raw.substr(9, 3));
  for (size_t pos = head.find("\r\n") + 2; pos < end;) {
    size_t eol = head.find("\r\n", pos);
    std::string line = head.substr(pos, eol - pos);
    size_t colon = line.find(':');
    r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = eol + 2;
  }
  return {r, raw.size() - end - 4};
}

class Api : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args = {}, int port = 0) {
    server_.reset();
    server_ = std::make_unique<ServerProcess>(dir_ / "server", std::move(args), port);
    if (token_.empty()) {
      token_ = makeToken(server_->dbPath(), "me@example.com");
      other_ = makeToken(server_->dbPath(), "other@example.com");
    }
  }
  int port() const { return server_->port(); }
  HttpReply call(const std::string& method, const std::string& path, const std::string& body = "") {
    return apiCall(port(), token_, method, path, body);
  }
  std::string ask(const std::string& body = kQuestion) {
    HttpReply r = call("POST", "/questions", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return idOf(r);
  }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  std::string token_;
  std::string other_;
};

TEST_F(Api, RefusesBadInputWithTheRightStatus) {
  start();
  std::string q = ask();
  std::string big(65 * 1024, 'a');
  std::string longText(4097, 'a');
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int status;
  } cases[] = {
      // Paths and methods.
      {"GET", "/nowhere", "", 404},
      {"PUT", "/questions", "{}", 405},
      {"GET", "/notifications", "", 405},
      {"DELETE", "/inbox", "", 405},
      // Syntax and types.
      {"POST", "/notifications", "{", 400},
      {"POST", "/notifications", "[]", 400},
      {"POST", "/notifications", R"({"body":1})", 400},
      {"POST", "/questions", R"({"prompt":"x","timeoutSeconds":"5"})", 400},
      {"POST", "/questions", R"({"prompt":"x","options":"yes"})", 400},
      {"POST", "/questions/" + q + "/answer", R"({"selected":"yes"})", 400},
      // Sizes and values.
      {"POST", "/notifications", R"({"body":"   "})", 422},
      {"POST", "/notifications", R"({"body":")" + longText + R"("})", 422},
      {"POST", "/notifications", R"({"body":"hi","tool":")" + std::string(201, 't') + R"("})", 422},
      {"POST", "/notifications", R"({"body":")" + big + R"("})", 413},
      {"POST", "/questions", R"({"prompt":""})", 422},
      {"POST", "/questions", R"({"prompt":"x","options":["a","a"]})", 422},
      {"POST", "/questions", R"({"prompt":"x","options":["a",""]})", 422},
      {"POST", "/questions", R"({"prompt":"x","timeoutSeconds":86401})", 422},
      {"POST", "/questions", R"({"prompt":"x","timeoutSeconds":-1})", 422},
      {"POST", "/questions/" + q + "/answer", R"({"selected":["maybe"]})", 422},
      {"POST", "/questions/" + q + "/answer", R"({"selected":["yes","no"]})", 422},
      {"POST", "/questions/" + q + "/answer", R"({"selected":[],"text":" "})", 422},
      // Ids.
      {"GET", "/questions/unknown/answer", "", 404},
      {"GET", "/questions/" + std::string(33, 'a') + "/answer", "", 404},
      {"GET", "/questions/a%2Fb/answer", "", 404},
      {"POST", "/questions/unknown/answer", R"({"text":"x"})", 404},
      {"DELETE", "/questions/unknown", "", 404},
      {"DELETE", "/tokens/unknown", "", 404},
      // Wait values.
      {"GET", "/questions/" + q + "/answer?wait=61", "", 400},
      {"GET", "/questions/" + q + "/answer?wait=-1", "", 400},
      {"GET", "/questions/" + q + "/answer?wait=1.5", "", 400},
      {"GET", "/questions/" + q + "/answer?wait=", "", 400},
      {"GET", "/questions/" + q + "/answer?wait=x", "", 400},
      {"GET", "/questions/" + q + "/answer?wait=0", "", 204},
      {"GET", "/questions/" + q + "/answer", "", 204},
      // Inbox pages.
      {"GET", "/inbox?limit=0", "", 400},
      {"GET", "/inbox?limit=x", "", 400},
      {"GET", "/inbox?limit=500", "", 200},
      {"GET", "/inbox?before=unknown", "", 404},
      // Marks on items.
      {"POST", "/inbox/seen", "{", 400},
      {"POST", "/inbox/seen", R"({"ids":"n1"})", 400},
      {"POST", "/inbox/seen", "{}", 422},
      {"POST", "/inbox/seen", R"({"ids":[]})", 422},
      {"POST", "/inbox/dismiss", R"({"ids":["a/b"]})", 422},
      {"POST", "/inbox/dismiss", R"({"ids":["a"],"upTo":"3"})", 422},
      {"POST", "/inbox/dismiss", R"({"upTo":"-1"})", 422},
      {"POST", "/inbox/seen", R"({"ids":[)" + [] {
         std::string ids;
         for (int i = 0; i <= 100; ++i) ids += (i ? ",\"n" : "\"n") + std::to_string(i) + "\"";
         return ids;
       }() + "]}", 422},
      {"POST", "/inbox/seen", R"({"ids":["unknown"]})", 200},
  };
  for (const Case& c : cases) {
    HttpReply r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 80) << " -> " << r.body;
    if (r.status >= 400 && r.status != 413) {
      EXPECT_EQ(r.header("Content-Type"), "application/json") << c.path;
      EXPECT_EQ(r.body.rfind("{\"message\":\"", 0), 0U) << r.body;
    }
    // No content, and no length announced for it.
    if (r.status == 204) {
      EXPECT_EQ(r.header("Content-Length"), "") << c.path;
    }
  }
}

TEST_F(Api, AuthenticatesEveryCallAndKeepsUsersApart) {
  start();
  std::string q = ask();
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"no token", {}, 401},
      {"an empty bearer", {{"Authorization", "Bearer "}}, 401},
      {"a wrong token", {{"Authorization", "Bearer nope"}}, 401},
      {"another scheme", {{"Authorization", "Basic " + token_}}, 401},
      {"the right token", {{"Authorization", "Bearer " + token_}}, 204},
      {"the scheme in lower case", {{"Authorization", "bearer " + token_}}, 204},
      {"another user's token", {{"Authorization", "Bearer " + other_}}, 404},
  };
  for (const Case& c : cases) {
    HttpReply r = httpCall(port(), "GET", "/questions/" + q + "/answer", c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.status == 401) {
      EXPECT_EQ(r.body, R"({"message":"invalid or missing API token"})") << c.what;
    }
  }
  for (const char* path : {"/inbox", "/events", "/tokens"}) {
    EXPECT_EQ(httpCall(port(), "GET", path).status, 401) << path;
  }
  std::string body = R"({"text":"mine"})";
  EXPECT_EQ(apiCall(port(), other_, "POST", "/questions/" + q + "/answer", body).status, 404);
  EXPECT_EQ(apiCall(port(), other_, "DELETE", "/questions/" + q).status, 404);
  EXPECT_EQ(httpCall(port(), "GET", "/healthz").body, R"({"status":"ok"})");
  HttpReply m = httpCall(port(), "GET", "/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_NE(m.body.find("quillpost_held_polls 0"), std::string::npos) << m.body;
  EXPECT_EQ(m.body.find("me@example.com"), std::string::npos);
  // Not through a proxy: only clients on this machine read the metrics.
  for (const char* header : {"X-Forwarded-For", "Forwarded", "X-Real-IP"}) {
    EXPECT_EQ(httpCall(port(), "GET", "/metrics", {{header, "203.0.113.9"}}).status, 404) << header;
  }
}

// No cache or browser history keeps what a user's calls answer, refusals
// included; the web app's files name their own rule.
TEST_F(Api, AuthenticatedResponsesAreNotStored) {
  start();
  std::string q = ask();
  struct Case {
    const char* method;
    std::string path, body;
  } cases[] = {
      {"GET", "/inbox", ""},
      {"GET", "/tokens", ""},
      {"GET", "/questions/" + q + "/answer", ""},
      {"POST", "/notifications", R"({"body":"hi"})"},
      {"POST", "/questions/" + q + "/answer", R"({"text":"yes"})"},
      {"DELETE", "/questions/nothing", ""},
      {"POST", "/notifications", "{"},
  };
  for (const Case& c : cases) {
    HttpReply r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << c.method << " " << c.path << " " << r.status;
  }
  EXPECT_EQ(apiCall(port(), "wrong", "GET", "/inbox").header("Cache-Control"), "no-store");
  EXPECT_NE(httpCall(port(), "GET", "/").header("Cache-Control"), "no-store");
}

TEST_F(Api, AnswersAreCheckedInOrderAndTheFirstOfARaceWins) {
  start();
  std::string q = ask();
  // Two answers at once, many times over: exactly one 200 each time.
  for (int round = 0; round < 5; ++round) {
    std::string id = round == 0 ? q : ask(R"({"prompt":"round )" + std::to_string(round) + R"(","options":["yes","no"]})");
    int ok = 0;
    int conflict = 0;
    std::vector<std::thread> racers;
    std::mutex mu;
    for (const char* choice : {"yes", "no", "yes", "no"}) {
      racers.emplace_back([&, choice] {
        HttpReply r = call("POST", "/questions/" + id + "/answer", std::string(R"({"selected":[")") + choice + "\"]}");
        std::lock_guard<std::mutex> l(mu);
        if (r.status == 200) ++ok;
        if (r.status == 409) ++conflict;
        if (r.status != 200 && r.status != 409) ADD_FAILURE() << r.status << " " << r.body;
      });
    }
    for (auto& t : racers) t.join();
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(conflict, 3);
  }
  HttpReply poll = call("GET", "/questions/" + q + "/answer?wait=5");
  EXPECT_EQ(poll.status, 200);
  EXPECT_EQ(poll.body.find("\"text\":\"\"}"), poll.body.size() - 10) << poll.body;
  // 409 comes before 422 once answered; 410 before both once withdrawn.
  EXPECT_EQ(call("POST", "/questions/" + q + "/answer", R"({"selected":["maybe"]})").status, 409);
  EXPECT_EQ(call("DELETE", "/questions/" + q).status, 409);
  std::string w = ask(R"({"prompt":"withdraw me"})");
  EXPECT_EQ(call("DELETE", "/questions/" + w).status, 204);
  // A 410 says the question was withdrawn (an expired one says so too).
  for (const HttpReply& r : {call("POST", "/questions/" + w + "/answer", R"({"selected":["bad"]})"),
                             call("GET", "/questions/" + w + "/answer?wait=5")}) {
    EXPECT_EQ(r.status, 410);
    EXPECT_EQ(r.body, R"({"message":"the question was withdrawn"})");
  }
}

// A question with a key is found again only by the same key; one without
// is found by its content unless the client turns resume off.
TEST_F(Api, KeyedQuestionsResumeByKeyAndOthersByContent) {
  start();
  const std::string prompt = R"("prompt":"Allow rm -rf build?","options":["Allow","Deny"])";
  std::string plain = ask("{" + prompt + "}");
  std::string keyed = ask("{" + prompt + R"(,"key":"s1:t1"})");
  EXPECT_NE(keyed, plain);
  struct Case {
    const char* what;
    std::string body;
    std::string want;  // the id given back; "" for a new question
  } cases[] = {
      {"the same key", "{" + prompt + R"(,"key":"s1:t1"})", keyed},
      {"the same key, other content", R"({"prompt":"other","key":"s1:t1"})", keyed},
      {"another key", "{" + prompt + R"(,"key":"s1:t2"})", ""},
      {"no key: the unkeyed one", "{" + prompt + "}", plain},
      {"no key, resume off", "{" + prompt + R"(,"resume":false})", ""},
  };
  for (const Case& c : cases) {
    std::string id = ask(c.body);
    if (c.want.empty()) {
      EXPECT_NE(id, keyed) << c.what;
      EXPECT_NE(id, plain) << c.what;
    } else {
      EXPECT_EQ(id, c.want) << c.what;
    }
  }
  // Answered and received, a keyed question is not found again.
  ASSERT_EQ(call("POST", "/questions/" + keyed + "/answer", R"({"selected":["Allow"]})").status, 200);
  EXPECT_EQ(call("GET", "/questions/" + keyed + "/answer").status, 200);
  EXPECT_NE(ask("{" + prompt + R"(,"key":"s1:t1"})"), keyed);
  EXPECT_EQ(call("POST", "/questions", "{" + prompt + R"(,"key":")" + std::string(201, 'k') + R"("})").status, 422);
  EXPECT_EQ(call("POST", "/questions", "{" + prompt + R"(,"key":7})").status, 400);
  EXPECT_EQ(call("POST", "/questions", "{" + prompt + R"(,"resume":"no"})").status, 400);
  // Another user's key is theirs.
  EXPECT_NE(idOf(apiCall(port(), other_, "POST", "/questions", "{" + prompt + R"(,"key":"s1:t2"})")), keyed);
}

TEST_F(Api, AnAnswerWakesAHeldPollAndSurvivesKill9) {
  start();
  std::string q = ask();
  int fd = connectLocal(port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(writeFull(fd, "GET /questions/" + q + "/answer?wait=30 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                              token_ + "\r\n\r\n"),
            0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(call("POST", "/questions/" + q + "/answer", R"({"selected":["no"],"text":"ok"})").status, 200);
  HttpReply held = readReply(fd);
  ::close(fd);
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(held.body, R"({"selected":["no"],"text":"ok"})");

  std::string q2 = ask(R"({"prompt":"survive?","options":["yes"]})");
  EXPECT_EQ(call("POST", "/questions/" + q2 + "/answer", R"({"selected":["yes"]})").status, 200);
  int oldPort = port();
  server_->stop(SIGKILL);
  start({}, oldPort);
  HttpReply after = call("GET", "/questions/" + q2 + "/answer?wait=1");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body, R"({"selected":["yes"],"text":""})");
}

TEST_F(Api, SigtermEndsEveryHeldPollWith204AndExitsZero) {
  // Valgrind runs of the test binary may ask for fewer.
  const char* env = std::getenv("QUILLPOST_TEST_HELD_POLLS");
  const int n = env != nullptr ? std::atoi(env) : 500;
  // Every poll comes from 127.0.0.1, and of one user.
  start({"--max-client-connections", "1000", "--max-user-polls", "1000"});
  std::string q = ask();
  std::string req =
      "GET /questions/" + q + "/answer?wait=60 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ + "\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = connectLocal(port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(writeFull(fd, req), 0);
    fds.push_back(fd);
  }
  for (int i = 0; i < 400; ++i) {
    HttpReply m = httpCall(port(), "GET", "/metrics");
    if (m.body.find("quillpost_held_polls " + std::to_string(n) + "\n") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  server_->process().signal(SIGTERM);
  int got204 = 0;
  for (int fd : fds) {
    HttpReply r = readReply(fd, 10000);
    got204 += r.status == 204 ? 1 : 0;
    ::close(fd);
  }
  EXPECT_EQ(got204, n);
  RunResult end = server_->process().wait(std::chrono::seconds(20));
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.status, 0) << end.err;
}

TEST_F(Api, SignInMailsACodeOnlyToUsersAndMakesOneTokenPerName) {
  start();
  auto post = [&](const std::string& path, const std::string& body,
                  std::vector<std::pair<std::string, std::string>> h = {}) {
    return httpCall(port(), "POST", path, h, &body);
  };
  EXPECT_EQ(post("/auth/otp/request", R"({"email":"not an address"})").status, 422);
  EXPECT_EQ(post("/auth/otp/request", R"({"email":"stranger@example.com"})").body, "{}");
  EXPECT_EQ(post("/auth/otp/request", R"({"email":"Me@Example.com"})").status, 200);
  std::string code;
  for (int i = 0; i < 200 && code.empty(); ++i) {
    code = latestMailedCode(server_->mailDir());
    if (code.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(code.size(), 6U);
  // Nothing went to the stranger: one message only.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(server_->mailDir())) files += e.path().extension() == ".eml";
  EXPECT_EQ(files, 1);
  std::string wrongCode = code == "000000" ? "111111" : "000000";
  HttpReply wrong = post("/auth/otp/verify", R"({"code":")" + wrongCode + R"(","email":"me@example.com"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"message":"invalid or expired code"})");
  HttpReply ok = post("/auth/otp/verify", R"({"code":")" + code + R"(","email":"me@example.com"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(post("/auth/otp/verify", R"({"code":")" + code + R"(","email":"me@example.com"})").status, 401);
  std::string session;
  ASSERT_FALSE(decodeJsonObject(ok.body, {{"sessionId", &session}}));
  EXPECT_EQ(post("/tokens", R"({"name":"laptop"})", {{"Token", "wrong"}}).status, 401);
  HttpReply t = post("/tokens", R"({"name":"test","scope":"full"})", {{"Token", session}});
  ASSERT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(post("/tokens", R"({"name":"again"})", {{"Token", session}}).status, 401);
  std::string token;
  ASSERT_FALSE(decodeJsonObject(t.body, {{"token", &token}}));
  EXPECT_GE(token.size(), 22U);
  // Same name as the token made at the start: it replaced that one.
  EXPECT_EQ(call("GET", "/tokens").status, 401);
  HttpReply list = apiCall(port(), token, "GET", "/tokens");
  EXPECT_NE(list.body.find(R"({"tokens":[{"name":"test","scope":"full","createdAt":")"), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find(token), std::string::npos);
  // Past five requests an hour for one address: 429 with Retry-After.
  HttpReply last;
  for (int i = 0; i < 5; ++i) last = post("/auth/otp/request", R"({"email":"me@example.com"})");
  EXPECT_EQ(last.status, 429);
  EXPECT_NE(last.header("Retry-After"), "");
}

// What each scope may do, route by route: an agent token notifies, asks,
// polls (GET and HEAD) and withdraws; everything else that needs a
// credential is 403 for it, with words that say why. Checked in order:
// 401, then 403, then 429, then the body (400/422).
TEST_F(Api, AnAgentTokenOnlyNotifiesAsksPollsAndWithdraws) {
  start();
  const std::string agent = makeToken(server_->dbPath(), "me@example.com", "agent", "agent");
  std::string q = ask();
  const std::string refused =
      R"({"message":"an agent token cannot do this: it may only send notifications and questions, wait for their )"
      R"(answers and withdraw them; use a full token or the web app"})";
  const std::string sub = R"({"endpoint":"https://push.example/x","keys":{"p256dh":"AAAA","auth":"AAAA"}})";
  struct Case {
    const char* method;
    std::string path, body;
    int agentStatus;  // 403: refused for its scope
    int fullStatus;   // 0: not called with the full token here
  } cases[] = {
      {"POST", "/notifications", R"({"body":"hi"})", 200, 200},
      {"POST", "/questions", R"({"prompt":"Deploy?","options":["yes","no"]})", 200, 200},
      {"GET", "/questions/" + q + "/answer", "", 204, 204},
      {"HEAD", "/questions/" + q + "/answer", "", 204, 204},
      {"DELETE", "/questions/unknown", "", 404, 404},
      {"POST", "/questions/" + q + "/answer", R"({"selected":["yes"]})", 403, 0},
      {"POST", "/questions/" + q + "/answer", "{", 403, 400},
      {"GET", "/inbox", "", 403, 200},
      {"HEAD", "/inbox", "", 403, 200},
      {"GET", "/events", "", 403, 0},
      {"GET", "/tokens", "", 403, 200},
      {"POST", "/tokens", R"({"name":"made"})", 403, 200},
      {"DELETE", "/tokens/nothing", "", 403, 404},
      {"GET", "/push/key", "", 403, 0},
      {"POST", "/push/subscriptions", sub, 403, 0},
      {"DELETE", "/push/subscriptions", R"({"endpoint":"https://push.example/x"})", 403, 0},
      {"POST", "/auth/link", "{}", 403, 403},
      {"GET", "/auth/sessions", "", 403, 200},
      {"DELETE", "/auth/sessions/0123456789abcdef", "", 403, 404},
  };
  // HEAD is read as raw bytes: a head and no body.
  auto send = [&](const std::string& token, const Case& c) {
    if (std::string(c.method) != "HEAD") return apiCall(port(), token, c.method, c.path, c.body);
    return headOf(rawExchange(port(), "HEAD " + c.path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                                          "\r\nConnection: close\r\n\r\n")
                      .bytes)
        .first;
  };
  for (const Case& c : cases) {
    HttpReply r = send(agent, c);
    EXPECT_EQ(r.status, c.agentStatus) << "agent: " << c.method << " " << c.path << " -> " << r.body;
    if (c.agentStatus == 403 && std::string(c.method) != "HEAD") {
      EXPECT_EQ(r.body, refused) << c.path;
    }
    if (c.fullStatus == 0) continue;
    r = send(token_, c);
    EXPECT_EQ(r.status, c.fullStatus) << "full: " << c.method << " " << c.path << " -> " << r.body;
  }
  // A token made with a full one is an agent's unless full is asked for.
  HttpReply tokens = call("GET", "/tokens");
  EXPECT_NE(tokens.body.find(R"({"name":"agent","scope":"agent",)"), std::string::npos) << tokens.body;
  EXPECT_NE(tokens.body.find(R"({"name":"made","scope":"agent",)"), std::string::npos) << tokens.body;
  EXPECT_NE(tokens.body.find(R"({"name":"test","scope":"full",)"), std::string::npos) << tokens.body;
  EXPECT_EQ(call("POST", "/tokens", R"({"name":"x","scope":"admin"})").status, 422);
  // The agent's question is the full token's to answer.
  EXPECT_EQ(call("POST", "/questions/" + q + "/answer", R"({"selected":["yes"]})").status, 200);
  EXPECT_EQ(apiCall(port(), agent, "GET", "/questions/" + q + "/answer").status, 200);
  // The order: 401 before 403; 403 before 429 (a refused request takes
  // nothing from the bucket); 429 before 422. One post a burst here.
  start({"--post-burst", "1", "--post-rate", "1"});
  EXPECT_EQ(apiCall(port(), "wrong", "POST", "/questions/" + q + "/answer", "{").status, 401);
  EXPECT_EQ(apiCall(port(), agent, "POST", "/notifications", R"({"body":"hi"})").status, 200);
  EXPECT_EQ(apiCall(port(), agent, "POST", "/questions/" + q + "/answer", "{").status, 403);
  EXPECT_EQ(apiCall(port(), agent, "POST", "/notifications", R"({"body":" "})").status, 429);
}

TEST_F(Api, PostsAreRateLimitedPerToken) {
  start({"--post-burst", "3", "--post-rate", "1"});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("POST", "/notifications", R"({"body":"hi"})").status, 200);
  HttpReply r = call("POST", "/questions", kQuestion);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.header("Retry-After"), "1");
  // Checked in order: the token first, then its rate, then the body.
  EXPECT_EQ(apiCall(port(), "not-a-token", "POST", "/notifications", R"({"body":"hi"})").status, 401);
  EXPECT_EQ(call("POST", "/notifications", "{").status, 429);
  EXPECT_EQ(apiCall(port(), other_, "POST", "/notifications", R"({"body":"hi"})").status, 200);
  EXPECT_EQ(apiCall(port(), other_, "POST", "/notifications", "{").status, 400);
}

TEST_F(Api, TheEventStreamReplaysAfterTheInboxAndDeliversLive) {
  start();
  EXPECT_EQ(call("POST", "/notifications", R"({"body":"before"})").status, 200);
  HttpReply inbox = call("GET", "/inbox");
  std::string last;
  ASSERT_FALSE(decodeJsonObject(inbox.body, {{"lastEventId", &last}}));
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(call("POST", "/notifications", R"({"body":"after"})").status, 200);
  int fd = connectLocal(port());
  ASSERT_EQ(writeFull(fd, "GET /events?lastEventId=" + last + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                              token_ + "\r\n\r\n"),
            0);
  std::string seen;
  auto readUntil = [&](const std::string& text) { return qp::testing::readUntil(fd, seen, text); };
  EXPECT_TRUE(readUntil("\"body\":\"after\"")) << seen;
  EXPECT_EQ(seen.find("\"body\":\"before\""), std::string::npos);
  EXPECT_NE(seen.find("Content-Type: text/event-stream"), std::string::npos);
  HttpReply n = call("POST", "/notifications", R"({"body":"live"})");
  EXPECT_NE(n.body.find("\"delivered\":1"), std::string::npos) << n.body;
  EXPECT_TRUE(readUntil("event: notification\nid: 3\ndata: {\"id\":")) << seen;
  std::string q = ask();
  EXPECT_TRUE(readUntil("event: question\n")) << seen;
  EXPECT_EQ(call("DELETE", "/questions/" + q).status, 204);
  EXPECT_TRUE(readUntil("event: expired\n")) << seen;
  ::close(fd);
}

// Seen and dismissed are kept by the service: a mark made on one screen
// reaches the user's other streams as an event, the inbox shows it, and a
// replay from before brings the dismissed notification and then its
// dismissal. Another user's ids take no mark.
TEST_F(Api, MarksOnItemsReachTheOtherStreamsAndStay) {
  start();
  std::string n1 = idOf(call("POST", "/notifications", R"({"body":"first"})"));
  std::string n2 = idOf(call("POST", "/notifications", R"({"body":"second"})"));
  std::string q = ask();
  HttpReply inbox = call("GET", "/inbox");
  EXPECT_NE(inbox.body.find(R"("seen":false)"), std::string::npos) << inbox.body;
  EXPECT_NE(inbox.body.find(R"("unseen":3})"), std::string::npos) << inbox.body;
  std::string last;
  ASSERT_FALSE(decodeJsonObject(inbox.body, {{"lastEventId", &last}}));

  // The other screen: a stream from now on.
  int fd = connectLocal(port());
  ASSERT_EQ(writeFull(fd, "GET /events?lastEventId=" + last + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                              token_ + "\r\n\r\n"),
            0);
  std::string got;
  auto readUntil = [&](const std::string& text) { return qp::testing::readUntil(fd, got, text); };
  ASSERT_TRUE(readUntil(": open")) << got;

  EXPECT_EQ(apiCall(port(), other_, "POST", "/inbox/seen", R"({"ids":[")" + n1 + R"("]})").body,
            R"({"marked":[],"unseen":0})");
  // The ids marked, in id order.
  auto marked = [](std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (const std::string& id : ids) out += (out.empty() ? "\"" : ",\"") + id + "\"";
    return "[" + out + "]";
  };
  EXPECT_EQ(call("POST", "/inbox/seen", R"({"ids":[")" + n1 + R"(",")" + q + R"("]})").body,
            R"({"marked":)" + marked({n1, q}) + R"(,"unseen":1})");
  EXPECT_TRUE(readUntil("event: seen\nid: 4\ndata: {\"ids\":" + marked({n1, q}) + ",\"unseen\":1}\n\n")) << got;
  EXPECT_EQ(call("POST", "/inbox/dismiss", R"({"upTo":")" + last + R"("})").body,
            R"({"marked":)" + marked({n1, n2}) + R"(,"unseen":0})");
  EXPECT_TRUE(readUntil("event: dismissed\nid: 5\n")) << got;
  ::close(fd);

  inbox = call("GET", "/inbox");
  EXPECT_NE(inbox.body.find(R"("seen":true}],"notifications":[],)"), std::string::npos) << inbox.body;
  EXPECT_NE(inbox.body.find(R"("unseen":0})"), std::string::npos) << inbox.body;
  // A replay from the start: each notification, then its dismissal.
  fd = connectLocal(port());
  ASSERT_EQ(writeFull(fd, "GET /events?lastEventId=0 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ +
                              "\r\n\r\n"),
            0);
  got.clear();
  ASSERT_TRUE(readUntil("event: dismissed")) << got;
  EXPECT_NE(got.find("\"body\":\"second\""), std::string::npos) << got;
  ::close(fd);
  // Without a credential, nothing is marked.
  const std::string body = R"({"upTo":"9"})";
  EXPECT_EQ(httpCall(port(), "POST", "/inbox/seen", {}, &body).status, 401);
}

// HEAD answers every GET route with the GET's status and headers and no
// body; it never holds (a pending answer's HEAD gives 204 at once, an
// event stream's gives its head and closes) and never counts as the
// answer received (asking again still resumes the question).
TEST_F(Api, HeadAnswersEveryGetRouteWithoutHoldingOrReceiving) {
  start();
  std::string pending = ask();
  std::string answered = ask(R"({"prompt":"Ship?","options":["yes","no"],"allowMultiple":false,"timeoutSeconds":0,"tool":"t","topic":"x"})");
  ASSERT_EQ(call("POST", "/questions/" + answered + "/answer", R"({"selected":["yes"],"text":"go"})").status, 200);
  auto request = [&](const std::string& method, const std::string& path) {
    return rawExchange(port(), method + " " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ +
                                   "\r\nConnection: close\r\n\r\n",
                       20000);
  };
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/", 200},
      {"/static/app.js", 200},
      {"/healthz", 200},
      {"/inbox", 200},
      {"/tokens", 200},
      {"/questions/" + answered + "/answer", 200},
      {"/questions/nosuchquestion/answer", 404},
      {"/static/nosuchfile.js", 404},
  };
  for (const Case& c : cases) {
    auto [get, getRest] = headOf(request("GET", c.path).bytes);
    RawExchange head = request("HEAD", c.path);
    auto [got, rest] = headOf(head.bytes);
    EXPECT_EQ(got.status, c.status) << c.path;
    EXPECT_EQ(got.status, get.status) << c.path;
    EXPECT_EQ(got.header("Content-Type"), get.header("Content-Type")) << c.path;
    EXPECT_EQ(got.header("Content-Length"), std::to_string(getRest)) << c.path;
    EXPECT_EQ(rest, 0U) << c.path << ": a body after the head";
    EXPECT_TRUE(head.closed) << c.path;
  }
  // A HEAD of a pending answer with ?wait=60 does not wait: 204 at once
  // (well within the wait, even under Valgrind).
  auto t0 = std::chrono::steady_clock::now();
  RawExchange poll = request("HEAD", "/questions/" + pending + "/answer?wait=60");
  EXPECT_EQ(headOf(poll.bytes).first.status, 204);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  // The event stream's head, then the close.
  RawExchange events = request("HEAD", "/events");
  auto [stream, streamRest] = headOf(events.bytes);
  EXPECT_EQ(stream.status, 200);
  EXPECT_EQ(stream.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(streamRest, 0U);
  EXPECT_TRUE(events.closed);
  // The HEADs did not receive the answer (the GET above did, once): a
  // question asked and answered now, then HEAD, still resumes.
  std::string again = R"({"prompt":"Again?","options":["yes","no"],"allowMultiple":false,"timeoutSeconds":0,"tool":"t","topic":"x"})";
  std::string id = ask(again);
  ASSERT_EQ(call("POST", "/questions/" + id + "/answer", R"({"selected":["no"],"text":""})").status, 200);
  EXPECT_EQ(headOf(request("HEAD", "/questions/" + id + "/answer").bytes).first.status, 200);
  EXPECT_EQ(ask(again), id) << "a HEAD marked the answer received";
  EXPECT_EQ(headOf(request("GET", "/questions/" + id + "/answer").bytes).first.status, 200);
  EXPECT_NE(ask(again), id) << "the GET did not mark the answer received";
  // A path without GET lists HEAD only where GET is.
  EXPECT_EQ(headOf(request("PUT", "/inbox").bytes).first.header("Allow"), "GET, HEAD");
}

}  // namespace
}  // namespace qp::testing
