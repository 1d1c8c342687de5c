// notify and ask as the agent sees them: the real binary in a child
// process against a real service on 127.0.0.1, judged by its exact
// output, exit status and the requests that reached the service.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/version.h"
#include "testing/files.h"
#include "testing/run_binary.h"
#include "testing/test_service.h"

namespace qp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::RecordedRequest;
using testing::Reply;
using testing::heldFor;
using testing::reply;
using testing::RunOptions;
using testing::RunResult;
using testing::Subprocess;
using testing::TestService;

using Vars = std::map<std::string, std::string>;

using TempHome = testing::TempDir;

// A service and the environment that points the binary at it.
struct Rig {
  TestService svc;
  TempHome home;

  Vars vars(const Vars& extra = {}) const {
    Vars v{{"QUILLPOST_API_URL", svc.url()}, {"QUILLPOST_TOKEN", "t"}, {"HOME", home.path()}};
    for (const auto& [k, val] : extra) v[k] = val;
    return v;
  }
  RunResult run(std::vector<std::string> args, const Vars& extra = {}) const {
    RunOptions opts;
    opts.args = std::move(args);
    opts.env = vars(extra);
    return testing::runBinary(QUILLPOST_BINARY, opts);
  }
  std::unique_ptr<Subprocess> start(std::vector<std::string> args) const {
    RunOptions opts;
    opts.args = std::move(args);
    opts.env = vars();
    return std::make_unique<Subprocess>(QUILLPOST_BINARY, opts);
  }
};

// The program's own headers, as every call with a body sends them.
void expectJsonPost(const RecordedRequest& r, const std::string& path, const std::string& body) {
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, path);
  EXPECT_EQ(r.query, "");
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.header("User-Agent"), std::string("quillpost-cli/") + version);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Authorization"), "Bearer t");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(body.size()));
}

TEST(Notify, OneWayPrintsTheDeliveryLine) {
  // The command word, and the shorthand without it.
  std::vector<std::vector<std::string>> forms = {
      {"notify", "Build", "--tool", " Claude Code ", "<done> & green", "--topic", "shop"},
      {"Build", "--tool", " Claude Code ", "<done> & green", "--topic", "shop"},
  };
  for (const auto& args : forms) {
    SCOPED_TRACE(args[0]);
    Rig rig;
    rig.svc.enqueue(reply(200, R"({"id":"n1","delivered":1,"extra":true})"));
    RunResult r = rig.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"delivered\":1,\"id\":\"n1\"}\n");
    EXPECT_EQ(r.err, "");
    std::vector<RecordedRequest> reqs = rig.svc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    expectJsonPost(reqs[0], "/notifications",
                   R"({"body":"Build \u003cdone\u003e \u0026 green","tool":"Claude Code","topic":"shop"})");
  }
}

TEST(Notify, SenderFromTheEnvironment) {
  Rig rig;
  rig.svc.enqueue(reply(200, R"({"id":"n2","delivered":0})"));
  RunResult r = rig.run({"notify", "hi", "--tool", "   "},
                        {{"QUILLPOST_TOOL", " Junie "}, {"QUILLPOST_TOPIC", "web"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"delivered\":0,\"id\":\"n2\"}\n");
  ASSERT_EQ(rig.svc.requests().size(), 1u);
  EXPECT_EQ(rig.svc.requests()[0].body, R"({"body":"hi","tool":"Junie","topic":"web"})");
}

TEST(Notify, ServiceErrorsAreReported) {
  struct Case {
    Reply answer;
    std::string err;
  } cases[] = {
      {reply(401, R"({"message":"invalid token"})"), "quillpost: server returned 401: invalid token\n"},
      {reply(200, ""), "quillpost: unexpected end of JSON input\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Rig rig;
    rig.svc.handle([&](const RecordedRequest&) { return c.answer; });
    RunResult r = rig.run({"notify", "hi", "--tool", "x", "--topic", "y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(rig.svc.requests().size(), 1u);  // never retried
  }
}

TEST(Notify, ReplyWaitsForAFreeTextAnswer) {
  Rig rig;
  rig.svc.enqueue(reply(200, R"({"id":"q1"})"));
  rig.svc.enqueue(reply(204, ""));
  rig.svc.enqueue(reply(200, R"({"text":"use main"})"));
  RunResult r = rig.run({"notify", "--reply", "Which", "--tool", "T", "branch?", "--topic", "P", "--timeout", "60"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"selected\":[],\"text\":\"use main\"}\n");
  EXPECT_EQ(r.err, "");
  std::vector<RecordedRequest> reqs = rig.svc.requests();
  ASSERT_EQ(reqs.size(), 3u);
  expectJsonPost(reqs[0], "/questions",
                 R"({"prompt":"Which branch?","allowMultiple":false,"timeoutSeconds":60,"tool":"T","topic":"P"})");
  for (size_t i = 1; i < reqs.size(); i++) {
    EXPECT_EQ(reqs[i].method, "GET");
    EXPECT_EQ(reqs[i].path, "/questions/q1/answer");
    EXPECT_EQ(reqs[i].query.substr(0, 5), "wait=");
    EXPECT_EQ(reqs[i].body, "");
    EXPECT_FALSE(reqs[i].hasHeader("Content-Type"));
    EXPECT_EQ(reqs[i].header("Authorization"), "Bearer t");
  }
}

TEST(Ask, SendsTheQuestionAndPrintsTheAnswer) {
  Rig rig;
  rig.svc.enqueue(reply(200, R"({"id":"q7"})"));
  rig.svc.enqueue(reply(200, R"({"selected":["yes","x, y"],"text":"a<b"})"));
  RunResult r = rig.run({"ask", "--option", "x, y", "Deploy", "--options", "yes, no,,", "--multiple", "now?",
                         "--tool", "Claude Code", "--topic", "shop", "--option", "  ", "--option", "z"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"selected\":[\"yes\",\"x, y\"],\"text\":\"a\\u003cb\"}\n");
  EXPECT_EQ(r.err, "");
  std::vector<RecordedRequest> reqs = rig.svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  expectJsonPost(reqs[0], "/questions",
                 R"({"prompt":"Deploy now?","options":["yes","no","x, y","z"],"allowMultiple":true,)"
                 R"("timeoutSeconds":0,"tool":"Claude Code","topic":"shop"})");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].path, "/questions/q7/answer");
  EXPECT_EQ(reqs[1].query, "wait=25");
}

TEST(Ask, FreeTextQuestionSendsNoOptions) {
  Rig rig;
  rig.svc.enqueue(reply(200, R"({"id":"q8"})"));
  rig.svc.enqueue(reply(200, R"({"selected":[],"text":""})"));
  RunResult r = rig.run({"ask", "Anything", "else?", "--tool", "T", "--topic", "P", "--timeout", "30"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"selected\":[],\"text\":\"\"}\n");
  ASSERT_EQ(rig.svc.requests().size(), 2u);
  EXPECT_EQ(rig.svc.requests()[0].body,
            R"({"prompt":"Anything else?","allowMultiple":false,"timeoutSeconds":30,"tool":"T","topic":"P"})");
  EXPECT_EQ(rig.svc.requests()[1].query, "wait=25");
}

TEST(Ask, NoAnswerWithinTheTimeoutExitsThree) {
  Rig rig;
  rig.svc.handle([](const RecordedRequest& req) {
    if (req.method == "POST") return reply(200, R"({"id":"q9"})");
    return heldFor(reply(204, ""), milliseconds(700));
  });
  RunResult r = rig.run({"ask", "Ship?", "--tool", "T", "--topic", "P", "--timeout", "5"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quillpost: timed out waiting for an answer\n");
  std::vector<RecordedRequest> reqs = rig.svc.requests();
  ASSERT_GE(reqs.size(), 2u);
  // The first poll asks for the whole time left, rounded up.
  EXPECT_EQ(reqs[1].query, "wait=5");
}

TEST(Ask, SignalDuringAHeldPollInterrupts) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Rig rig;
    rig.svc.handle([](const RecordedRequest& req) {
      if (req.method == "POST") return reply(200, R"({"id":"q1"})");
      return heldFor(reply(204, ""), seconds(30));
    });
    std::unique_ptr<Subprocess> child = rig.start({"ask", "Ship?", "--tool", "T", "--topic", "P"});
    ASSERT_TRUE(rig.svc.waitForRequests(2));
    child->signal(sig);
    RunResult r = child->wait(seconds(20));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quillpost: interrupted\n");
    EXPECT_EQ(rig.svc.requests().size(), 2u);
  }
}

TEST(Ask, SignalDuringThePostGivesThePostError) {
  Rig rig;
  rig.svc.handle([](const RecordedRequest&) {
    return heldFor(reply(200, R"({"id":"q1"})"), seconds(30));
  });
  std::unique_ptr<Subprocess> child = rig.start({"notify", "--reply", "Ship?", "--tool", "T", "--topic", "P"});
  ASSERT_TRUE(rig.svc.waitForRequests(1));
  child->signal(SIGINT);
  RunResult r = child->wait(seconds(20));
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quillpost: Post \"" + rig.svc.url() + "/questions\": context canceled\n");
  EXPECT_EQ(rig.svc.requests().size(), 1u);
}

struct UsageCase {
  std::vector<std::string> args;
  std::string message;
  Vars vars = {};
};

// Each case fails with status 2 and its message before anything is sent.
void expectUsageErrors(const std::vector<UsageCase>& cases) {
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Rig rig;
    RunResult r = rig.run(c.args, c.vars);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quillpost: " + c.message + "\n");
    EXPECT_TRUE(rig.svc.requests().empty());
  }
}

const std::string kNoSummary =
    R"(notify needs a summary: quillpost notify "<summary>" --tool "<tool>" --topic "<topic>")";
const std::string kNoQuestion =
    R"(ask needs a question: quillpost ask "<question>" --tool "<tool>" --topic "<topic>" [--options a,b,c])";
const std::string kNoTool =
    R"(--tool is required: say which tool is notifying, e.g. --tool "Claude Code" (or set QUILLPOST_TOOL))";
const std::string kNoTopic =
    R"(--topic is required: say what this is about, e.g. --topic "my-project" (or set QUILLPOST_TOPIC))";
const std::string kBadTimeout = "--timeout must be between 5 and 86400 seconds (omit it to wait without limit)";

TEST(Notify, UsageErrorsInOrder) {
  expectUsageErrors({
      {{"notify"}, kNoSummary},
      {{"notify", "--bogus", "hi"}, "flag provided but not defined: -bogus"},
      {{"notify", "hi", "--help"}, "flag: help requested"},
      {{"notify", "hi", "--timeout", "soon"}, R"(invalid value "soon" for flag -timeout: parse error)"},
      {{"notify", "hi", "--tool"}, "flag needs an argument: -tool"},
      {{"notify", "--tool", "x", "--topic", "y"}, kNoSummary},
      {{"notify", " ", "\t", "--timeout", "3"}, kNoSummary},
      {{"notify", "hi"}, kNoTool},
      {{"notify", "hi", "--tool", "   ", "--topic", "p"}, kNoTool},
      {{"notify", "hi", "--topic", "p"}, kNoTool, {{"QUILLPOST_TOOL", " "}}},
      {{"notify", "hi", "--tool", "x"}, kNoTopic},
      {{"notify", "hi", "--tool", "   "}, kNoTopic, {{"QUILLPOST_TOOL", "Junie"}}},
      {{"notify", "hi", "--tool", "x", "--topic", "p", "--timeout", "3"}, kBadTimeout},
      {{"notify", "hi", "--tool", "x", "--topic", "p", "--timeout", "4", "--reply"}, kBadTimeout},
      {{"notify", "hi", "--tool", "x", "--topic", "p", "--timeout", "86401", "--reply"}, kBadTimeout},
      {{"notify", "hi", "--tool", "x", "--topic", "p", "--timeout", "-1"}, kBadTimeout},
      {{"notify", "hi", "--tool", "x", "--topic", "p", "--timeout", "60"},
       "--timeout only applies together with --reply"},
      // The shorthand form takes the same path.
      {{"hi", "--bogus"}, "flag provided but not defined: -bogus"},
      {{"", "--tool", "x"}, kNoSummary},
      {{"hi", "--tool", "x"}, kNoTopic},
      {{"hi", "--tool", "x", "--topic", "p", "--timeout", "5"}, "--timeout only applies together with --reply"},
  });
}

TEST(Ask, UsageErrorsInOrder) {
  expectUsageErrors({
      {{"ask"}, kNoQuestion},
      {{"ask", "q", "--multiple=maybe"}, R"(invalid boolean value "maybe" for -multiple: parse error)"},
      {{"ask", "q", "--options"}, "flag needs an argument: -options"},
      {{"ask", "-h"}, "flag: help requested"},
      {{"ask", "--tool", "x", "--topic", "p", "--options", "a,b"}, kNoQuestion},
      {{"ask", "--timeout", "1", "--multiple"}, kNoQuestion},
      {{"ask", "q"}, kNoTool},
      {{"ask", "q", "--timeout", "1"}, kNoTool},
      {{"ask", "q", "--tool", "x"}, kNoTopic},
      {{"ask", "q", "--tool", "x", "--topic", " "}, kNoTopic},
      {{"ask", "q", "--tool", "x", "--topic", "p", "--timeout", "4", "--multiple"}, kBadTimeout},
      {{"ask", "q", "--tool", "x", "--topic", "p", "--timeout", "86401"}, kBadTimeout},
      {{"ask", "q", "--tool", "x", "--topic", "p", "--multiple"}, "--multiple needs --options"},
      {{"ask", "q", "--tool", "x", "--topic", "p", "--multiple", "--options", " , ,"}, "--multiple needs --options"},
      {{"ask", "q", "--tool", "x", "--topic", "p", "--multiple", "--option", "  "}, "--multiple needs --options"},
      {{"ask", "q", "--options", "a", "--multiple"}, kNoTool, {{"QUILLPOST_TOPIC", "p"}}},
  });
}

TEST(NotifyAndAsk, MissingTokenComesAfterTheUsageChecks) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"notify", "hi", "--tool", "x", "--topic", "p"},
        std::vector<std::string>{"ask", "q", "--tool", "x", "--topic", "p", "--multiple", "--options", "a"}}) {
    SCOPED_TRACE(args[0]);
    Rig rig;
    RunResult r = rig.run(args, {{"QUILLPOST_TOKEN", ""}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "quillpost: not configured: run `quillpost login` (or `quillpost configure --token <token>`)\n");
    EXPECT_TRUE(rig.svc.requests().empty());
  }
}

}  // namespace
}  // namespace qp
