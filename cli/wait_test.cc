// The waiting loop and askAndPrint against a real service on 127.0.0.1,
// timed by the fake clock: pauses are read from the recorded sleeps, and
// the service moves the clock to stand for time spent inside a poll.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "cli/wait.h"
#include "testing/fake_env.h"
#include "testing/test_service.h"

namespace qp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeEnv;
using testing::RecordedRequest;
using testing::Reply;
using testing::reply;
using testing::TestService;

std::vector<Duration> secs(std::initializer_list<int> values) {
  std::vector<Duration> out;
  for (int v : values) out.push_back(seconds(v));
  return out;
}

// A service, a fake outside world and a client of the one for the other.
struct Rig {
  TestService svc;
  FakeEnv fake;
  API api;
  ContextPtr root = Context::background();

  Rig() : api{svc.url(), "t", fake.env().httpClient} {}

  std::optional<TimePoint> in(Duration d) const { return fake.env().now() + d; }

  Result<Answer> wait(std::optional<TimePoint> deadline, const std::string& id = "q1") {
    return waitForAnswer(root, api, id, deadline, fake.env());
  }

  // The query strings of the polls, in order.
  std::vector<std::string> queries() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : svc.requests()) out.push_back(r.query);
    return out;
  }
};

Reply answered(std::string body) { return reply(200, std::move(body)); }
Reply status(int code) { return reply(code, ""); }
// A 200 whose connection closes after n bytes of body.
Reply dropped(std::string body, size_t n) {
  Reply r = answered(std::move(body));
  r.dropAfter = n;
  return r;
}

TEST(WaitForAnswer, FailingServiceBacksOffUntilTheDeadline) {
  Rig rig;
  rig.svc.handle([](const RecordedRequest&) { return status(503); });
  Result<Answer> r = rig.wait(rig.in(seconds(60)));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err() == errAnswerTimeout) << r.err().message();
  // Polls at 0, 2, 6, 14, 30 and 46 seconds; the last pause is clipped to
  // the deadline.
  EXPECT_EQ(rig.fake.sleeps(), secs({2, 4, 8, 16, 16, 14}));
  EXPECT_EQ(rig.queries(),
            (std::vector<std::string>{"wait=25", "wait=25", "wait=25", "wait=25", "wait=25", "wait=14"}));
  for (const RecordedRequest& req : rig.svc.requests()) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, "/questions/q1/answer");
  }
  EXPECT_EQ(rig.fake.elapsed(), seconds(60));
}

TEST(WaitForAnswer, BackOffReturnsToTwoSecondsAfterASuccessfulPoll) {
  Rig rig;
  for (int i = 0; i < 5; i++) rig.svc.enqueue(status(503));
  rig.svc.enqueue(status(204));
  rig.svc.enqueue(status(503));
  rig.svc.enqueue(answered(R"({"selected":["yes"],"text":"ok"})"));
  Result<Answer> r = rig.wait(rig.in(seconds(600)));
  ASSERT_TRUE(r.ok()) << r.err().message();
  EXPECT_EQ(r.value().Selected, std::vector<std::string>{"yes"});
  EXPECT_EQ(r.value().Text, "ok");
  std::vector<Duration> want = secs({2, 4, 8, 16, 16});
  want.push_back(milliseconds(500));  // pacing after the pending poll
  want.push_back(seconds(2));
  EXPECT_EQ(rig.fake.sleeps(), want);
  // With more than 25 s left every poll asks for the longest wait.
  for (const std::string& q : rig.queries()) EXPECT_EQ(q, "wait=25");
}

TEST(WaitForAnswer, PendingPollsArePacedHalfASecondApart) {
  Rig rig;
  std::atomic<int> polls{0};
  FakeEnv& fake = rig.fake;
  rig.svc.handle([&](const RecordedRequest&) {
    switch (polls++) {
      case 0:
        fake.advance(milliseconds(100));
        return status(204);
      case 1:
        fake.advance(milliseconds(500));
        return status(204);
      case 2:
        fake.advance(milliseconds(700));
        return status(204);
      default:
        return answered(R"({"text":"done"})");
    }
  });
  Result<Answer> r = rig.wait(rig.in(seconds(600)));
  ASSERT_TRUE(r.ok()) << r.err().message();
  EXPECT_EQ(r.value().Text, "done");
  EXPECT_EQ(r.value().Selected, std::vector<std::string>{});
  EXPECT_EQ(rig.fake.sleeps(), std::vector<Duration>{milliseconds(400)});
}

TEST(WaitForAnswer, PassingFailuresAreRetried) {
  struct Case {
    const char* name;
    Reply reply;
  } cases[] = {
      {"408", status(408)},
      {"429", reply(429, R"({"message":"slow down"})")},
      {"500", reply(500, R"({"message":"boom"})")},
      {"502", reply(502, "<html>bad gateway</html>")},
      {"503", status(503)},
      {"504", status(504)},
      {"307 without Location", status(307)},
      {"undecodable 200 body", answered("{\"selected\":")},
      {"200 with wrong types", answered(R"({"selected":"yes"})")},
      {"connection dropped mid-body", dropped(R"({"selected":["yes"],"text":"x"})", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.svc.enqueue(c.reply);
    rig.svc.enqueue(answered(R"({"selected":["b"],"text":""})"));
    Result<Answer> r = rig.wait(rig.in(seconds(600)));
    ASSERT_TRUE(r.ok()) << r.err().message();
    EXPECT_EQ(r.value().Selected, std::vector<std::string>{"b"});
    EXPECT_EQ(rig.fake.sleeps(), secs({2}));
    EXPECT_EQ(rig.svc.requests().size(), 2u);
  }
}

TEST(WaitForAnswer, ClientErrorsEndTheWait) {
  struct Case {
    int status;
    std::string body, message;
  } cases[] = {
      {400, R"({"message":"bad wait"})", "server returned 400: bad wait"},
      {401, R"({"message":"invalid token"})", "server returned 401: invalid token"},
      {403, "", "server returned 403"},
      {404, R"({"message":"no such question"})", "server returned 404: no such question"},
      {422, "not json", "server returned 422"},
      {499, "", "server returned 499"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Rig rig;
    rig.svc.enqueue(reply(c.status, c.body));
    rig.svc.enqueue(answered(R"({"text":"never seen"})"));
    Result<Answer> r = rig.wait(rig.in(seconds(600)));
    ASSERT_FALSE(r.ok());
    const apiError* api = errorAs<apiError>(r.err());
    ASSERT_NE(api, nullptr) << r.err().message();
    EXPECT_EQ(api->Status, c.status);
    EXPECT_EQ(r.err().message(), c.message);
    EXPECT_TRUE(rig.fake.sleeps().empty());
    EXPECT_EQ(rig.svc.requests().size(), 1u);
  }
}

TEST(WaitForAnswer, ExpiredQuestionIsATimeout) {
  Rig rig;
  rig.svc.enqueue(reply(410, R"({"message":"gone"})"));
  Result<Answer> r = rig.wait(rig.in(seconds(600)));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err() == errAnswerTimeout) << r.err().message();
  EXPECT_TRUE(rig.fake.sleeps().empty());
}

TEST(WaitForAnswer, AnswerArrivingAfterTheDeadlineInsideAPollCounts) {
  Rig rig;
  FakeEnv& fake = rig.fake;
  rig.svc.handle([&](const RecordedRequest&) {
    fake.advance(seconds(9));  // the poll outlives the 5-second deadline
    return answered(R"({"selected":["late"],"text":"still here"})");
  });
  Result<Answer> r = rig.wait(rig.in(seconds(5)));
  ASSERT_TRUE(r.ok()) << r.err().message();
  EXPECT_EQ(r.value().Text, "still here");
  EXPECT_EQ(rig.queries(), std::vector<std::string>{"wait=5"});
}

TEST(WaitForAnswer, PollWaitRoundsTheRemainingTimeUp) {
  struct Case {
    Duration remaining;
    std::string query;
  } cases[] = {
      {milliseconds(300), "wait=1"},
      {seconds(3), "wait=3"},
      {seconds(3) + Duration(1), "wait=4"},
      {milliseconds(24200), "wait=25"},
      {seconds(90), "wait=25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Rig rig;
    FakeEnv& fake = rig.fake;
    Duration remaining = c.remaining;
    // The service stays pending and uses up the time left.
    rig.svc.handle([&fake, remaining](const RecordedRequest&) {
      fake.advance(remaining);
      return status(204);
    });
    Result<Answer> r = rig.wait(rig.in(c.remaining));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.err() == errAnswerTimeout) << r.err().message();
    EXPECT_EQ(rig.queries(), std::vector<std::string>{c.query});
  }
}

TEST(WaitForAnswer, LastFractionOfASecondGetsOnePoll) {
  Rig rig;
  rig.svc.handle([](const RecordedRequest&) { return status(204); });
  Result<Answer> r = rig.wait(rig.in(milliseconds(300)));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err() == errAnswerTimeout) << r.err().message();
  EXPECT_EQ(rig.queries(), std::vector<std::string>{"wait=1"});
  EXPECT_EQ(rig.fake.sleeps(), std::vector<Duration>{milliseconds(500)});
}

TEST(WaitForAnswer, DeadlinePassedOrCancelledBeforeTheFirstPoll) {
  {
    Rig rig;
    rig.root->cancel();
    Result<Answer> r = rig.wait(std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().message(), "interrupted");
    EXPECT_TRUE(rig.svc.requests().empty());
  }
  {
    // Both hold: the deadline is tested first.
    Rig rig;
    rig.root->cancel();
    Result<Answer> r = rig.wait(rig.in(Duration::zero()));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.err() == errAnswerTimeout) << r.err().message();
    EXPECT_TRUE(rig.svc.requests().empty());
  }
}

TEST(WaitForAnswer, SignalDuringAHeldPollInterrupts) {
  Rig rig;
  ContextPtr root = rig.root;
  rig.svc.handle([root](const RecordedRequest&) {
    root->cancel();
    Reply r = status(204);
    r.delay = seconds(20);  // held: the client gives up at once
    return r;
  });
  Result<Answer> r = rig.wait(rig.in(seconds(600)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().message(), "interrupted");
  EXPECT_EQ(rig.svc.requests().size(), 1u);
  EXPECT_TRUE(rig.fake.sleeps().empty());
}

TEST(WaitForAnswer, SignalDuringABackOffPause) {
  struct Case {
    Duration timeout;
    std::string message;
    std::vector<Duration> sleeps;
  } cases[] = {
      {seconds(600), "interrupted", secs({2})},
      // The pause is clipped to the deadline, which has passed when the
      // loop resumes.
      {seconds(1), "timed out waiting for an answer", secs({1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Rig rig;
    rig.svc.handle([](const RecordedRequest&) { return status(503); });
    // The signal arrives at the end of the first pause.
    Env env = rig.fake.env();
    FakeEnv& fake = rig.fake;
    ContextPtr root = rig.root;
    std::vector<Duration> pauses;
    env.sleep = [&fake, root, &pauses](Context&, Duration d) {
      pauses.push_back(d);
      fake.advance(d);
      root->cancel();
    };
    Result<Answer> r = waitForAnswer(rig.root, rig.api, "q1", rig.in(c.timeout), env);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().message(), c.message);
    EXPECT_EQ(pauses, c.sleeps);
    EXPECT_EQ(rig.svc.requests().size(), 1u);
  }
}

TEST(WaitForAnswer, QuestionIdIsOnePathSegment) {
  Rig rig;
  rig.svc.enqueue(answered("null"));
  Result<Answer> r = rig.wait(rig.in(seconds(600)), "a/b c");
  ASSERT_TRUE(r.ok()) << r.err().message();
  EXPECT_EQ(r.value().Selected, std::vector<std::string>{});
  ASSERT_EQ(rig.svc.requests().size(), 1u);
  EXPECT_EQ(rig.svc.requests()[0].path, "/questions/a%2Fb%20c/answer");
}

// askAndPrint: one question through the service, answered per poll reply.
struct AskRig : Rig {
  // Answers POST /questions with postReply and every poll with pollReply.
  void serve(Reply postReply, Reply pollReply, Duration postTakes = Duration::zero()) {
    FakeEnv& f = fake;
    svc.handle([=, &f](const RecordedRequest& r) {
      if (r.method == "POST") {
        f.advance(postTakes);
        return postReply;
      }
      return pollReply;
    });
  }
  Error ask(int64_t timeout) {
    AskRequest req;
    req.Prompt = "Deploy now?";
    req.Options = {"yes", "no"};
    req.TimeoutSeconds = timeout;
    req.Tool = "Claude Code";
    req.Topic = "shop";
    return askAndPrint(root, fake.env(), api, req);
  }
};

TEST(AskAndPrint, PrintsTheAnswerAsOneJsonLine) {
  struct Case {
    std::string pollBody, line;
  } cases[] = {
      {R"({"selected":["yes"],"text":""})", "{\"selected\":[\"yes\"],\"text\":\"\"}\n"},
      {R"({"text":"a<b > c & d"})", "{\"selected\":[],\"text\":\"a\\u003cb \\u003e c \\u0026 d\"}\n"},
      {R"({"selected":null,"text":"line\nnext"})", "{\"selected\":[],\"text\":\"line\\nnext\"}\n"},
      {R"({"SELECTED":["yes","no"],"Text":"both","extra":1})", "{\"selected\":[\"yes\",\"no\"],\"text\":\"both\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pollBody);
    AskRig rig;
    rig.serve(answered(R"({"id":"q7"})"), answered(c.pollBody));
    Error err = rig.ask(0);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(rig.fake.out(), c.line);
    EXPECT_EQ(rig.fake.err(), "");
    std::vector<RecordedRequest> reqs = rig.svc.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/questions");
    EXPECT_EQ(reqs[0].body,
              R"({"prompt":"Deploy now?","options":["yes","no"],"allowMultiple":false,"timeoutSeconds":0,)"
              R"("tool":"Claude Code","topic":"shop"})");
    EXPECT_EQ(reqs[1].path, "/questions/q7/answer");
    EXPECT_EQ(reqs[1].query, "wait=25");
  }
}

TEST(AskAndPrint, PostingCountsAgainstTheTimeout) {
  AskRig rig;
  rig.serve(answered(R"({"id":"q7"})"), answered(R"({"text":"too late"})"), seconds(6));
  Error err = rig.ask(5);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err == errAnswerTimeout) << err.message();
  EXPECT_EQ(rig.svc.requests().size(), 1u);
  EXPECT_EQ(rig.fake.out(), "");
}

TEST(AskAndPrint, DeadlineIsTheTimeoutAfterTheStart) {
  AskRig rig;
  rig.serve(answered(R"({"id":"q7"})"), status(503), seconds(1));
  Error err = rig.ask(30);
  EXPECT_TRUE(err == errAnswerTimeout) << err.message();
  // 1 s posting, then polls at 1, 3, 7 and 15 s; the last pause ends at 30 s.
  EXPECT_EQ(rig.fake.sleeps(), secs({2, 4, 8, 15}));
  std::vector<std::string> q = rig.queries();
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[1], "wait=25");
  EXPECT_EQ(q[4], "wait=15");
  EXPECT_EQ(rig.fake.elapsed(), seconds(30));
}

TEST(AskAndPrint, PostFailureEndsWithoutPolling) {
  struct Case {
    Reply reply;
    std::string message;
  } cases[] = {
      {reply(401, R"({"message":"invalid token"})"), "server returned 401: invalid token"},
      {reply(503, ""), "server returned 503"},
      {answered("{}"), "server returned no question id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    AskRig rig;
    rig.serve(c.reply, answered(R"({"text":"x"})"));
    Error err = rig.ask(60);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(rig.svc.requests().size(), 1u);
    EXPECT_EQ(rig.fake.out(), "");
  }
}

TEST(AskAndPrint, PermanentPollErrorIsReturned) {
  AskRig rig;
  rig.serve(answered(R"({"id":"q7"})"), reply(403, R"({"message":"not yours"})"));
  Error err = rig.ask(0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "server returned 403: not yours");
  EXPECT_EQ(rig.fake.out(), "");
}

TEST(PrintJSON, OneLineInOneWrite) {
  FakeEnv fake;
  ASSERT_FALSE(printJSON(fake.env(), encodeAnswer(Answer{{}, "a&b"})));
  ASSERT_FALSE(printJSON(fake.env(), encodeJsonMap({{"id", std::string("n1")}, {"delivered", int64_t{1}}})));
  EXPECT_EQ(fake.out(), "{\"selected\":[],\"text\":\"a\\u0026b\"}\n{\"delivered\":1,\"id\":\"n1\"}\n");
}

}  // namespace
}  // namespace qp
