#include "cli/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "base/io.h"
#include "base/text.h"

namespace qp {

const char* const defaultAPIURL = "https://api.quillpost.app";

namespace {

// "<op> <path>: <reason>", the reason being the system's text for err
// with its first letter in lower case ("open /x: permission denied").
Error pathError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += reason;
  return newError(std::move(msg));
}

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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return s;
    return pathError("open", path, err);
  }
  std::vector<char> buf(size_t{32} * 1024);
  std::string line;
  bool stopped = false;
  Error readErr;
  while (!stopped) {
    ssize_t got = ::read(fd, buf.data(), buf.size());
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
  ::close(fd);
  if (readErr) return readErr;
  return s;
}

// The directory part of a path: everything before its last "/", cleaned;
// "." for a path without one.
std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return cleanPath(std::string_view(path).substr(0, slash + 1));
}

// Creates dir and each missing parent with mode 0700; existing directories
// are left as they are. Fails with "mkdir <dir>: <reason>".
Error makeDirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return pathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = dirOf(dir);
  if (parent != dir) {
    if (Error err = makeDirs(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    return pathError("mkdir", dir, err);
  }
  // The mode exactly, whatever the file-creation mask took away.
  if (::chmod(dir.c_str(), 0700) != 0) return pathError("chmod", dir, errno);
  return nullptr;
}

// The file that writing to path replaces: path itself, or the end of its
// chain of symbolic links (which need not exist yet).
Result<std::string> resolveLinks(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops < 40; hops++) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return p;
      return pathError("lstat", p, errno);
    }
    if (!S_ISLNK(st.st_mode)) return p;
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return pathError("readlink", p, errno);
    if (static_cast<size_t>(n) >= buf.size()) continue;  // grew meanwhile: look again
    std::string target(buf.data(), static_cast<size_t>(n));
    if (!target.empty() && target[0] == '/') {
      p = target;
    } else {
      // Relative to the link's own directory.
      size_t slash = p.rfind('/');
      if (slash == std::string::npos) {
        p = target;
      } else {
        p.resize(slash + 1);
        p += target;
      }
    }
  }
  return pathError("open", path, ELOOP);
}

// Replaces the file at target with text, mode exactly 0600: the text goes
// to a new file beside it which is synced and then renamed over target, so
// target holds either the old or the whole new text. Errors name the
// operation and target; the temporary file never stays behind.
Error replaceFile(const std::string& target, std::string_view text) {
  std::string dir = dirOf(target);
  size_t slash = target.rfind('/');
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  for (int tries = 0; fd < 0; tries++) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", rd(), rd());
    tmp = dir;
    if (dir != "/") tmp += '/';
    tmp += '.';
    tmp += base;
    tmp += ".tmp-";
    tmp += suffix;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && (errno != EEXIST || tries >= 100)) return pathError("open", target, errno);
  }
  auto fail = [&](std::string_view op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return pathError(op, target, err);
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  if (int err = writeFull(fd, text)) return fail("write", err);
  if (::fsync(fd) != 0) return fail("sync", errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename", errno);
  // Make the rename itself durable; a directory that cannot be synced
  // still holds the new file, so that failure is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return nullptr;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." elements of a relative path, kept
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        dotdots++;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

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
  if (Error err = makeDirs(dirOf(path.value()))) return err;
  Result<std::string> target = resolveLinks(path.value());
  if (!target.ok()) return target.err();
  if (Error err = replaceFile(target.value(), formatConfig(baseURL, token))) return err;
  return path;
}

}  // namespace qp
