/*
 * Runs the hook end to end: a JSON event goes in through a FakeEnv, a scripted TestService plays
 * the phone's side, and the tests compare the exit status, the printed text and the recorded
 * requests. Tests go through the fixture's runWith, which points the hook at the temporary
 * directory, the service address and the token held in the fixture's fields. Replies must be
 * queued or a handler set before the run, since the hook makes its calls inside it. GoogleTest
 * builds a new fixture for each test, so a changed token, address or request log lasts for one
 * test but carries over between the cases of a loop.
 */
#include "hook/hook.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_value.h"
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

Reply json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A hook run against a scripted service, with a clock that only the
// program's own pauses move.
class HookTest : public ::testing::Test {
 protected:
  // Takes the caller's FakeEnv by reference so that the test can read f.out() and f.err() after
  // the run. The fixture's fields are read at call time: a test changes token or url first, then
  // calls this.
  int runWith(FakeEnv& f, std::vector<std::string> args = {}) {
    f.setVar("QUILLPOST_CONFIG", dir / "config");
    f.setVar("QUILLPOST_API_URL", url.empty() ? svc.url() : url);
    f.setVar("QUILLPOST_TOKEN", token);
    return run(Context::background(), args, f.env());
  }
  // The extra text is pasted in just before the closing brace, so it must bring its own leading
  // comma, as in `,"tool_use_id":"toolu_1"`. The last part of the cwd, shop, is what the tests
  // expect back as the topic.
  static std::string toolInput(const std::string& event, const std::string& extra = "") {
    return R"({"session_id":"s1","cwd":"/home/me/shop","hook_event_name":")" + event +
           R"(","tool_name":"Bash","tool_input":{"command":"make deploy"})" + extra + "}";
  }
  // Leaves out the polls and withdrawals, so that with one question per case the index here
  // matches the index of the case.
  std::vector<RecordedRequest> posts() const {
    std::vector<RecordedRequest> out;
    for (const auto& r : svc.requests()) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }

  TempDir dir;
  TestService svc;
  // Sent to the hook as its configured token; an empty one makes it report that it is not
  // configured.
  std::string token = "tok-1";
  // Empty means the address of svc; a test sets it to send the hook elsewhere.
  std::string url;
};

// Serves both as the suggestion in the input and as the expected entry in updatedPermissions.
// Outputs are compared as text, so the hook has to hand the rule back with the same members in the
// same order.
const std::string kSuggestion =
    R"({"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"make deploy"}],"behavior":"allow","destination":"localSettings"})";

TEST_F(HookTest, PermissionAnswersGiveTheDocumentedDecisions) {
  struct Case {
    std::string event, answer, want;
  } cases[] = {
      {"PermissionRequest", R"({"selected":["Allow"],"text":""})",
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})"},
      {"PermissionRequest", R"({"selected":["Allow"],"text":"ok, once"})",
       R"({"systemMessage":"quillpost: allowed on the phone with the reply: ok, once",)"
       R"("hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})"},
      {"PermissionRequest", R"({"selected":["Always allow `make deploy` in this project"],"text":""})",
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow","updatedPermissions":[)" +
           kSuggestion + "]}}}"},
      {"PermissionRequest", R"({"selected":["Deny"],"text":"not now"})",
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"Denied on the phone: not now"}}})"},
      {"PermissionRequest", R"({"selected":[],"text":"use make test"})",
       R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"Denied on the phone: use make test"}}})"},
      {"PermissionRequest", R"({"selected":["Answer on the terminal"],"text":""})", ""},
      {"PreToolUse", R"({"selected":["Allow"],"text":""})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"Allowed on the phone"}})"},
      {"PreToolUse", R"({"selected":["Allow"],"text":"staging first"})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"Allowed on the phone",)"
       R"("additionalContext":"The user allowed this on the phone and wrote: staging first"}})"},
      {"PreToolUse", R"({"selected":["Deny"],"text":""})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Denied on the phone"}})"},
      {"PreToolUse", R"({"selected":["Answer on the terminal"],"text":""})",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask","permissionDecisionReason":"To be answered on the terminal"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event + " " + c.answer);
    FakeEnv f(toolInput(c.event, R"(,"tool_use_id":"toolu_9","permission_suggestions":[)" + kSuggestion + "]"));
    // Three replies for one run, used in order: the POST gets the question's id, the first poll
    // gets 204 for no answer yet, and the second gets the answer. A run that made fewer calls
    // would leave a reply behind and upset the next case.
    svc.enqueue(json(200, R"({"id":"q1"})"));
    svc.enqueue(json(204, ""));
    svc.enqueue(json(200, c.answer));
    EXPECT_EQ(runWith(f), 0);
    // An empty want means no output at all, not even a newline. That is how PermissionRequest
    // leaves the choice to the terminal, while PreToolUse has to say "ask" explicitly.
    EXPECT_EQ(f.out(), c.want.empty() ? "" : c.want + "\n");
  }
  // PermissionRequest has no tool call to key on: always a new question,
  // with the terminal's "always allow" choice in words. PreToolUse keys its
  // question on the session and the tool call.
  auto reqs = posts();
  // An assertion that stops the test, because the checks below index into reqs. It also proves
  // that each case asked exactly one question.
  ASSERT_EQ(reqs.size(), std::size(cases));
  EXPECT_EQ(reqs[0].body,
            R"({"prompt":"Allow Bash?\n```\nmake deploy\n```","options":["Allow","Deny",)"
            R"("Always allow `make deploy` in this project","Answer on the terminal"],"allowMultiple":false,)"
            R"("timeoutSeconds":540,"tool":"Claude Code","topic":"shop","resume":false})");
  // The last case is a PreToolUse one with the same suggestions in its input, yet it offers no
  // "always allow" choice. Its key joins session_id and tool_use_id: s1 and toolu_9 give
  // s1:toolu_9.
  EXPECT_EQ(reqs.back().body,
            R"({"prompt":"Allow Bash?\n```\nmake deploy\n```","options":["Allow","Deny","Answer on the terminal"],)"
            R"("allowMultiple":false,"timeoutSeconds":540,"tool":"Claude Code","topic":"shop","key":"s1:toolu_9"})");
  // Once answered, a question is not withdrawn, even when the answer was to use the terminal.
  for (const auto& r : svc.requests()) EXPECT_NE(r.method, "DELETE");
}

TEST_F(HookTest, NoAnswerInTimeWithdrawsOrDefers) {
  // Every poll gets 204, so no answer ever comes and the run ends only when the hook's own pauses
  // have used up the 5 seconds. A DELETE gets the same 204, here meaning success.
  svc.handle([](const RecordedRequest& r) {
    if (r.method == "POST") return json(200, R"({"id":"q9"})");
    return json(204, "");
  });
  const std::string note = "quillpost: no answer on the phone in time; asking here instead";
  struct Case {
    std::string event;
    std::vector<std::string> args;
    std::string want;
    // Whether the question must be taken back; with --defer it stays open on the phone.
    bool withdrawn;
  } cases[] = {
      {"PermissionRequest", {"--timeout", "5"}, R"({"systemMessage":")" + note + R"("})", true},
      {"PreToolUse", {"--timeout", "5"},
       R"({"systemMessage":")" + note + R"(","hookSpecificOutput":{"hookEventName":"PreToolUse",)"
       R"("permissionDecision":"ask","permissionDecisionReason":")" + note + R"("}})",
       true},
      {"PreToolUse", {"--defer", "--timeout", "5"},
       R"({"systemMessage":"quillpost: no answer on the phone yet; the question stays open there",)"
       R"("hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"defer"}})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The service's log grows over the whole loop, so the count below starts at this case's first
    // request.
    size_t before = svc.requests().size();
    FakeEnv f(toolInput(c.event, R"(,"tool_use_id":"toolu_1")"));
    EXPECT_EQ(runWith(f, c.args), 0);
    EXPECT_EQ(f.out(), c.want + "\n");
    auto reqs = svc.requests();
    int deletes = 0;
    // The comparison adds 1 for a match and 0 otherwise. Checking for exactly 1 also catches a
    // question withdrawn twice.
    for (size_t i = before; i < reqs.size(); i++) deletes += reqs[i].method == "DELETE" && reqs[i].path == "/questions/q9";
    EXPECT_EQ(deletes, c.withdrawn ? 1 : 0);
  }
  // A deferred question lives on the service's own expiry, not the wait's.
  EXPECT_NE(posts().back().body.find(R"("timeoutSeconds":0,)"), std::string::npos) << posts().back().body;
}

TEST_F(HookTest, FailuresNeverAllowNorExitTwo) {
  struct Case {
    std::string name, input;
    std::vector<std::string> args;
    int postStatus;  // 0: no service call expected
    std::string tokenValue;
    // 0 when the hook ran but could not get an answer, as with a revoked or absent token; 1 for
    // bad flags or unusable input.
    int status;
    std::string want;
  } cases[] = {
      {"revoked", toolInput("PermissionRequest"), {}, 401, "tok-1", 0,
       R"({"systemMessage":"quillpost: server returned 401: invalid or missing API token; asking here instead"})"},
      {"not configured", toolInput("PermissionRequest"), {}, 0, "", 0,
       R"({"systemMessage":"quillpost: not configured: run `quillpost login` (or `quillpost configure --token \u003ctoken\u003e`); asking here instead"})"},
      {"bad flag, PreToolUse", toolInput("PreToolUse"), {"--nope"}, 0, "tok-1", 1,
       R"({"systemMessage":"quillpost: flag provided but not defined: -nope; asking here instead",)"
       R"("hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"ask","permissionDecisionReason":)"
       R"("quillpost: flag provided but not defined: -nope; asking here instead"}})"},
      {"bad timeout, Stop", R"({"hook_event_name":"Stop","cwd":"/w/shop"})", {"--timeout", "70000000"}, 0, "tok-1", 1,
       R"({"systemMessage":"quillpost: --timeout must be between 5 and 86400 seconds"})"},
      {"not JSON", "not json", {}, 0, "tok-1", 1,
       R"({"systemMessage":"quillpost: the hook input is not a JSON object: invalid character \"n\" looking for beginning of value"})"},
      {"unknown event", R"({"hook_event_name":"SessionStart"})", {}, 0, "tok-1", 1,
       R"({"systemMessage":"quillpost: hook event \"SessionStart\" is not handled (Notification, Stop, SubagentStop, PermissionRequest, PreToolUse); asking here instead"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    token = c.tokenValue;
    size_t before = svc.requests().size();
    // Queued only where a call is expected, since an unused reply would be served to a later case.
    if (c.postStatus != 0) svc.enqueue(json(c.postStatus, R"({"message":"invalid or missing API token"})"));
    FakeEnv f(c.input);
    EXPECT_EQ(runWith(f, c.args), c.status);
    EXPECT_EQ(f.out(), c.want + "\n");
    // Pins the exact number of calls: local failures make none, and a 401 is neither retried nor
    // followed by a withdrawal.
    EXPECT_EQ(svc.requests().size(), before + (c.postStatus != 0 ? 1 : 0));
  }
  // A service that is down.
  token = "tok-1";
  // A loopback port where nothing is expected to listen, so the connection itself fails instead of
  // returning a status.
  url = "http://127.0.0.1:1";
  FakeEnv f(toolInput("PreToolUse"));
  EXPECT_EQ(runWith(f), 0);
  EXPECT_NE(f.out().find(R"("permissionDecision":"ask")"), std::string::npos) << f.out();
  // Searches for the bare word, so "allow" may not turn up in the reason or message either, not
  // just in the decision.
  EXPECT_EQ(f.out().find("allow"), std::string::npos);
}

TEST_F(HookTest, NotificationAndStopSendANotification) {
  struct Case {
    std::string input;
    std::vector<std::string> args;
    std::string wantBody;
  } cases[] = {
      {R"({"hook_event_name":"Notification","cwd":"/w/shop","message":"Claude needs your permission to use Bash","notification_type":"permission_prompt"})",
       {}, R"({"body":"Claude needs your permission to use Bash","tool":"Claude Code","topic":"shop"})"},
      {R"({"hook_event_name":"Stop","cwd":"/w/shop","stop_hook_active":false})", {},
       R"({"body":"Finished, waiting for you","tool":"Claude Code","topic":"shop"})"},
      {R"({"hook_event_name":"Stop","cwd":"/w/shop","last_assistant_message":"All tests pass."})", {},
       R"({"body":"Finished: All tests pass.","tool":"Claude Code","topic":"shop"})"},
      // Asked on stop once already: never blocks again, only notifies.
      {R"({"hook_event_name":"Stop","cwd":"/w/shop","stop_hook_active":true,"last_assistant_message":"Done."})",
       {"--ask-on-stop"}, R"({"body":"Finished: Done.","tool":"Claude Code","topic":"shop"})"},
      // No project directory: the host's name is the topic.
      {R"({"hook_event_name":"Notification","cwd":"/","message":"m"})", {},
       R"({"body":"m","tool":"Claude Code","topic":"test-host"})"},
      {R"({"hook_event_name":"Notification","message":"m"})", {},
       R"({"body":"m","tool":"Claude Code","topic":"test-host"})"},
  };
  for (const Case& c : cases) {
    svc.enqueue(json(200, R"({"id":"n1","delivered":1})"));
    FakeEnv f(c.input);
    EXPECT_EQ(runWith(f, c.args), 0);
    EXPECT_EQ(f.out(), "");
    // Shows that a notification was sent and not a question, which matters most for the
    // --ask-on-stop case.
    EXPECT_EQ(svc.requests().back().path, "/notifications");
    EXPECT_EQ(svc.requests().back().body, c.wantBody);
  }
  FakeEnv f(R"({"hook_event_name":"Notification","cwd":"/w/shop","message":"m"})");
  svc.enqueue(json(401, R"({"message":"invalid or missing API token"})"));
  // A failed notification exits with 1 and reports on stderr, as there is no decision to pass to
  // the terminal. The --topic flag wins over the directory: T is sent, not shop.
  EXPECT_EQ(runWith(f, {"--topic", "T"}), 1);
  EXPECT_EQ(f.err(), "quillpost-hook: server returned 401: invalid or missing API token\n");
  EXPECT_EQ(svc.requests().back().body, R"({"body":"m","tool":"Claude Code","topic":"T"})");
}

TEST_F(HookTest, TheSwitchFileMakesTheHooksStepAside) {
  // The switch sits beside the config path that runWith sets. The file is empty, so its presence
  // alone is what counts.
  qp::testing::writeFile(dir / "hooks-off", "");
  for (const std::string& input : {toolInput("PermissionRequest"), toolInput("PreToolUse"),
                                   std::string(R"({"hook_event_name":"Notification","message":"m"})")}) {
    FakeEnv f(input);
    EXPECT_EQ(runWith(f, {"--ask-on-stop"}), 0);
    // Silent for PreToolUse too, which in the other fall-backs prints an "ask" decision.
    EXPECT_EQ(f.out(), "");
  }
  // Checked once after the loop, as the log covers all three runs.
  EXPECT_TRUE(svc.requests().empty());
}

}  // namespace
}  // namespace qp::hook
