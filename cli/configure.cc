#include "cli/configure.h"

#include "base/flags.h"
#include "base/format.h"
#include "cli/config.h"

namespace qp {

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
                                     file.value().baseURLOrigin == Origin::Default
                                         ? std::string(defaultAPIURL) + " (default)"
                                         : file.value().baseURL,
                                     maskToken(file.value().token)}));
    return nullptr;
  }

  Settings next = withFlags(file.value(), apiURL, token);
  Result<std::string> saved = saveConfig(env, next.baseURL, next.token);
  if (!saved.ok()) return saved.err();
  (void)env.stdErr->write(formatf("saved %s\n", {saved.value()}));
  return nullptr;
}

}  // namespace qp
