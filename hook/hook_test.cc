#include "hook/hook.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/fake_env.h"
#include "testing/files.h"
#include "testing/test_service.h"

namespace qp::hook {
namespace {

using qp::testing::FakeEnv;
using qp::testing::RecordedRequest;
using qp::testing::Reply;
using qp::testing::TempDir;
using qp::testing::TestService;

TEST(CutToFit, KeepsWholeCharactersAndTheLimit) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcdef", 5, "ab\xE2\x80\xA6"},
      {"a\xC3\xA9" "ddd", 5, "a\xE2\x80\xA6"},  // é is two bytes: never cut in half
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 7, "\xF0\x9F\x98\x80\xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    std::string got = cutToFit(c.in, c.limit);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_LE(got.size(), c.limit);
  }
}

TEST(PermissionQuestion, NamesTheToolAndItsInputWithinTheLimit) {
  Result<JsonValue> input = parseJson(R"({"command":"rm -rf build","timeout":30,"flags":["a"]})");
  ASSERT_TRUE(input.ok());
  EXPECT_EQ(permissionQuestion("Bash", input.value()),
            "Allow Bash?\ncommand: rm -rf build\ntimeout: 30\nflags: [\"a\"]");
  JsonValue big = JsonValue::object().set("content", JsonValue::string(std::string(10000, 'x')));
  std::string q = permissionQuestion("Write", big);
  EXPECT_EQ(q.size(), kPromptLimit);
  EXPECT_EQ(q.substr(0, 21), "Allow Write?\ncontent:");
}

// A hook run against a scripted service, with a clock that only the
// program's own pauses move.
class HookTest : public ::testing::Test {
 protected:
  HookTest() {
    fake.setVar("QUILLPOST_CONFIG", dir / "config");
    fake.setVar("QUILLPOST_API_URL", svc.url());
    fake.setVar("QUILLPOST_TOKEN", "tok-1");
  }
  int runWith(FakeEnv& f, const std::string& input, std::vector<std::string> args = {}) {
    f.setVar("QUILLPOST_CONFIG", dir / "config");
    f.setVar("QUILLPOST_API_URL", svc.url());
    f.setVar("QUILLPOST_TOKEN", token);
    (void)input;
    return run(Context::background(), args, f.env());
  }
  static std::string permissionInput(const std::string& event) {
    return R"({"session_id":"s1","cwd":"/home/me/shop","hook_event_name":")" + event +
           R"(","tool_name":"Bash","tool_input":{"command":"make deploy"}})";
  }

  TempDir dir;
  TestService svc;
  FakeEnv fake;
  std::string token = "tok-1";
};

Reply json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST_F(HookTest, PermissionAnswersGiveTheDocumentedDecisions) {
  struct Case {
    std::string event, answer, want;
  } cases[] = {
      {"PermissionRequest", R"({"selected":["Allow"],"text":""})",
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})"},
      {"PermissionRequest", R"({"selected":["Deny"],"text":"not now"})",
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"Denied on the phone: not now"}}})"},
      {"PermissionRequest", R"({"selected":[],"text":"use make test"})",
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"Denied on the phone: use make test"}}})"},
      {"PreToolUse", R"({"selected":["Allow"],"text":""})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"Allowed on the phone"}})"},
      {"PreToolUse", R"({"selected":["Deny"],"text":""})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Denied on the phone"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event + " " + c.answer);
    FakeEnv f(permissionInput(c.event));
    svc.enqueue(json(200, R"({"id":"q1"})"));
    svc.enqueue(json(204, ""));
    svc.enqueue(json(200, c.answer));
    EXPECT_EQ(runWith(f, ""), 0);
    EXPECT_EQ(f.out(), c.want + "\n");
  }
  auto reqs = svc.requests();
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            R"({"prompt":"Allow Bash?\ncommand: make deploy","options":["Allow","Deny"],"allowMultiple":false,)"
            R"("timeoutSeconds":50,"tool":"Claude Code","topic":"shop"})");
  for (const auto& r : reqs) EXPECT_NE(r.method, "DELETE");
}

TEST_F(HookTest, NoAnswerInTimeWithdrawsAndFallsBack) {
  svc.handle([](const RecordedRequest& r) {
    if (r.method == "POST") return json(200, R"({"id":"q9"})");
    if (r.method == "DELETE") return json(204, "");
    return json(204, "");
  });
  struct Case {
    std::string event, want;
  } cases[] = {
      {"PermissionRequest",
       R"({"systemMessage":"quillpost: no answer on the phone in time; asking here instead"})"},
      {"PreToolUse",
       R"({"systemMessage":"quillpost: no answer on the phone in time; asking here instead","hookSpecificOutput":)"
       R"({"hookEventName":"PreToolUse","permissionDecision":"ask","permissionDecisionReason":)"
       R"("quillpost: no answer on the phone in time; asking here instead"}})"},
  };
  for (const Case& c : cases) {
    FakeEnv f(permissionInput(c.event));
    EXPECT_EQ(runWith(f, "", {"--timeout", "5"}), 0);
    EXPECT_EQ(f.out(), c.want + "\n");
  }
  int deletes = 0;
  for (const auto& r : svc.requests()) {
    if (r.method == "DELETE") {
      deletes++;
      EXPECT_EQ(r.path, "/questions/q9");
    }
  }
  EXPECT_EQ(deletes, 2);
}

TEST_F(HookTest, ErrorsNeverAllow) {
  struct Case {
    std::string name;
    int postStatus;  // 0: the service is down
    std::string tokenValue;
    std::string wantNote;
  } cases[] = {
      {"revoked", 401, "tok-1", "quillpost: server returned 401: invalid or missing API token; asking here instead"},
      {"not configured", 200, "", "quillpost: not configured: run `quillpost login` (or `quillpost configure --token <token>`); asking here instead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    token = c.tokenValue;
    svc.enqueue(json(c.postStatus, R"({"message":"invalid or missing API token"})"));
    FakeEnv f(permissionInput("PermissionRequest"));
    EXPECT_EQ(runWith(f, ""), 0);
    EXPECT_EQ(f.out(), JsonValue::object().set("systemMessage", JsonValue::string(c.wantNote)).dump() + "\n");
  }
  // A service that is down.
  token = "tok-1";
  FakeEnv f(permissionInput("PreToolUse"));
  f.setVar("QUILLPOST_API_URL", "http://127.0.0.1:1");
  f.setVar("QUILLPOST_TOKEN", "tok-1");
  f.setVar("QUILLPOST_CONFIG", dir / "config");
  EXPECT_EQ(run(Context::background(), {}, f.env()), 0);
  EXPECT_NE(f.out().find(R"("permissionDecision":"ask")"), std::string::npos) << f.out();
  EXPECT_EQ(f.out().find("allow"), std::string::npos);
}

TEST_F(HookTest, NotificationAndStopSendANotification) {
  struct Case {
    std::string input, wantBody;
  } cases[] = {
      {R"({"hook_event_name":"Notification","cwd":"/w/shop","message":"Claude needs your permission to use Bash"})",
       R"({"body":"Claude needs your permission to use Bash","tool":"Claude Code","topic":"shop"})"},
      {R"({"hook_event_name":"Stop","cwd":"/w/shop","stop_hook_active":false})",
       R"({"body":"Finished, waiting for you","tool":"Claude Code","topic":"shop"})"},
      {R"({"hook_event_name":"Stop","cwd":"/w/shop","last_assistant_message":"All tests pass."})",
       R"({"body":"Finished: All tests pass.","tool":"Claude Code","topic":"shop"})"},
  };
  for (const Case& c : cases) {
    svc.enqueue(json(200, R"({"id":"n1","delivered":1})"));
    FakeEnv f(c.input);
    EXPECT_EQ(runWith(f, ""), 0);
    EXPECT_EQ(f.out(), "");
    EXPECT_EQ(svc.requests().back().body, c.wantBody);
  }
  FakeEnv f(R"({"hook_event_name":"Notification","cwd":"/w/shop","message":"m"})");
  svc.enqueue(json(401, R"({"message":"invalid or missing API token"})"));
  EXPECT_EQ(runWith(f, "", {"--topic", "T"}), 1);
  EXPECT_EQ(f.err(), "quillpost-hook: server returned 401: invalid or missing API token\n");
  EXPECT_EQ(svc.requests().back().body, R"({"body":"m","tool":"Claude Code","topic":"T"})");
}

TEST_F(HookTest, BadUsageAndInput) {
  struct Case {
    std::string input;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"{}", {"--timeout", "70000000"}, 2, "quillpost-hook: --timeout must be between 5 and 86400 seconds\n"},
      {"not json", {}, 1, "quillpost-hook: the hook input is not a JSON object: invalid character \"n\" looking for beginning of value\n"},
      {R"({"hook_event_name":"SessionStart"})", {}, 1,
       "quillpost-hook: hook event \"SessionStart\" is not handled (Notification, Stop, PermissionRequest, PreToolUse)\n"},
  };
  for (const Case& c : cases) {
    FakeEnv f(c.input);
    EXPECT_EQ(runWith(f, "", c.args), c.status);
    EXPECT_EQ(f.err(), c.err);
    EXPECT_EQ(f.out(), "");
  }
  EXPECT_TRUE(svc.requests().empty());
}

}  // namespace
}  // namespace qp::hook
