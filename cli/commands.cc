#include "cli/commands.h"

#include <string_view>

#include "base/format.h"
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

Result<Settings> loadConfigFile(const Env&) { return newError("not built yet"); }
Result<API> newAPI(const Env&, bool) { return newError("not built yet"); }

// ---------------------------------------------------------------------------
// Asking and waiting: askAndPrint, waitForAnswer, printJSON.

Error askAndPrint(const ContextPtr&, const Env&, const API&, const AskRequest&) { return newError("not built yet"); }

// ---------------------------------------------------------------------------
// notify and ask.

Error cmdNotify(const ContextPtr&, const std::vector<std::string>&, const Env&) { return newError("not built yet"); }
Error cmdAsk(const ContextPtr&, const std::vector<std::string>&, const Env&) { return newError("not built yet"); }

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
  FlagSet fs("login");
  std::string apiURLFlag, emailFlag, nameFlag;
  fs.stringVar(&apiURLFlag, "api-url", "API base URL");
  fs.stringVar(&emailFlag, "email", "your account email");
  fs.stringVar(&nameFlag, "name", "name of the API token (default: quillpost on <hostname>)");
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

Error cmdConfigure(const std::vector<std::string>&, const Env&) { return newError("not built yet"); }

}  // namespace qp
