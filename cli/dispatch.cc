#include "cli/dispatch.h"

#include <string>

#include "base/flags.h"
#include "base/format.h"
#include "cli/configure.h"
#include "cli/login.h"
#include "cli/notify_ask.h"
#include "cli/version.h"
#include "cli/wait.h"

namespace qp {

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

}  // namespace qp
