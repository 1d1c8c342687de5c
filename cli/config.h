// The settings file: where it lives, its format, the settings in force
// (file, then environment, then default) and writing it.
#pragma once

#include <string>
#include <string_view>

#include "base/env.h"
#include "base/result.h"

namespace qp {

// The two settings; an empty string means absent.
struct Settings {
  std::string baseURL;
  std::string token;
};

// The longest line the reader takes, in bytes (without its line feed).
constexpr size_t kMaxConfigLine = 65535;

// The file's path: QUILLPOST_CONFIG verbatim, else XDG_CONFIG_HOME/quillpost/config,
// else HOME/.config/quillpost/config; else "cannot locate the config
// directory: HOME is not set".
Result<std::string> configPath(const Env& env);

// Reads the settings from the file's text; never fails. Reading stops at
// the first line longer than kMaxConfigLine. The file reader feeds the
// same line rules one bounded line at a time.
Settings parseConfig(std::string_view text);

// The settings in force: the file (missing counts as empty), then
// QUILLPOST_API_URL and QUILLPOST_TOKEN, then the default base URL, and
// trailing "/" removed. Read errors other than not-found are returned
// ("read /path: is a directory").
Result<Settings> loadConfig(const Env& env);

// The settings of the file alone: environment overrides ignored, and a base
// URL equal to defaultAPIURL given as "".
Result<Settings> loadConfigFile(const Env& env);

// The file's text: "# quillpost configuration\napi_url=%s\ntoken=%s\n".
std::string formatConfig(std::string_view baseURL, std::string_view token);

// Writes the file (0600, missing directories 0700) without ever leaving a
// partly written file in place: the new text is synced beside it and
// renamed over it (over a symbolic link's final target, the links kept).
// Gives the path written, or "<op> <path>: <reason>" with the old file intact.
Result<std::string> saveConfig(const Env& env, std::string_view baseURL, std::string_view token);

// The built-in base URL of the service, without a trailing "/".
extern const char* const defaultAPIURL;

}  // namespace qp
