#include "cli/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "cli/version.h"
#include "testing/fake_env.h"
#include "testing/test_service.h"

namespace qp {
namespace {

using qp::testing::FakeEnv;
using qp::testing::RecordedRequest;
using qp::testing::Reply;
using qp::testing::reply;
using qp::testing::TestService;

constexpr size_t kMiB = 1 << 20;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The status of the apiError in err's chain, or -1 when there is none.
int64_t apiStatus(const Error& err) {
  const apiError* e = errorAs<apiError>(err);
  return e == nullptr ? -1 : e->Status;
}

// A real service on 127.0.0.1 and a client with a token pointing at it.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : api{svc.url(), "tok-123", fake.env().httpClient} {}

  // The one request the service received.
  RecordedRequest only() const {
    auto reqs = svc.requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? RecordedRequest{} : reqs.back();
  }

  // Every header the program may send through doRequest, plus what the
  // HTTP client itself adds.
  static void expectOnlyKnownHeaders(const RecordedRequest& r) {
    static const std::set<std::string> known = {"host",         "accept",         "user-agent",     "content-type",
                                                "content-length", "authorization", "accept-encoding"};
    for (const auto& [name, value] : r.headers) EXPECT_TRUE(known.count(lower(name))) << name << ": " << value;
  }

  TestService svc;
  FakeEnv fake;
  API api;
  ScopedContext ctx{Context::withTimeout(Context::background(), std::chrono::seconds(30))};
};

// ---------------------------------------------------------------------------
// Pure helpers.

TEST(EncodeQuery, Cases) {
  struct Case {
    QueryValues in;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"wait", {"25"}}}, "wait=25"},
      {{{"b", {"2", "1"}}, {"a", {"x y"}}}, "a=x+y&b=2&b=1"},
      {{{"a", {"1"}}, {"Z", {"2"}}, {"_", {"3"}}}, "Z=2&_=3&a=1"},  // byte order
      {{{"k", {}}, {"m", {""}}}, "m="},
      {{{"k y", {"a&b=c/d?e#f+g%h*!"}}}, "k+y=a%26b%3Dc%2Fd%3Fe%23f%2Bg%25h%2A%21"},
      {{{"k", {"-._~AZaz09"}}}, "k=-._~AZaz09"},
      {{{"k", {"\xC3\xA9\xFF\x01"}}}, "k=%C3%A9%FF%01"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeQuery(c.in), c.want);
}

TEST(EscapePathSegment, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"q-7-abc", "q-7-abc"},
      {"a/b c", "a%2Fb%20c"},
      {"AZaz09-._~$&+:=@", "AZaz09-._~$&+:=@"},
      {"?#%;,", "%3F%23%25%3B%2C"},
      {"!'()*\"<>", "%21%27%28%29%2A%22%3C%3E"},
      {"\xC3\xA9\x7F\x01", "%C3%A9%7F%01"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapePathSegment(c.in), c.want) << quote(c.in);
}

TEST(EncodeAskRequest, FieldOrderAndOptions) {
  AskRequest plain;
  plain.Prompt = "Deploy now?";
  EXPECT_EQ(encodeAskRequest(plain),
            R"({"prompt":"Deploy now?","allowMultiple":false,"timeoutSeconds":0,"tool":"","topic":""})");

  AskRequest full;
  full.Prompt = "a<b>&c";
  full.Options = {"yes", "no"};
  full.AllowMultiple = true;
  full.TimeoutSeconds = 600;
  full.Tool = "Claude Code";
  full.Topic = "shop";
  EXPECT_EQ(encodeAskRequest(full),
            R"({"prompt":"a\u003cb\u003e\u0026c","options":["yes","no"],"allowMultiple":true,)"
            R"("timeoutSeconds":600,"tool":"Claude Code","topic":"shop"})");
}

TEST(EncodeAskRequest, KeyAndResumeOnlyWhenTheHookSetsThem) {
  AskRequest r;
  r.Prompt = "Allow Bash?";
  struct Case {
    QuestionKey key;
    std::string tail;
  } cases[] = {
      {{}, R"("topic":""})"},
      {{"s1:toolu_1", true}, R"("topic":"","key":"s1:toolu_1"})"},
      {{"", false}, R"("topic":"","resume":false})"},
  };
  for (const Case& c : cases) {
    std::string got = encodeAskRequest(r, c.key);
    EXPECT_EQ(got, R"({"prompt":"Allow Bash?","allowMultiple":false,"timeoutSeconds":0,"tool":"",)" + c.tail);
  }
}

TEST(EncodeAnswer, SelectedIsNeverNull) {
  EXPECT_EQ(encodeAnswer(Answer{}), R"({"selected":[],"text":""})");
  EXPECT_EQ(encodeAnswer(Answer{{"a", "b"}, "x\ny"}), R"({"selected":["a","b"],"text":"x\ny"})");
}

TEST(ErrorFrom, MessageIsReadLeniently) {
  struct Case {
    int64_t status;
    std::string body, want;
  } cases[] = {
      {500, R"({"message":"boom"})", "server returned 500: boom"},
      {502, "<html><body>Bad Gateway</body></html>", "server returned 502"},
      {503, "", "server returned 503"},
      {400, R"({"message":42})", "server returned 400"},
      {401, "null", "server returned 401"},
      {403, R"({"error":"x","Message":"nope"})", "server returned 403: nope"},
      {404, R"({"message":"a","message":"b"})", "server returned 404: b"},
      {409, R"({"message":"cut)", "server returned 409"},
  };
  for (const auto& c : cases) {
    Error err = errorFrom(c.status, c.body);
    EXPECT_EQ(err.message(), c.want) << c.body;
    EXPECT_EQ(apiStatus(err), c.status);
  }
  // Recognised by kind through wrapping.
  Error wrapped = wrapError("sign-in failed: ", errorFrom(429, ""));
  EXPECT_EQ(apiStatus(wrapped), 429);
  EXPECT_EQ(wrapped.message(), "sign-in failed: server returned 429");
}

// ---------------------------------------------------------------------------
// The request core.

TEST_F(ClientTest, NotifySendsHeadersAndMapBodyInKeyOrder) {
  api.BaseURL = svc.url() + "/v1";  // a path prefix is joined by plain concatenation
  svc.enqueue(reply(200, R"({"id":"n1","delivered":3})"));
  Result<NotifyResult> r = api.Notify(*ctx, "a<b>&c", "Claude Code", "shop");
  ASSERT_TRUE(r.ok()) << r.err().message();
  EXPECT_EQ(r.value().id, "n1");
  EXPECT_EQ(r.value().delivered, 3);

  RecordedRequest req = only();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/notifications");
  EXPECT_EQ(req.query, "");
  EXPECT_EQ(req.body, R"({"body":"a\u003cb\u003e\u0026c","tool":"Claude Code","topic":"shop"})");
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), std::string("quillpost-cli/") + version);
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(req.header("Content-Length"), std::to_string(req.body.size()));
  EXPECT_FALSE(req.hasHeader("Transfer-Encoding"));
  expectOnlyKnownHeaders(req);
}

TEST_F(ClientTest, EmptyTokenAndNoBodySendNeitherHeader) {
  api.Token = "";
  svc.enqueue(reply(204, ""));
  PollResult r = api.PollAnswer(*ctx, "q7", 25);
  ASSERT_FALSE(r.err) << r.err.message();

  RecordedRequest req = only();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/questions/q7/answer");
  EXPECT_EQ(req.query, "wait=25");
  EXPECT_EQ(req.body, "");
  EXPECT_FALSE(req.hasHeader("Authorization"));
  EXPECT_FALSE(req.hasHeader("Content-Type"));
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), std::string("quillpost-cli/") + version);
  expectOnlyKnownHeaders(req);
}

TEST_F(ClientTest, DoKeepsAtMostFourMiB) {
  const size_t limit = 4 * kMiB;
  std::string exact(limit, 'a');
  std::string longer = exact + "z";
  svc.enqueue(reply(200, exact));
  svc.enqueue(reply(500, longer));

  DoResult r = api.doRequest(*ctx, "GET", "/big", nullptr, "", std::nullopt);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), limit);
  EXPECT_EQ(r.body, exact);

  // Every status comes back without an error; the byte past the limit is dropped.
  r = api.doRequest(*ctx, "GET", "/big", nullptr, "", std::nullopt);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.size(), limit);
  EXPECT_EQ(r.body, exact);
}

TEST_F(ClientTest, DoQueryOnlyWithKeys) {
  svc.handle([](const RecordedRequest&) { return reply(200, "{}"); });
  QueryValues empty;
  QueryValues q{{"b", {"x y"}}, {"a", {"1", "2"}}};
  ASSERT_FALSE(api.doRequest(*ctx, "GET", "/p", &empty, "", std::nullopt).err);
  ASSERT_FALSE(api.doRequest(*ctx, "GET", "/p", &q, "", std::nullopt).err);
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/p");
  EXPECT_EQ(reqs[0].query, "");
  EXPECT_EQ(reqs[1].path, "/p");
  EXPECT_EQ(reqs[1].query, "a=1&a=2&b=x+y");
}

TEST_F(ClientTest, FailedBodyReadComesBackWithStatusAndBytes) {
  Reply r = reply(200, R"({"selected":["yes"],"text":"ok"})");
  r.dropAfter = 5;
  svc.enqueue(r);
  svc.enqueue(r);

  DoResult d = api.doRequest(*ctx, "GET", "/x", nullptr, "", std::nullopt);
  EXPECT_TRUE(d.err);
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, R"({"sel)");

  PollResult p = api.PollAnswer(*ctx, "q1", 25);
  EXPECT_TRUE(p.err);
  EXPECT_EQ(apiStatus(p.err), -1);
  EXPECT_EQ(p.outcome, pollOutcome::pollPending);
}

TEST_F(ClientTest, NoResponseGivesStatusZeroAndTheClientsError) {
  ScopedContext cancelled{Context::withCancel(Context::background())};
  cancelled->cancel();

  DoResult d = api.doRequest(*cancelled, "POST", "/notifications", nullptr, "t", std::string("{}"));
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.err.message(), "Post \"" + svc.url() + "/notifications\": context canceled");

  Result<NotifyResult> n = api.Notify(*cancelled, "s", "t", "p");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.err().message(), "Post \"" + svc.url() + "/notifications\": context canceled");
  EXPECT_TRUE(errorIs(n.err(), errCanceled));

  PollResult p = api.PollAnswer(*cancelled, "q1", 25);
  EXPECT_EQ(p.outcome, pollOutcome::pollPending);
  EXPECT_EQ(p.err.message(), "Get \"" + svc.url() + "/questions/q1/answer?wait=25\": context canceled");
  EXPECT_TRUE(svc.requests().empty());
}

// ---------------------------------------------------------------------------
// Notifications and questions.

TEST_F(ClientTest, NotifyOutcomes) {
  struct Case {
    int status;
    std::string body;
    std::string wantErr;
    int64_t wantStatus;
    std::string wantId;
    int64_t wantDelivered;
  } cases[] = {
      {200, "{}", "", -1, "", 0},
      {200, R"({"ID":"n2","Delivered":2,"extra":[1]})", "", -1, "n2", 2},
      {200, "null", "", -1, "", 0},
      {200, "", "unexpected end of JSON input", -1, "", 0},
      {201, R"({"id":"n1","delivered":1})", "server returned 201", 201, "", 0},
      {500, R"({"message":"boom"})", "server returned 500: boom", 500, "", 0},
      {502, "<html><h1>502 Bad Gateway</h1></html>", "server returned 502", 502, "", 0},
  };
  for (const auto& c : cases) svc.enqueue(reply(c.status, c.body));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    Result<NotifyResult> r = api.Notify(*ctx, "done", "", "");
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.ok()) << r.err().message();
      EXPECT_EQ(r.value().id, c.wantId);
      EXPECT_EQ(r.value().delivered, c.wantDelivered);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.err().message(), c.wantErr);
      EXPECT_EQ(apiStatus(r.err()), c.wantStatus);
    }
  }
  // Empty tool and topic still go out as keys.
  EXPECT_EQ(svc.requests().front().body, R"({"body":"done","tool":"","topic":""})");
}

TEST_F(ClientTest, NotifyWrongTypeFailsWithTheDecoderError) {
  svc.enqueue(reply(200, R"({"id":"n1","delivered":"3"})"));
  Result<NotifyResult> r = api.Notify(*ctx, "s", "t", "p");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err().message(), "");
  EXPECT_EQ(apiStatus(r.err()), -1);
}

TEST_F(ClientTest, AskSendsTheRequestAndReturnsTheId) {
  svc.enqueue(reply(200, R"({"id":"q-42"})"));
  svc.enqueue(reply(200, R"({"id":"q-43"})"));
  AskRequest plain;
  plain.Prompt = "Ready?";
  plain.TimeoutSeconds = 300;
  plain.Tool = "Junie";
  plain.Topic = "shop";
  AskRequest withOptions = plain;
  withOptions.Options = {"yes", "no"};

  Result<std::string> id = api.Ask(*ctx, plain);
  ASSERT_TRUE(id.ok()) << id.err().message();
  EXPECT_EQ(id.value(), "q-42");
  id = api.Ask(*ctx, withOptions);
  ASSERT_TRUE(id.ok()) << id.err().message();
  EXPECT_EQ(id.value(), "q-43");

  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/questions");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body,
            R"({"prompt":"Ready?","allowMultiple":false,"timeoutSeconds":300,"tool":"Junie","topic":"shop"})");
  EXPECT_EQ(reqs[1].body,
            R"({"prompt":"Ready?","options":["yes","no"],"allowMultiple":false,"timeoutSeconds":300,)"
            R"("tool":"Junie","topic":"shop"})");
}

TEST_F(ClientTest, AskWithoutAnIdFails) {
  struct Case {
    int status;
    std::string body, want;
    int64_t wantStatus;
  } cases[] = {
      {200, "{}", "server returned no question id", -1},
      {200, R"({"id":""})", "server returned no question id", -1},
      {200, "not json", "server returned no question id", -1},
      {200, "", "server returned no question id", -1},
      {200, R"({"id":7})", "server returned no question id", -1},
      {201, R"({"id":"q1"})", "server returned 201", 201},
      {401, R"({"message":"bad token"})", "server returned 401: bad token", 401},
  };
  for (const auto& c : cases) svc.enqueue(reply(c.status, c.body));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    Result<std::string> r = api.Ask(*ctx, AskRequest{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().message(), c.want);
    EXPECT_EQ(apiStatus(r.err()), c.wantStatus);
  }
}

TEST_F(ClientTest, PollAnswerOutcomes) {
  struct Case {
    int status;
    std::string body;
    pollOutcome want;
    std::vector<std::string> selected;
    std::string text;
    std::string wantErr;  // "" for none, "*" for any decoder error
    int64_t wantStatus;
  } cases[] = {
      {200, R"({"selected":["yes"],"text":"ok"})", pollOutcome::pollAnswered, {"yes"}, "ok", "", -1},
      {200, R"({"text":"x"})", pollOutcome::pollAnswered, {}, "x", "", -1},
      {200, R"({"selected":null,"text":null})", pollOutcome::pollAnswered, {}, "", "", -1},
      {200, "null", pollOutcome::pollAnswered, {}, "", "", -1},
      {200, R"({"SELECTED":["a","b"],"Text":"t","more":{"x":1}})", pollOutcome::pollAnswered, {"a", "b"}, "t", "",
       -1},
      {200, "", pollOutcome::pollPending, {}, "", "unexpected end of JSON input", -1},
      {200, R"({"selected":"yes"})", pollOutcome::pollPending, {}, "", "*", -1},
      {204, "not json at all", pollOutcome::pollPending, {}, "", "", -1},
      {410, "<html>gone</html>", pollOutcome::pollExpired, {}, "", "", -1},
      {404, R"({"message":"no such question"})", pollOutcome::pollPending, {}, "",
       "server returned 404: no such question", 404},
      {201, R"({"selected":["yes"],"text":""})", pollOutcome::pollPending, {}, "", "server returned 201", 201},
      {503, "<html>busy</html>", pollOutcome::pollPending, {}, "", "server returned 503", 503},
  };
  for (const auto& c : cases) svc.enqueue(reply(c.status, c.body));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    PollResult r = api.PollAnswer(*ctx, "q1", 25);
    EXPECT_EQ(r.outcome, c.want);
    EXPECT_EQ(r.answer.Selected, c.selected);
    EXPECT_EQ(r.answer.Text, c.text);
    if (c.wantErr == "*") {
      EXPECT_TRUE(r.err);
    } else {
      EXPECT_EQ(r.err.message(), c.wantErr);
    }
    EXPECT_EQ(apiStatus(r.err), c.wantStatus);
  }
}

TEST_F(ClientTest, PollAnswerEscapesTheId) {
  svc.handle([](const RecordedRequest&) { return reply(204, ""); });
  struct Case {
    std::string id, path;
  } cases[] = {
      {"a/b c", "/questions/a%2Fb%20c/answer"},
      {"q-7-abc", "/questions/q-7-abc/answer"},
      {"x?y#z%", "/questions/x%3Fy%23z%25/answer"},
  };
  for (const auto& c : cases) ASSERT_FALSE(api.PollAnswer(*ctx, c.id, 25).err);
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  for (size_t i = 0; i < reqs.size(); i++) {
    EXPECT_EQ(reqs[i].path, cases[i].path);
    EXPECT_EQ(reqs[i].query, "wait=25");
  }
}

TEST_F(ClientTest, WithdrawOutcomes) {
  struct Case {
    int status;
    std::string body;
    std::string wantErr;
  } cases[] = {
      {204, "", ""},
      {410, R"({"message":"question expired"})", ""},
      {409, R"({"message":"question already answered"})", "server returned 409: question already answered"},
      {404, R"({"message":"no such question"})", "server returned 404: no such question"},
      {200, "{}", "server returned 200"},
  };
  for (const auto& c : cases) svc.enqueue(reply(c.status, c.body));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status));
    EXPECT_EQ(api.Withdraw(*ctx, "a/b").message(), c.wantErr);
  }
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), std::size(cases));
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(reqs[0].path, "/questions/a%2Fb");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(reqs[0].body, "");
}

// ---------------------------------------------------------------------------
// Sign-in and token creation.

TEST_F(ClientTest, RequestLoginCode) {
  svc.enqueue(reply(200, "<html>sent</html>"));
  svc.enqueue(reply(204, ""));
  svc.enqueue(reply(429, R"({"message":"slow down"})"));

  EXPECT_FALSE(api.requestLoginCode(*ctx, "me@example.com"));
  Error err = api.requestLoginCode(*ctx, "me@example.com");
  EXPECT_EQ(err.message(), "server returned 204");
  EXPECT_EQ(apiStatus(err), 204);
  err = api.requestLoginCode(*ctx, "me@example.com");
  EXPECT_EQ(err.message(), "server returned 429: slow down");

  RecordedRequest req = svc.requests().front();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/auth/otp/request");
  EXPECT_EQ(req.body, R"({"email":"me@example.com"})");
  EXPECT_FALSE(req.hasHeader("Authorization"));  // even though the record holds a token
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Accept"), "application/json");
}

TEST_F(ClientTest, VerifyLoginCode) {
  struct Case {
    int status;
    std::string body, wantSession, wantErr;
  } cases[] = {
      {200, R"({"sessionId":"s-1"})", "s-1", ""},
      {200, R"({"sessionid":"s-2"})", "s-2", ""},
      {200, R"({"sessionId":""})", "", "server returned no session"},
      {200, "{}", "", "server returned no session"},
      {200, "oops", "", "server returned no session"},
      {401, R"({"message":"wrong code"})", "", "server returned 401: wrong code"},
  };
  for (const auto& c : cases) svc.enqueue(reply(c.status, c.body));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Result<std::string> r = api.verifyLoginCode(*ctx, "me@example.com", "123456");
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.ok()) << r.err().message();
      EXPECT_EQ(r.value(), c.wantSession);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.err().message(), c.wantErr);
    }
  }
  RecordedRequest req = svc.requests().front();
  EXPECT_EQ(req.path, "/auth/otp/verify");
  EXPECT_EQ(req.body, R"({"code":"123456","email":"me@example.com"})");
  EXPECT_FALSE(req.hasHeader("Authorization"));
}

TEST_F(ClientTest, CreateTokenSendsItsOwnHeaders) {
  svc.enqueue(reply(200, R"({"token":"qp_abc"})"));
  svc.enqueue(reply(200, R"({"Token":"qp_def"})"));

  Result<std::string> r = api.createToken(*ctx, "sess-9", "quillpost on test-host");
  ASSERT_TRUE(r.ok()) << r.err().message();
  EXPECT_EQ(r.value(), "qp_abc");
  r = api.createToken(*ctx, "", "n");
  ASSERT_TRUE(r.ok()) << r.err().message();
  EXPECT_EQ(r.value(), "qp_def");

  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const RecordedRequest& req = reqs[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/tokens");
  EXPECT_EQ(req.query, "");
  EXPECT_EQ(req.body, R"({"name":"quillpost on test-host"})");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Token"), "sess-9");
  EXPECT_FALSE(req.hasHeader("Accept"));
  EXPECT_FALSE(req.hasHeader("User-Agent"));
  EXPECT_FALSE(req.hasHeader("Authorization"));
  // An empty session id still sends the header, empty.
  EXPECT_TRUE(reqs[1].hasHeader("Token"));
  EXPECT_EQ(reqs[1].header("Token"), "");
}

TEST_F(ClientTest, CreateTokenFailures) {
  // A token object padded to the given size: complete only when nothing is cut.
  auto padded = [](size_t size) {
    std::string head = R"({"token":"qp_big","pad":")";
    std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    Reply rep;
    std::string wantToken, wantErr;
    int64_t wantStatus;
  } cases[] = {
      {reply(200, padded(kMiB)), "qp_big", "", -1},
      {reply(200, padded(kMiB + 1)), "", "server returned no token", -1},
      {reply(200, R"({"token":""})"), "", "server returned no token", -1},
      {reply(200, "{}"), "", "server returned no token", -1},
      {reply(200, ""), "", "server returned no token", -1},
      {reply(401, R"({"message":"session expired"})"), "", "server returned 401: session expired", 401},
      {reply(204, ""), "", "server returned 204", 204},
  };
  for (const auto& c : cases) svc.enqueue(c.rep);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rep.status) + " " + std::to_string(c.rep.body.size()));
    Result<std::string> r = api.createToken(*ctx, "s", "n");
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.ok()) << r.err().message();
      EXPECT_EQ(r.value(), c.wantToken);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.err().message(), c.wantErr);
      EXPECT_EQ(apiStatus(r.err()), c.wantStatus);
    }
  }
}

TEST_F(ClientTest, CreateTokenIgnoresAFailedRead) {
  const std::string object = R"({"token":"qp_cut"})";
  Reply ok = reply(200, object + std::string(100, ' '));
  ok.dropAfter = object.size();
  Reply refused = reply(403, R"({"message":"no"})" + std::string(100, ' '));
  refused.dropAfter = 16;
  svc.enqueue(ok);
  svc.enqueue(refused);

  Result<std::string> r = api.createToken(*ctx, "s", "n");
  ASSERT_TRUE(r.ok()) << r.err().message();
  EXPECT_EQ(r.value(), "qp_cut");

  r = api.createToken(*ctx, "s", "n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().message(), "server returned 403: no");
}

TEST_F(ClientTest, CreateTokenWithoutResponse) {
  ScopedContext cancelled{Context::withCancel(Context::background())};
  cancelled->cancel();
  Result<std::string> r = api.createToken(*cancelled, "s", "n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().message(), "Post \"" + svc.url() + "/tokens\": context canceled");
}

}  // namespace
}  // namespace qp
