#include "cli/commands.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/version.h"

namespace qp {

const Error errAnswerTimeout = newError("timed out waiting for an answer");
const Error errNotConfigured =
    newError("not configured: run `quillpost login` (or `quillpost configure --token <token>`)");

const char* const usageText =
    "quillpost - send notifications and questions from a coding agent to your phone\n"
    "\n"
    "Usage:\n"
    "  quillpost notify \"<summary>\" --tool \"<tool>\" --topic \"<topic>\" [--reply] [--timeout SECONDS]\n"
    "  quillpost \"<summary>\" --tool ... --topic ...  (shorthand for notify)\n"
    "  quillpost ask \"<question>\" --tool \"<tool>\" --topic \"<topic>\" [--options a,b,c] [--option \"x, y\"]...\n"
    "                  [--multiple] [--timeout SECONDS]\n"
    "  quillpost login [--api-url URL] [--email EMAIL]\n"
    "  quillpost configure [--api-url URL] [--token TOKEN]\n"
    "  quillpost version\n"
    "\n"
    "--tool says who is notifying (e.g. \"Claude Code\", \"Junie\") and --topic what it is about (e.g. the\n"
    "project name). Both are required; they can also be set with QUILLPOST_TOOL / QUILLPOST_TOPIC.\n"
    "\n"
    "notify is one-way and returns immediately. With --reply the user may answer with free text and\n"
    "notify waits for that answer exactly like ask does.\n"
    "\n"
    "ask (and notify --reply) print {\"selected\":[\"...\"],\"text\":\"...\"} and exit 0 once you answer.\n"
    "They wait without limit unless --timeout is given (5-86400 seconds); on timeout they exit 3.\n"
    "Other exit codes: 1 on errors, 2 on bad usage.\n"
    "\n"
    "Configuration lives in ~/.config/quillpost/config (api_url, token) and can be\n"
    "overridden with QUILLPOST_API_URL / QUILLPOST_TOKEN.\n";

// ---------------------------------------------------------------------------
// Dispatch and the error report.

int run(const ContextPtr& ctx, const std::vector<std::string>& args, const Env& env) {
  if (args.empty()) {
    (void)env.stdErr->write(usageText);
    return 2;
  }
  const std::string& first = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (first == "help" || first == "-h" || first == "--help") {
    (void)env.stdOut->write(usageText);
    return 0;
  }
  if (first == "version" || first == "-v" || first == "--version") {
    (void)env.stdOut->write(std::string("quillpost ") + version + "\n");
    return 0;
  }
  if (first == "notify") return report(cmdNotify(ctx, rest, env), env);
  if (first == "ask") return report(cmdAsk(ctx, rest, env), env);
  if (first == "login") return report(cmdLogin(ctx, rest, env), env);
  if (first == "configure") return report(cmdConfigure(rest, env), env);
  if (!first.empty() && first[0] == '-') {
    (void)env.stdErr->write(formatf("quillpost: unknown option %q\n\n%s", {first, usageText}));
    return 2;
  }
  return report(cmdNotify(ctx, args, env), env);
}

int report(const Error& err, const Env& env) {
  if (!err) return 0;
  (void)env.stdErr->write("quillpost: " + err.message() + "\n");
  if (errorAs<usageError>(err) != nullptr) return 2;
  if (errorIs(err, errAnswerTimeout)) return 3;
  return 1;
}

// ---------------------------------------------------------------------------
// Settings glue: loadConfigFile, newAPI.

Result<Settings> loadConfigFile(const Env& env) {
  // The same reading with the two override variables hidden; every other
  // variable (the file's location among them) is looked up as usual.
  Env fileEnv = env;
  fileEnv.getenv = [inner = env.getenv](const std::string& name) {
    if (name == "QUILLPOST_API_URL" || name == "QUILLPOST_TOKEN") return std::string();
    return inner(name);
  };
  Result<Settings> s = loadConfig(fileEnv);
  if (!s.ok()) return s.err();
  if (s.value().baseURL == defaultAPIURL) s.value().baseURL.clear();
  return s;
}

Result<API> newAPI(const Env& env, bool requireToken) {
  Result<Settings> s = loadConfig(env);
  if (!s.ok()) return s.err();
  if (requireToken && s.value().token.empty()) return errNotConfigured;
  API api;
  api.BaseURL = s.value().baseURL;
  api.Token = s.value().token;
  api.HTTP = env.httpClient;
  return api;
}

// ---------------------------------------------------------------------------
// Asking and waiting: askAndPrint, waitForAnswer, printJSON.

namespace {

// Time limit of the request that posts a question or a notification.
constexpr Duration kPostLimit = std::chrono::seconds(30);
// The longest wait a poll asks the service to hold the request for.
constexpr int64_t kMaxPollWait = 25;
// Added to the poll wait to give each poll request its time limit.
constexpr Duration kPollSlack = std::chrono::seconds(15);
// The first back-off pause, and where it returns after a successful poll.
constexpr Duration kFirstBackoff = std::chrono::seconds(2);
// The back-off doubles only while it is below this.
constexpr Duration kBackoffDoubleBelow = std::chrono::seconds(10);
// The least time from the start of one pending poll to the next.
constexpr Duration kPollPacing = std::chrono::milliseconds(500);

// Whether err is (or wraps) an apiError for a client mistake that another
// poll cannot fix: 400 to 499, but not 408 or 429.
bool permanentPollError(const Error& err) {
  const auto* api = errorAs<apiError>(err);
  if (api == nullptr) return false;
  return api->Status >= 400 && api->Status <= 499 && api->Status != 408 && api->Status != 429;
}

}  // namespace

Duration minDuration(Duration a, Duration b) { return a < b ? a : b; }
Duration maxDuration(Duration a, Duration b) { return a > b ? a : b; }

Error printJSON(const Env& env, std::string_view json) {
  std::string line(json);
  line += '\n';
  return env.stdOut->write(line);
}

Error askAndPrint(const ContextPtr& ctx, const Env& env, const API& api, const AskRequest& req) {
  // The deadline counts from before the post: posting uses up the user's time.
  std::optional<TimePoint> deadline;
  if (req.TimeoutSeconds > 0) deadline = env.now() + std::chrono::seconds(req.TimeoutSeconds);

  std::string id;
  {
    ScopedContext postCtx(Context::withTimeout(ctx, kPostLimit));
    Result<std::string> asked = api.Ask(*postCtx, req);
    if (!asked.ok()) return asked.err();
    id = std::move(asked).value();
  }

  Result<Answer> answer = waitForAnswer(ctx, api, id, deadline, env);
  if (!answer.ok()) return answer.err();
  return printJSON(env, encodeAnswer(answer.value()));
}

Result<Answer> waitForAnswer(const ContextPtr& ctx, const API& api, const std::string& id,
                             std::optional<TimePoint> deadline, const Env& env) {
  Duration backoff = kFirstBackoff;
  for (;;) {
    int64_t wait = kMaxPollWait;
    if (deadline) {
      Duration remaining = *deadline - env.now();
      if (remaining <= Duration::zero()) return errAnswerTimeout;
      int64_t secs = (static_cast<int64_t>(remaining.count()) + 999999999) / 1000000000;
      wait = std::min(secs, kMaxPollWait);
    }
    if (ctx->done()) return newError("interrupted");

    TimePoint start = env.now();
    PollResult polled;
    {
      ScopedContext pollCtx(Context::withTimeout(ctx, std::chrono::seconds(wait) + kPollSlack));
      polled = api.PollAnswer(*pollCtx, id, wait);
    }

    if (polled.err) {
      if (permanentPollError(polled.err)) return polled.err;
      if (ctx->done()) return newError("interrupted");
      Duration pause = backoff;
      if (deadline) pause = minDuration(backoff, maxDuration(*deadline - env.now(), Duration::zero()));
      env.sleep(*ctx, pause);
      if (backoff < kBackoffDoubleBelow) backoff *= 2;
      continue;
    }

    backoff = kFirstBackoff;
    if (polled.outcome == pollOutcome::pollAnswered) return std::move(polled.answer);
    if (polled.outcome == pollOutcome::pollExpired) return errAnswerTimeout;

    Duration elapsed = env.now() - start;
    if (elapsed < kPollPacing) env.sleep(*ctx, kPollPacing - elapsed);
  }
}

// ---------------------------------------------------------------------------
// notify and ask.

namespace {

constexpr int64_t kMinTimeout = 5;
constexpr int64_t kMaxTimeout = 86400;

// The positional words joined with single spaces and trimmed.
std::string joinWords(const std::vector<std::string>& words) {
  return std::string(trimSpace(joinStrings(words, " ")));
}

}  // namespace

std::string orDefault(std::string_view a, std::string_view b) { return std::string(a.empty() ? b : a); }

void addSenderFlags(FlagSet& fs, sender& s) {
  fs.stringVar(&s.tool, "tool");
  fs.stringVar(&s.topic, "topic");
}

Result<std::pair<std::string, std::string>> sender::resolve(const Env& env) const {
  std::string envTool = env.getenv("QUILLPOST_TOOL");
  std::string envTopic = env.getenv("QUILLPOST_TOPIC");
  std::string finalTool(trimSpace(orDefault(trimSpace(tool), envTool)));
  std::string finalTopic(trimSpace(orDefault(trimSpace(topic), envTopic)));
  if (finalTool.empty()) {
    return usagef("--tool is required: say which tool is notifying, e.g. --tool \"Claude Code\" (or set %s)",
                  {"QUILLPOST_TOOL"});
  }
  if (finalTopic.empty()) {
    return usagef("--topic is required: say what this is about, e.g. --topic \"my-project\" (or set %s)",
                  {"QUILLPOST_TOPIC"});
  }
  return std::make_pair(finalTool, finalTopic);
}

Error checkTimeout(int64_t timeout) {
  if (timeout == 0 || (timeout >= kMinTimeout && timeout <= kMaxTimeout)) return nullptr;
  return usagef("--timeout must be between %d and %d seconds (omit it to wait without limit)",
                {kMinTimeout, kMaxTimeout});
}

Error cmdNotify(const ContextPtr& ctx, const std::vector<std::string>& args, const Env& env) {
  FlagSet fs;
  sender who;
  addSenderFlags(fs, who);
  bool reply = false;
  int64_t timeout = 0;
  fs.boolVar(&reply, "reply");
  fs.int64Var(&timeout, "timeout");

  Result<std::vector<std::string>> words = parseArgs(fs, args, {"reply"});
  if (!words.ok()) return usagef("%v", {words.err()});
  std::string summary = joinWords(words.value());
  if (summary.empty()) {
    return usagef(R"(notify needs a summary: quillpost notify "<summary>" --tool "<tool>" --topic "<topic>")");
  }
  auto resolved = who.resolve(env);
  if (!resolved.ok()) return resolved.err();
  const auto& [tool, topic] = resolved.value();
  if (Error err = checkTimeout(timeout)) return err;
  if (timeout != 0 && !reply) return usagef("--timeout only applies together with --reply");

  Result<API> api = newAPI(env, true);
  if (!api.ok()) return api.err();

  if (reply) {
    AskRequest req;
    req.Prompt = summary;
    req.TimeoutSeconds = timeout;
    req.Tool = tool;
    req.Topic = topic;
    return askAndPrint(ctx, env, api.value(), req);
  }

  ScopedContext notifyCtx(Context::withTimeout(ctx, kPostLimit));
  Result<NotifyResult> sent = api.value().Notify(*notifyCtx, summary, tool, topic);
  if (!sent.ok()) return sent.err();
  return printJSON(env, encodeJsonMap({{"delivered", sent.value().delivered}, {"id", sent.value().id}}));
}

Error cmdAsk(const ContextPtr& ctx, const std::vector<std::string>& args, const Env& env) {
  FlagSet fs;
  sender who;
  addSenderFlags(fs, who);
  std::string options;
  stringList option;
  bool multiple = false;
  int64_t timeout = 0;
  fs.stringVar(&options, "options");
  fs.listVar(&option, "option");
  fs.boolVar(&multiple, "multiple");
  fs.int64Var(&timeout, "timeout");

  Result<std::vector<std::string>> words = parseArgs(fs, args, {"multiple"});
  if (!words.ok()) return usagef("%v", {words.err()});
  std::string question = joinWords(words.value());
  if (question.empty()) {
    return usagef(
        R"(ask needs a question: quillpost ask "<question>" --tool "<tool>" --topic "<topic>" [--options a,b,c])");
  }
  auto resolved = who.resolve(env);
  if (!resolved.ok()) return resolved.err();
  const auto& [tool, topic] = resolved.value();
  if (Error err = checkTimeout(timeout)) return err;
  std::vector<std::string> choices = splitOptions(options, option.items);
  if (multiple && choices.empty()) return usagef("--multiple needs --options");

  Result<API> api = newAPI(env, true);
  if (!api.ok()) return api.err();

  AskRequest req;
  req.Prompt = question;
  req.Options = std::move(choices);
  req.AllowMultiple = multiple;
  req.TimeoutSeconds = timeout;
  req.Tool = tool;
  req.Topic = topic;
  return askAndPrint(ctx, env, api.value(), req);
}

// ---------------------------------------------------------------------------
// login.

namespace {

// Reads lines from a stream through a buffer of its own, so bytes read past
// one line stay for the next. Made once per login run and shared by its
// prompts.
class lineReader {
 public:
  explicit lineReader(Reader* r) : r_(r), buf_(4096) {}

  // Reads up to and including the next line feed into line. On end of
  // input or a read error, line holds what was read before it and the
  // error is returned.
  Error readLine(std::string& line) {
    line.clear();
    for (;;) {
      if (start_ < end_) {
        std::string_view avail(buf_.data() + start_, end_ - start_);
        size_t lf = avail.find('\n');
        size_t take = lf == std::string_view::npos ? avail.size() : lf + 1;
        line.append(avail.substr(0, take));
        start_ += take;
        if (lf != std::string_view::npos) return nullptr;
      }
      start_ = end_ = 0;
      if (r_ == nullptr) return newError("EOF");
      Result<size_t> n = r_->read(buf_.data(), buf_.size());
      if (!n.ok()) return n.err();
      if (n.value() == 0) return newError("EOF");
      end_ = n.value();
    }
  }

 private:
  Reader* r_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

const Error errNoInput = newError("no input");

// The time limit of each sign-in call.
constexpr Duration kLoginCallTimeout = std::chrono::seconds(30);

}  // namespace

Error cmdLogin(const ContextPtr& ctx, const std::vector<std::string>& args, const Env& env) {
  FlagSet fs;
  std::string apiURLFlag, emailFlag, nameFlag;
  fs.stringVar(&apiURLFlag, "api-url");
  fs.stringVar(&emailFlag, "email");
  fs.stringVar(&nameFlag, "name");
  Result<std::vector<std::string>> rest = parseArgs(fs, args, {});
  if (!rest.ok()) return usagef("%v", {rest.err()});
  if (!rest.value().empty()) return usagef("login takes no positional arguments");

  Result<Settings> inForce = loadConfig(env);
  if (!inForce.ok()) return inForce.err();

  bool apiURLGiven = !apiURLFlag.empty();
  std::string baseURL = apiURLGiven ? trimURL(apiURLFlag) : inForce.value().baseURL;
  API api{baseURL, "", env.httpClient};

  lineReader in(env.stdIn);
  // Shows label on stderr and gives the next line trimmed; a last line
  // without a line feed counts; nothing but blanks before the end of input
  // gives "no input".
  auto promptLine = [&](std::string_view label) -> Result<std::string> {
    (void)env.stdErr->write(label);
    std::string line;
    Error err = in.readLine(line);
    std::string trimmed(trimSpace(line));
    if (err && trimmed.empty()) return errNoInput;
    return trimmed;
  };

  std::string email(trimSpace(emailFlag));
  if (email.empty()) {
    Result<std::string> typed = promptLine("Email: ");
    if (!typed.ok()) return typed.err();
    email = std::move(typed).value();
  }

  {
    ScopedContext callCtx(Context::withTimeout(ctx, kLoginCallTimeout));
    if (Error err = api.requestLoginCode(*callCtx, email)) {
      return wrapError("could not request a sign-in code: ", err);
    }
  }

  Result<std::string> code = promptLine("We emailed you a 6-digit code. Enter it: ");
  if (!code.ok()) return code.err();

  std::string sessionId;
  {
    ScopedContext callCtx(Context::withTimeout(ctx, kLoginCallTimeout));
    Result<std::string> session = api.verifyLoginCode(*callCtx, email, code.value());
    if (!session.ok()) return wrapError("sign-in failed: ", session.err());
    sessionId = std::move(session).value();
  }

  std::string name(trimSpace(nameFlag));
  if (name.empty()) name = "quillpost on " + env.hostname();

  std::string token;
  {
    ScopedContext callCtx(Context::withTimeout(ctx, kLoginCallTimeout));
    Result<std::string> created = api.createToken(*callCtx, sessionId, name);
    if (!created.ok()) return wrapError("could not create an API token: ", created.err());
    token = std::move(created).value();
  }

  // The file keeps its own base URL unless --api-url names one; an
  // environment override never reaches it, and any old token is replaced.
  Result<Settings> fileView = loadConfigFile(env);
  if (!fileView.ok()) return fileView.err();
  std::string saveURL = apiURLGiven ? baseURL : fileView.value().baseURL;

  Result<std::string> path = saveConfig(env, saveURL, token);
  if (!path.ok()) return path.err();

  (void)env.stdErr->write(formatf("Signed in. API token %q saved to %s\n", {name, path.value()}));
  return nullptr;
}

// ---------------------------------------------------------------------------
// configure.

std::string maskToken(std::string_view token) {
  if (token.empty()) return "(not set)";
  if (token.size() <= 12) return "****";
  return std::string(token.substr(0, 12)) + "\xE2\x80\xA6";  // U+2026
}

Error cmdConfigure(const std::vector<std::string>& args, const Env& env) {
  FlagSet fs;
  std::string apiURL;
  std::string token;
  fs.stringVar(&apiURL, "api-url");
  fs.stringVar(&token, "token");
  Result<std::vector<std::string>> positional = parseArgs(fs, args, {});
  if (!positional.ok()) return usagef("%v", {positional.err()});
  if (!positional.value().empty()) return usagef("configure takes no positional arguments");

  Result<Settings> file = loadConfigFile(env);
  if (!file.ok()) return file.err();

  if (apiURL.empty() && token.empty()) {
    Result<std::string> path = configPath(env);
    (void)env.stdOut->write(formatf("config file: %s\napi_url: %s\ntoken: %s\n",
                                    {path.ok() ? path.value() : std::string(),
                                     orDefault(file.value().baseURL, std::string(defaultAPIURL) + " (default)"),
                                     maskToken(file.value().token)}));
    return nullptr;
  }

  std::string newURL = apiURL.empty() ? file.value().baseURL : trimURL(apiURL);
  std::string newToken = token.empty() ? file.value().token : std::string(trimSpace(token));
  Result<std::string> saved = saveConfig(env, newURL, newToken);
  if (!saved.ok()) return saved.err();
  (void)env.stdErr->write(formatf("saved %s\n", {saved.value()}));
  return nullptr;
}

}  // namespace qp
