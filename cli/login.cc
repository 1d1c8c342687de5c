#include "cli/login.h"

#include <chrono>
#include <utility>

#include "base/flags.h"
#include "base/format.h"
#include "base/text.h"
#include "cli/client.h"
#include "cli/config.h"

namespace qp {

namespace {

// Reads lines from a stream through a buffer of its own, so bytes read past
// one line stay for the next. Made once per login run and shared by its
// prompts.
class LineReader {
 public:
  explicit LineReader(Reader* r) : r_(r), buf_(4096) {}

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

  API api{withFlags(inForce.value(), apiURLFlag, "").baseURL, "", env.httpClient};

  LineReader in(env.stdIn);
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
  Result<std::string> path = saveConfig(env, withFlags(fileView.value(), apiURLFlag, "").baseURL, token);
  if (!path.ok()) return path.err();

  (void)env.stdErr->write(formatf("Signed in. API token %q saved to %s\n", {name, path.value()}));
  return nullptr;
}

}  // namespace qp
