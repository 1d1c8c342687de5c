#include "cli/config.h"

#include "base/files.h"
#include "base/keyvalue.h"
#include "base/text.h"

namespace qp {

const char* const defaultAPIURL = "https://api.quillpost.app";

namespace {

// Takes the program's two keys from one line; other lines are ignored.
// Always gives true: nothing in the file stops the reading.
bool takeLine(Settings& s, const KeyValueLine& line) {
  if (line.hasEquals && line.key == "api_url") s.baseURL = std::string(line.value);
  if (line.hasEquals && line.key == "token") s.token = std::string(line.value);
  return true;
}

// The settings the file at path holds. A missing file gives empty
// settings; any other failure "open|read <path>: <reason>". Reading stops
// at the first overlong line.
Result<Settings> readConfigFile(const std::string& path) {
  Settings s;
  auto scan = readKeyValueFile(path, [&s](const KeyValueLine& line) { return takeLine(s, line); });
  if (!scan.ok()) return scan.err();
  return s;
}

}  // namespace

Result<std::string> configPath(const Env& env) {
  std::string explicitPath = env.getenv("QUILLPOST_CONFIG");
  if (!explicitPath.empty()) return explicitPath;
  std::string xdg = env.getenv("XDG_CONFIG_HOME");
  if (!xdg.empty()) return cleanPath(xdg + "/quillpost/config");
  std::string home = env.getenv("HOME");
  if (!home.empty()) return cleanPath(home + "/.config/quillpost/config");
  return newError("cannot locate the config directory: HOME is not set");
}

Settings parseConfig(std::string_view text) {
  Settings s;
  (void)scanKeyValues(text, [&s](const KeyValueLine& line) { return takeLine(s, line); });
  return s;
}

// ---------------------------------------------------------------------------
// The settings layers, in one place. From the bottom up:
//
//   default      the built-in base URL (defaultAPIURL); no token;
//   file         api_url and token of the settings file;
//   environment  QUILLPOST_API_URL and QUILLPOST_TOKEN, unchanged (the
//                settings in force only: the file-only view skips them);
//   flag         a command's --api-url and --token (withFlags).
//
// A layer replaces the value below it only with a value that is not empty
// (a flag: one given not empty, even if it is blank once trimmed; see
// withFlags). The chosen base URL then loses its trailing "/" (so one made only of "/"
// is empty, not the default). A file naming the built-in URL names none of
// its own: that URL keeps the default origin, and writing the file back
// leaves api_url empty.

namespace {

// Lays value from the layer `from` over field, unless value is empty.
void layOver(std::string& field, Origin& origin, std::string value, Origin from) {
  if (value.empty()) return;
  field = std::move(value);
  origin = from;
}

// The default, file and (with withEnvironment) environment layers.
Result<Settings> layered(const Env& env, bool withEnvironment) {
  Settings s;
  s.baseURL = defaultAPIURL;
  // An unlocatable file counts as a missing one.
  if (Result<std::string> path = configPath(env); path.ok()) {
    Result<Settings> file = readConfigFile(path.value());
    if (!file.ok()) return file.err();
    layOver(s.baseURL, s.baseURLOrigin, std::move(file.value().baseURL), Origin::File);
    layOver(s.token, s.tokenOrigin, std::move(file.value().token), Origin::File);
  }
  if (withEnvironment) {
    layOver(s.baseURL, s.baseURLOrigin, env.getenv("QUILLPOST_API_URL"), Origin::Environment);
    layOver(s.token, s.tokenOrigin, env.getenv("QUILLPOST_TOKEN"), Origin::Environment);
  }
  s.baseURL = withoutTrailingSlashes(s.baseURL);
  if (s.baseURLOrigin == Origin::File && s.baseURL == defaultAPIURL) s.baseURLOrigin = Origin::Default;
  return s;
}

}  // namespace

Result<Settings> loadConfig(const Env& env) { return layered(env, true); }

Result<Settings> loadConfigFile(const Env& env) {
  Result<Settings> s = layered(env, false);
  if (!s.ok()) return s.err();
  if (s.value().baseURLOrigin == Origin::Default) s.value().baseURL.clear();
  return s;
}

Settings withFlags(Settings s, std::string_view apiURL, std::string_view token) {
  // Given is given: a flag of blanks replaces the value with "".
  if (!apiURL.empty()) {
    s.baseURL = trimURL(apiURL);
    s.baseURLOrigin = Origin::Flag;
  }
  if (!token.empty()) {
    s.token = std::string(trimSpace(token));
    s.tokenOrigin = Origin::Flag;
  }
  return s;
}

std::string trimURL(std::string_view s) { return withoutTrailingSlashes(trimSpace(s)); }

std::string withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string formatConfig(std::string_view baseURL, std::string_view token) {
  std::string text = "# quillpost configuration\napi_url=";
  text += baseURL;
  text += "\ntoken=";
  text += token;
  text += "\n";
  return text;
}

Result<std::string> saveConfig(const Env& env, std::string_view baseURL, std::string_view token) {
  Result<std::string> path = configPath(env);
  if (!path.ok()) return path.err();
  if (Error err = makeDirs(dirOf(path.value()), 0700)) return err;
  Result<std::string> target = resolveLinks(path.value());
  if (!target.ok()) return target.err();
  if (Error err = replaceFile(target.value(), formatConfig(baseURL, token), 0600)) return err;
  return path;
}

}  // namespace qp
