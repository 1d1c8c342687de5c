// Claude Code's hook input and output, as its hooks reference
// (docs/hooks.md of the documentation) gives them, and what this hook
// relies on:
// - Input: one JSON object on standard input with session_id, cwd and
//   hook_event_name; tool events add tool_name and tool_input, PreToolUse
//   also tool_use_id, while "PermissionRequest hooks receive `tool_name`
//   and `tool_input` fields like PreToolUse hooks, but without
//   `tool_use_id`. An optional `permission_suggestions` array contains the
//   "always allow" options the user would normally see".
// - "timeout: Seconds before canceling. Defaults: 600 for `command`", and
//   a hook that reaches it "is canceled: Claude Code discards the hook's
//   output, and the hook renders no decision"; so the wait ends first.
// - Exit 2 "Blocks the tool call" for PreToolUse and "Prevents Claude from
//   stopping" for Stop; with any other status "a parsed object that passes
//   schema validation" decides alone. So this hook never exits 2.
// - PreToolUse: hookSpecificOutput.permissionDecision "allow", "deny",
//   "ask" or "defer", permissionDecisionReason, updatedInput and
//   "additionalContext: String added to Claude's context alongside the
//   tool result". "AskUserQuestion and ExitPlanMode ... Returning
//   `permissionDecision: "allow"` together with `updatedInput` ... For
//   `AskUserQuestion`, echo back the original `questions` array and add an
//   `answers` object mapping each question's text to the chosen answer";
//   "Multi-select answers join labels with commas".
// - "defer" is honoured "only in non-interactive mode with the `-p` flag";
//   "The calling process runs `claude -p --resume <session-id>`. The same
//   tool call fires `PreToolUse` again."
// - PermissionRequest: hookSpecificOutput.decision with behavior "allow"
//   or "deny", "updatedPermissions: For "allow" only" and "message: For
//   "deny" only"; "A hook can echo one of the `permission_suggestions` it
//   received as its own `updatedPermissions` output, which is equivalent
//   to the user selecting that "always allow" option in the dialog."
// - Stop: "`decision`: "block" prevents Claude from stopping", "`reason`:
//   Required when `decision` is "block". Tells Claude why it should
//   continue"; "`stop_hook_active` field is `true` when Claude Code is
//   already continuing as a result of a stop hook".
// - "systemMessage: Warning message shown to the user."
#include "hook/hook.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "base/flags.h"
#include "base/format.h"
#include "base/json_value.h"
#include "base/text.h"
#include "cli/client.h"
#include "cli/config.h"
#include "cli/notify_ask.h"
#include "cli/wait.h"
#include "hook/phone.h"
#include "hook/present.h"

namespace qp::hook {
namespace {

// The longest hook input read; Claude Code's are far smaller.
constexpr size_t kMaxInput = 16 << 20;
constexpr int64_t kMinTimeout = 5;
constexpr int64_t kMaxTimeout = 86400;
// The limit of a notification's post, so that Notification and a
// notifying Stop end within 5 s whatever the service does.
constexpr Duration kNotifyLimit = std::chrono::seconds(4);
// The most of Claude's last message that a Stop question shows.
constexpr size_t kLastMessageShown = 1000;
// The service's limit on a question's key.
constexpr size_t kMaxKey = 200;
// The file beside the settings file that makes the hooks step aside.
const char* const kSwitchFile = "hooks-off";

const char* const kUsage =
    "usage: quillpost-hook [--timeout SECONDS] [--ask-on-stop] [--defer] [--tool NAME] [--topic NAME]  (reads a "
    "Claude Code hook event on standard input)";

// The flags.
struct Options {
  int64_t timeout = kDefaultTimeout;
  bool askOnStop = false;
  bool defer = false;
  sender who;
};

// One hook run: the event read and the settings for it.
struct Call {
  const ContextPtr& ctx;
  const Env& env;
  const JsonValue& input;
  std::string event;
  Options opt;
  std::pair<std::string, std::string> who;
};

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

// The last part of a path, or "" for none (and for "/").
std::string baseName(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool isInteractiveTool(const std::string& tool) { return tool == "AskUserQuestion" || tool == "ExitPlanMode"; }

JsonValue str(std::string s) { return JsonValue::string(std::move(s)); }

// {"systemMessage":…} when given, then {"hookSpecificOutput":{"hookEventName":event,…fields}}.
std::string specificOutput(std::string_view event, const JsonValue& fields, const std::string& systemMessage = "") {
  JsonValue out = JsonValue::object();
  if (!systemMessage.empty()) out.set("systemMessage", str(systemMessage));
  JsonValue specific = JsonValue::object().set("hookEventName", str(std::string(event)));
  for (const auto& [k, v] : fields.members()) specific.set(k, v);
  out.set("hookSpecificOutput", std::move(specific));
  return out.dump();
}

std::string messageOnly(const std::string& systemMessage) {
  return JsonValue::object().set("systemMessage", str(systemMessage)).dump();
}

// What a hook prints when the phone gave no decision: never an allow. A
// PreToolUse call of an ordinary tool gets "ask" (the usual prompt); a
// PermissionRequest, Claude's own questions and plan, and Stop get no
// decision, which leaves the dialog to the terminal (or lets Claude stop).
std::string fallbackOutput(const Call& c, const std::string& why) {
  if (c.event == "Stop") return messageOnly("quillpost: " + why);
  std::string note = "quillpost: " + why + "; asking here instead";
  std::string tool = c.input.getString("tool_name").value_or("");
  if (c.event == "PreToolUse" && !isInteractiveTool(tool)) {
    return specificOutput(c.event,
                          JsonValue::object().set("permissionDecision", str("ask")).set("permissionDecisionReason", str(note)),
                          note);
  }
  return messageOnly(note);
}

// The output for a phone that did not decide: the terminal choice, no
// answer in time (a defer with --defer), or a failure.
std::string undecidedOutput(const Call& c, const PhoneResult& r) {
  std::string tool = c.input.getString("tool_name").value_or("");
  switch (r.outcome) {
    case PhoneOutcome::terminal:
      if (c.event == "PreToolUse" && !isInteractiveTool(tool)) {
        return specificOutput(c.event, JsonValue::object()
                                           .set("permissionDecision", str("ask"))
                                           .set("permissionDecisionReason", str("To be answered on the terminal")));
      }
      return "";
    case PhoneOutcome::timedOut:
      if (c.event == "PreToolUse" && c.opt.defer) {
        return specificOutput(c.event, JsonValue::object().set("permissionDecision", str("defer")),
                              "quillpost: no answer on the phone yet; the question stays open there");
      }
      return fallbackOutput(c, "no answer on the phone in time");
    default:
      return fallbackOutput(c, r.err ? r.err.message() : "no answer");
  }
}

// The question's key: the session and the tool call, so that only the same
// call (a resumed session's) finds it again. Without a tool call (or when
// too long for the service) no key, and never a resumed question.
QuestionKey keyFor(const JsonValue& input, const std::string& part) {
  std::string session = input.getString("session_id").value_or("");
  std::string use = input.getString("tool_use_id").value_or("");
  QuestionKey k;
  k.Resume = false;
  if (session.empty() || use.empty()) return k;
  std::string key = session + ":" + use + part;
  if (key.size() > kMaxKey) return k;
  k.Key = std::move(key);
  k.Resume = true;
  return k;
}

// A question from this call; kept open past the wait with --defer.
PhoneQuestion question(const Call& c, std::string prompt, std::vector<std::string> options, QuestionKey key) {
  PhoneQuestion q;
  q.req.Prompt = std::move(prompt);
  q.req.Options = std::move(options);
  q.req.TimeoutSeconds = c.opt.defer && c.event == "PreToolUse" ? 0 : c.opt.timeout;
  q.req.Tool = c.who.first;
  q.req.Topic = c.who.second;
  q.key = std::move(key);
  return q;
}

PhoneResult ask(const Call& c, const std::vector<PhoneQuestion>& qs) {
  Result<API> api = newAPI(c.env, true);
  if (!api.ok()) {
    PhoneResult r;
    r.err = api.err();
    return r;
  }
  TimePoint deadline = c.env.now() + std::chrono::seconds(c.opt.timeout);
  return askPhone(c.ctx, c.env, api.value(), qs, deadline, c.opt.defer && c.event == "PreToolUse");
}

std::string reply(const Answer& a) { return std::string(trimSpace(a.Text)); }

// An ordinary tool call: Allow, Deny, the terminal's "always allow"
// choices (PermissionRequest) and the terminal choice.
std::string askToolPermission(const Call& c) {
  std::string tool = c.input.getString("tool_name").value_or("a tool");
  const JsonValue* toolInput = c.input.get("tool_input");
  std::vector<std::string> options = {"Allow", "Deny"};
  std::vector<std::pair<std::string, JsonValue>> suggestions;
  const JsonValue* offered = c.input.get("permission_suggestions");
  if (c.event == "PermissionRequest" && offered != nullptr && offered->isArray()) {
    for (const JsonValue& entry : offered->items()) {
      std::string label = suggestionLabel(entry);
      bool taken = label.empty() || label == kTerminalChoice;
      for (const std::string& o : options) taken = taken || o == label;
      if (taken || options.size() >= 18) continue;
      options.push_back(label);
      suggestions.emplace_back(label, entry);
    }
  }
  options.emplace_back(kTerminalChoice);
  QuestionKey key = c.event == "PreToolUse" ? keyFor(c.input, "") : QuestionKey{"", false};
  PhoneResult r = ask(c, {question(c, permissionQuestion(tool, toolInput != nullptr ? *toolInput : JsonValue()),
                                   options, key)});
  if (r.outcome != PhoneOutcome::answered) return undecidedOutput(c, r);

  const Answer& a = r.answers[0];
  std::string text = reply(a);
  const JsonValue* chosenEntry = nullptr;
  bool allow = false;
  if (a.Selected.size() == 1) {
    allow = a.Selected[0] == "Allow";
    for (const auto& [label, entry] : suggestions) {
      if (a.Selected[0] == label) chosenEntry = &entry;
    }
  }
  if (c.event == "PreToolUse") {
    JsonValue fields = JsonValue::object();
    if (allow) {
      fields.set("permissionDecision", str("allow")).set("permissionDecisionReason", str("Allowed on the phone"));
      if (!text.empty()) fields.set("additionalContext", str("The user allowed this on the phone and wrote: " + text));
    } else {
      fields.set("permissionDecision", str("deny"))
          .set("permissionDecisionReason", str(text.empty() ? "Denied on the phone" : "Denied on the phone: " + text));
    }
    return specificOutput(c.event, fields);
  }
  JsonValue decision = JsonValue::object();
  std::string note;
  if (allow || chosenEntry != nullptr) {
    decision.set("behavior", str("allow"));
    if (chosenEntry != nullptr) decision.set("updatedPermissions", JsonValue::array({*chosenEntry}));
    // A PermissionRequest decision has no field for Claude's context, so a
    // reply given with Allow is shown to the user.
    if (!text.empty()) note = "quillpost: allowed on the phone with the reply: " + text;
  } else {
    decision.set("behavior", str("deny"))
        .set("message", str(text.empty() ? "Denied on the phone" : "Denied on the phone: " + text));
  }
  return specificOutput(c.event, JsonValue::object().set("decision", std::move(decision)), note);
}

// ExitPlanMode: the plan, Approve or Keep planning.
std::string askPlan(const Call& c) {
  const JsonValue* toolInput = c.input.get("tool_input");
  JsonValue original = toolInput != nullptr ? *toolInput : JsonValue::object();
  PhoneResult r = ask(c, {question(c, planQuestion(original), {"Approve", "Keep planning", kTerminalChoice},
                                   keyFor(c.input, ""))});
  if (r.outcome != PhoneOutcome::answered) return undecidedOutput(c, r);
  const Answer& a = r.answers[0];
  std::string text = reply(a);
  if (a.Selected.size() == 1 && a.Selected[0] == "Approve") {
    JsonValue fields = JsonValue::object()
                           .set("permissionDecision", str("allow"))
                           .set("permissionDecisionReason", str("Plan approved on the phone"))
                           .set("updatedInput", original);
    if (!text.empty()) fields.set("additionalContext", str("The user approved the plan on the phone and wrote: " + text));
    return specificOutput(c.event, fields);
  }
  return specificOutput(c.event, JsonValue::object()
                                     .set("permissionDecision", str("deny"))
                                     .set("permissionDecisionReason",
                                          str(text.empty() ? "The user wants to keep planning" : text)));
}

// AskUserQuestion: each question to the phone at once, with its labels.
std::string askUserQuestions(const Call& c) {
  const JsonValue* toolInput = c.input.get("tool_input");
  const JsonValue* list = toolInput != nullptr ? toolInput->get("questions") : nullptr;
  if (list == nullptr || !list->isArray() || list->items().empty()) {
    return fallbackOutput(c, "the questions could not be read");
  }
  std::vector<PhoneQuestion> qs;
  const auto& items = list->items();
  for (size_t i = 0; i < items.size(); i++) {
    const JsonValue& q = items[i];
    std::vector<std::string> labels;
    const JsonValue* options = q.get("options");
    if (options != nullptr && options->isArray()) {
      for (const JsonValue& o : options->items()) {
        std::string label = o.getString("label").value_or("");
        if (!label.empty()) labels.push_back(label);
      }
    }
    labels.emplace_back(kTerminalChoice);
    PhoneQuestion pq = question(c, userQuestionPrompt(q, i, items.size()), labels, keyFor(c.input, ":" + std::to_string(i)));
    const JsonValue* multi = q.get("multiSelect");
    pq.req.AllowMultiple = multi != nullptr && multi->isBool() && multi->boolValue();
    qs.push_back(std::move(pq));
  }
  PhoneResult r = ask(c, qs);
  if (r.outcome != PhoneOutcome::answered) return undecidedOutput(c, r);

  JsonValue answers = JsonValue::object();
  for (size_t i = 0; i < items.size(); i++) {
    std::string joined;
    for (const std::string& s : r.answers[i].Selected) joined += (joined.empty() ? "" : ", ") + s;
    std::string text = reply(r.answers[i]);
    if (!text.empty()) joined += (joined.empty() ? "" : ", ") + text;
    if (joined.empty()) return fallbackOutput(c, "a question got an empty answer on the phone");
    answers.set(items[i].getString("question").value_or(""), str(joined));
  }
  JsonValue updated = JsonValue::object().set("questions", *list).set("answers", std::move(answers));
  return specificOutput(c.event, JsonValue::object()
                                     .set("permissionDecision", str("allow"))
                                     .set("permissionDecisionReason", str("Answered on the phone"))
                                     .set("updatedInput", std::move(updated)));
}

// Stop with --ask-on-stop: what next, in free text; a reply keeps Claude going.
std::string askOnStop(const Call& c) {
  std::string last(trimSpace(c.input.getString("last_assistant_message").value_or("")));
  std::string prompt = last.empty() ? "Claude finished" : "Claude finished: " + cutToFit(last, kLastMessageShown);
  PhoneResult r = ask(c, {question(c, cutToFit(prompt, kPromptLimit), {}, QuestionKey{"", false})});
  if (r.outcome == PhoneOutcome::answered && !reply(r.answers[0]).empty()) {
    return JsonValue::object().set("decision", str("block")).set("reason", str(reply(r.answers[0]))).dump();
  }
  if (r.outcome == PhoneOutcome::failed) return fallbackOutput(c, r.err.message());
  return "";
}

// Notification, and Stop without a question: a notification, bounded.
Error notify(const Call& c) {
  std::string body;
  if (c.event == "Notification") {
    body = std::string(trimSpace(c.input.getString("message").value_or("")));
    if (body.empty()) body = "Claude Code needs your attention";
  } else {
    std::string last(trimSpace(c.input.getString("last_assistant_message").value_or("")));
    body = last.empty() ? "Finished, waiting for you" : "Finished: " + last;
  }
  Result<API> api = newAPI(c.env, true);
  if (!api.ok()) return api.err();
  ScopedContext postCtx(Context::withTimeout(c.ctx, kNotifyLimit));
  Result<NotifyResult> sent = api.value().Notify(*postCtx, cutToFit(body, kPromptLimit), c.who.first, c.who.second);
  return sent.ok() ? nullptr : sent.err();
}

// Whether the switch file exists beside the settings file.
bool steppingAside(const Env& env) {
  Result<std::string> settings = configPath(env);
  if (!settings.ok()) return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(settings.value()).parent_path() / kSwitchFile, ec);
}

}  // namespace

int run(const ContextPtr& ctx, const std::vector<std::string>& args, const Env& env) {
  auto say = [&](const std::string& message) { (void)env.stdErr->write("quillpost-hook: " + message + "\n"); };
  auto print = [&](const std::string& out) {
    if (!out.empty()) (void)env.stdOut->write(out + "\n");
  };
  Options opt;
  FlagSet fs;
  int64_t timeout = 0;
  fs.int64Var(&timeout, "timeout");
  fs.boolVar(&opt.askOnStop, "ask-on-stop");
  fs.boolVar(&opt.defer, "defer");
  addSenderFlags(fs, opt.who);
  std::string usageProblem;
  Result<std::vector<std::string>> words = parseArgs(fs, args, {"ask-on-stop", "defer"});
  if (!words.ok()) {
    usageProblem = words.err().message();
  } else if (!words.value().empty()) {
    usageProblem = "no words expected";
  } else if (timeout != 0 && (timeout < kMinTimeout || timeout > kMaxTimeout)) {
    usageProblem = formatf("--timeout must be between %d and %d seconds", {kMinTimeout, kMaxTimeout});
  }
  if (timeout != 0) opt.timeout = timeout;
  if (!usageProblem.empty()) say(usageProblem + "\n" + kUsage);

  Result<std::string> text = readAll(env.stdIn);
  Result<JsonValue> parsed = text.ok() ? parseJson(text.value()) : Result<JsonValue>(text.err());
  if (!parsed.ok() || !parsed.value().isObject()) {
    std::string why = !text.ok() ? text.err().message()
                                 : "the hook input is not a JSON object" +
                                       (parsed.ok() ? std::string() : ": " + parsed.err().message());
    say(why);
    print(messageOnly("quillpost: " + why));
    return 1;
  }
  const JsonValue& input = parsed.value();
  Call c{ctx, env, input, input.getString("hook_event_name").value_or(""), opt, {}};
  bool known = c.event == "PermissionRequest" || c.event == "PreToolUse" || c.event == "Notification" ||
               c.event == "Stop" || c.event == "SubagentStop";
  if (!usageProblem.empty()) {
    print(fallbackOutput(c, usageProblem));
    return 1;
  }
  if (!known) {
    std::string why = formatf(
        "hook event %q is not handled (Notification, Stop, SubagentStop, PermissionRequest, PreToolUse)", {c.event});
    say(why);
    print(fallbackOutput(c, why));
    return 1;
  }
  if (steppingAside(env)) return 0;

  // The sender: the flags, else QUILLPOST_TOOL / QUILLPOST_TOPIC, else
  // "Claude Code" and the project directory's name (the host's name when
  // there is none).
  Env senderEnv = env;
  std::string dirName = baseName(input.getString("cwd").value_or(""));
  senderEnv.getenv = [inner = env.getenv, dirName, host = env.hostname](const std::string& name) {
    std::string v = inner(name);
    if (!trimSpace(v).empty()) return v;
    if (name == "QUILLPOST_TOOL") return std::string("Claude Code");
    if (name == "QUILLPOST_TOPIC") return dirName.empty() && host ? host() : dirName;
    return v;
  };
  auto who = opt.who.resolve(senderEnv);
  if (!who.ok()) {
    say(who.err().message());
    print(fallbackOutput(c, who.err().message()));
    return 1;
  }
  c.who = who.value();

  std::string tool = input.getString("tool_name").value_or("");
  if (c.event == "PreToolUse" && tool == "AskUserQuestion") {
    print(askUserQuestions(c));
    return 0;
  }
  if (c.event == "PreToolUse" && tool == "ExitPlanMode") {
    print(askPlan(c));
    return 0;
  }
  if (c.event == "PermissionRequest" || c.event == "PreToolUse") {
    print(askToolPermission(c));
    return 0;
  }
  const JsonValue* active = input.get("stop_hook_active");
  bool continuing = active != nullptr && active->isBool() && active->boolValue();
  if (c.event == "Stop" && opt.askOnStop && !continuing) {
    print(askOnStop(c));
    return 0;
  }
  if (Error err = notify(c)) {
    say(err.message());
    return 1;
  }
  return 0;
}

}  // namespace qp::hook
