// The settings file: where it lives, its format, the settings in force
// (file, then environment, then default) and writing it.
#pragma once

#include <string>
#include <string_view>

#include "base/env.h"
#include "base/keyvalue.h"
#include "base/result.h"

namespace qp {

// Where a setting's value came from. The layers stack in this order, each
// replacing what the ones before it gave (see config.cc).
enum class Origin { Default, File, Environment, Flag };

// The two settings; an empty string means absent.
struct Settings {
  std::string baseURL;
  std::string token;
  // The layer each value came from.
  Origin baseURLOrigin = Origin::Default;
  Origin tokenOrigin = Origin::Default;
};

// The longest line the reader takes, in bytes (without its line feed).
constexpr size_t kMaxConfigLine = kMaxKeyValueLine;

// The file's path: QUILLPOST_CONFIG verbatim, else XDG_CONFIG_HOME/quillpost/config,
// else HOME/.config/quillpost/config; else "cannot locate the config
// directory: HOME is not set".
Result<std::string> configPath(const Env& env);

// Reads the settings from the file's text; never fails. Reading stops at
// the first line longer than kMaxConfigLine. The file reader feeds the
// same line rules one bounded line at a time.
Settings parseConfig(std::string_view text);

// The settings in force: the default, file and environment layers (a
// missing file counts as empty). Read errors other than not-found are
// returned ("read /path: is a directory").
Result<Settings> loadConfig(const Env& env);

// The settings of the file alone: the default and file layers, with a
// base URL of default origin given as "" (so writing the view back never
// pins the built-in URL). Fails as loadConfig does.
Result<Settings> loadConfigFile(const Env& env);

// s with a command's --api-url and --token laid over it (flag origin): a
// flag given with a non-empty value wins, the URL cleaned by trimURL and
// the token trimmed of blanks (either may end up empty).
Settings withFlags(Settings s, std::string_view apiURL, std::string_view token);

// s without surrounding white space and then without trailing "/": a base
// URL typed on the command line.
std::string trimURL(std::string_view s);

// s without its trailing "/" characters; the one place a base URL loses them.
std::string withoutTrailingSlashes(std::string_view s);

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
