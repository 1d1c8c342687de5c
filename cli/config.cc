#include "cli/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace qp {

const char* const defaultAPIURL = "https://api.quillpost.app";

namespace {

bool isQuote(char c) { return c == '"' || c == '\''; }

// Takes one line of the file (without its line feed) into s. Gives false
// when the line is too long: the reading stops there and the line counts
// for nothing.
bool takeLine(Settings& s, std::string_view line) {
  if (line.size() > kMaxConfigLine) return false;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trimSpace(line);
  if (line.empty() || line[0] == '#') return true;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return true;
  std::string_view key = trimSpace(line.substr(0, eq));
  std::string_view value = trimSpace(line.substr(eq + 1));
  while (!value.empty() && isQuote(value.front())) value.remove_prefix(1);
  while (!value.empty() && isQuote(value.back())) value.remove_suffix(1);
  if (key == "api_url") {
    s.baseURL = std::string(value);
  } else if (key == "token") {
    s.token = std::string(value);
  }
  return true;
}

// The settings the file at path holds. A missing file gives empty
// settings; any other failure "open|read <path>: <reason>". Holds at most
// one line and one buffer in memory, so an endless file ends the reading
// at its first overlong line.
Result<Settings> readConfigFile(const std::string& path) {
  Settings s;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    if (err == ENOENT) return s;
    return pathError("open", path, err);
  }
  std::vector<char> buf(size_t{32} * 1024);
  std::string line;
  bool stopped = false;
  Error readErr;
  while (!stopped) {
    ssize_t got = ::read(fd.get(), buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      readErr = pathError("read", path, errno);
      break;
    }
    if (got == 0) {
      // A last line without a line feed is a line too.
      if (!line.empty()) stopped = !takeLine(s, line);
      break;
    }
    std::string_view chunk(buf.data(), static_cast<size_t>(got));
    while (!chunk.empty() && !stopped) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (line.size() + piece.size() > kMaxConfigLine) {
        // Too long already, whether or not its line feed comes later.
        stopped = true;
        break;
      }
      line.append(piece);
      if (nl == std::string_view::npos) break;
      stopped = !takeLine(s, line);
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  if (readErr) return readErr;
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
  for (;;) {
    size_t nl = text.find('\n');
    if (!takeLine(s, text.substr(0, nl))) break;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return s;
}

Result<Settings> loadConfig(const Env& env) {
  Settings s;
  Result<std::string> path = configPath(env);
  if (path.ok()) {
    Result<Settings> file = readConfigFile(path.value());
    if (!file.ok()) return file.err();
    s = std::move(file).value();
  }
  std::string url = env.getenv("QUILLPOST_API_URL");
  if (!url.empty()) s.baseURL = url;
  std::string token = env.getenv("QUILLPOST_TOKEN");
  if (!token.empty()) s.token = token;
  if (s.baseURL.empty()) s.baseURL = defaultAPIURL;
  while (!s.baseURL.empty() && s.baseURL.back() == '/') s.baseURL.pop_back();
  return s;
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

}  // namespace qp
