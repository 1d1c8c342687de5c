// Claude Code's hook input and output formats are those documented at
// https://code.claude.com/docs/en/hooks ("Hook input", "JSON output",
// "PermissionRequest decision control", "PreToolUse decision control"):
// the event arrives as one JSON object on standard input, with
// hook_event_name, cwd, and for the tool events tool_name and tool_input;
// a decision is printed on standard output, with exit status 0, as
//   {"hookSpecificOutput":{"hookEventName":"PermissionRequest",
//                          "decision":{"behavior":"allow"|"deny","message":"..."}}}
//   {"hookSpecificOutput":{"hookEventName":"PreToolUse",
//                          "permissionDecision":"allow"|"deny"|"ask",
//                          "permissionDecisionReason":"..."}}
// A PermissionRequest hook that prints no decision leaves the dialog to the
// terminal; a PreToolUse hook falls back with "ask", which shows the usual
// prompt. "systemMessage" is a common field shown to the user.
#include "hook/hook.h"

#include <chrono>
#include <optional>
#include <utility>

#include "base/flags.h"
#include "base/format.h"
#include "base/text.h"
#include "cli/client.h"
#include "cli/notify_ask.h"
#include "cli/wait.h"

namespace qp::hook {
namespace {

// The longest hook input read; Claude Code's are far smaller.
constexpr size_t kMaxInput = 16 << 20;
// Below Claude Code's default hook limit of 60 s, with room to withdraw.
constexpr int64_t kDefaultTimeout = 50;
constexpr int64_t kMinTimeout = 5;
constexpr int64_t kMaxTimeout = 86400;
constexpr Duration kWithdrawLimit = std::chrono::seconds(5);

const char* const kUsage =
    "usage: quillpost-hook [--timeout SECONDS] [--tool NAME] [--topic NAME]  (reads a Claude Code hook event "
    "on standard input)";

Result<std::string> readAll(Reader* in) {
  std::string data;
  char buf[65536];
  for (;;) {
    if (in == nullptr) return data;
    Result<size_t> n = in->read(buf, sizeof buf);
    if (!n.ok()) return wrapError("cannot read the hook input: ", n.err());
    if (n.value() == 0) return data;
    data.append(buf, n.value());
    if (data.size() > kMaxInput) return newError("the hook input is larger than 16 MiB");
  }
}

// The last part of a path, or "" for none.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string hookOutput(std::string_view event, const JsonValue& fields) {
  JsonValue specific = JsonValue::object().set("hookEventName", JsonValue::string(std::string(event)));
  for (auto& [k, v] : fields.members()) specific.set(k, v);
  return JsonValue::object().set("hookSpecificOutput", std::move(specific)).dump();
}

// What a permission hook prints when the phone gave no decision: nothing
// is allowed, the terminal asks as usual.
std::string fallbackOutput(std::string_view event, const std::string& why) {
  std::string note = "quillpost: " + why + "; asking here instead";
  if (event == "PreToolUse") {
    JsonValue out = JsonValue::object().set("systemMessage", JsonValue::string(note));
    out.set("hookSpecificOutput", JsonValue::object()
                                      .set("hookEventName", JsonValue::string("PreToolUse"))
                                      .set("permissionDecision", JsonValue::string("ask"))
                                      .set("permissionDecisionReason", JsonValue::string(note)));
    return out.dump();
  }
  return JsonValue::object().set("systemMessage", JsonValue::string(note)).dump();
}

// What a permission hook prints for the answer: Allow only when "Allow"
// alone was chosen; anything else (Deny, or only a written reply) denies,
// with the reply passed on to the agent.
std::string decisionOutput(std::string_view event, const Answer& a) {
  bool allow = a.Selected.size() == 1 && a.Selected[0] == "Allow";
  std::string reason = allow ? "Allowed on the phone" : "Denied on the phone";
  std::string text(trimSpace(a.Text));
  if (!text.empty()) reason += ": " + text;
  if (event == "PreToolUse") {
    return hookOutput(event, JsonValue::object()
                                 .set("permissionDecision", JsonValue::string(allow ? "allow" : "deny"))
                                 .set("permissionDecisionReason", JsonValue::string(reason)));
  }
  JsonValue decision = JsonValue::object().set("behavior", JsonValue::string(allow ? "allow" : "deny"));
  if (!allow) decision.set("message", JsonValue::string(reason));
  return hookOutput(event, JsonValue::object().set("decision", std::move(decision)));
}

// Asks Allow or Deny and gives the line to print; never an allow unless
// the phone said so.
std::string askPermission(const ContextPtr& ctx, const Env& env, const std::string& event, const JsonValue& input,
                          const std::pair<std::string, std::string>& who, int64_t timeout) {
  Result<API> api = newAPI(env, true);
  if (!api.ok()) return fallbackOutput(event, api.err().message());
  AskRequest req;
  const JsonValue* toolInput = input.get("tool_input");
  req.Prompt = permissionQuestion(input.getString("tool_name").value_or("a tool"),
                                  toolInput != nullptr ? *toolInput : JsonValue());
  req.Options = {"Allow", "Deny"};
  req.TimeoutSeconds = timeout;
  req.Tool = who.first;
  req.Topic = who.second;

  TimePoint deadline = env.now() + std::chrono::seconds(timeout);
  std::string id;
  {
    ScopedContext postCtx(Context::withTimeout(ctx, minDuration(kPostLimit, deadline - env.now())));
    Result<std::string> asked = api.value().Ask(*postCtx, req);
    if (!asked.ok()) return fallbackOutput(event, asked.err().message());
    id = std::move(asked).value();
  }
  Result<Answer> answer = waitForAnswer(ctx, api.value(), id, deadline, env);
  if (answer.ok()) return decisionOutput(event, answer.value());

  // No decision: take the question back so the phone shows no stale one.
  // A question answered just now still counts.
  ScopedContext withdrawCtx(Context::withTimeout(Context::background(), kWithdrawLimit));
  Error withdrawn = api.value().Withdraw(*withdrawCtx, id);
  const auto* status = errorAs<apiError>(withdrawn);
  if (status != nullptr && status->Status == 409 && !ctx->done()) {
    PollResult late = api.value().PollAnswer(*withdrawCtx, id, 0);
    if (!late.err && late.outcome == pollOutcome::pollAnswered) return decisionOutput(event, late.answer);
  }
  if (withdrawn) (void)env.stdErr->write("quillpost-hook: could not withdraw the question: " + withdrawn.message() + "\n");
  if (errorIs(answer.err(), errAnswerTimeout)) return fallbackOutput(event, "no answer on the phone in time");
  return fallbackOutput(event, answer.err().message());
}

}  // namespace

std::string cutToFit(const std::string& s, size_t limit) {
  if (s.size() <= limit) return s;
  static const std::string ellipsis = "\xE2\x80\xA6";  // U+2026
  size_t end = limit >= ellipsis.size() ? limit - ellipsis.size() : 0;
  // Back up over continuation bytes to the start of a character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end--;
  return s.substr(0, end) + ellipsis;
}

std::string permissionQuestion(const std::string& toolName, const JsonValue& input, size_t limit) {
  std::string q = "Allow " + toolName + "?";
  if (input.isObject()) {
    for (const auto& [k, v] : input.members()) {
      q += "\n" + k + ": " + (v.isString() ? v.text() : v.dump());
    }
  } else if (!input.isNull()) {
    q += "\n" + input.dump();
  }
  return cutToFit(q, limit);
}

int run(const ContextPtr& ctx, const std::vector<std::string>& args, const Env& env) {
  auto fail = [&](int status, const std::string& message) {
    (void)env.stdErr->write("quillpost-hook: " + message + "\n");
    return status;
  };
  FlagSet fs;
  int64_t timeout = 0;
  std::string tool, topic;
  fs.int64Var(&timeout, "timeout");
  fs.stringVar(&tool, "tool");
  fs.stringVar(&topic, "topic");
  Result<std::vector<std::string>> words = parseArgs(fs, args, {});
  if (!words.ok()) return fail(2, words.err().message() + "\n" + kUsage);
  if (!words.value().empty()) return fail(2, std::string("no words expected\n") + kUsage);
  if (timeout == 0) timeout = kDefaultTimeout;  // the flag set starts every variable at zero
  if (timeout < kMinTimeout || timeout > kMaxTimeout) {
    return fail(2, formatf("--timeout must be between %d and %d seconds", {kMinTimeout, kMaxTimeout}));
  }

  Result<std::string> text = readAll(env.stdIn);
  if (!text.ok()) return fail(1, text.err().message());
  Result<JsonValue> parsed = parseJson(text.value());
  if (!parsed.ok() || !parsed.value().isObject()) {
    return fail(1, "the hook input is not a JSON object" +
                       (parsed.ok() ? std::string() : ": " + parsed.err().message()));
  }
  const JsonValue& input = parsed.value();
  std::string event = input.getString("hook_event_name").value_or("");

  // The sender: the flags, else QUILLPOST_TOOL / QUILLPOST_TOPIC, else
  // "Claude Code" and the project directory's name.
  Env senderEnv = env;
  std::string dirName = baseName(input.getString("cwd").value_or(""));
  senderEnv.getenv = [inner = env.getenv, dirName](const std::string& name) {
    std::string v = inner(name);
    if (!trimSpace(v).empty()) return v;
    if (name == "QUILLPOST_TOOL") return std::string("Claude Code");
    if (name == "QUILLPOST_TOPIC") return dirName;
    return v;
  };
  auto who = sender{tool, topic}.resolve(senderEnv);

  if (event == "PermissionRequest" || event == "PreToolUse") {
    std::string out = who.ok() ? askPermission(ctx, env, event, input, who.value(), timeout)
                               : fallbackOutput(event, who.err().message());
    (void)env.stdOut->write(out + "\n");
    return 0;
  }
  if (event != "Notification" && event != "Stop" && event != "SubagentStop") {
    return fail(1, formatf("hook event %q is not handled (Notification, Stop, PermissionRequest, PreToolUse)",
                           {event}));
  }
  if (!who.ok()) return fail(1, who.err().message());
  std::string body;
  if (event == "Notification") {
    body = std::string(trimSpace(input.getString("message").value_or("")));
    if (body.empty()) body = "Claude Code needs your attention";
  } else {
    std::string last(trimSpace(input.getString("last_assistant_message").value_or("")));
    body = last.empty() ? "Finished, waiting for you" : "Finished: " + last;
  }
  Result<API> api = newAPI(env, true);
  if (!api.ok()) return fail(1, api.err().message());
  ScopedContext postCtx(Context::withTimeout(ctx, minDuration(kPostLimit, std::chrono::seconds(timeout))));
  Result<NotifyResult> sent = api.value().Notify(*postCtx, cutToFit(body, kPromptLimit), who.value().first,
                                                 who.value().second);
  if (!sent.ok()) return fail(1, sent.err().message());
  return 0;
}

}  // namespace qp::hook
