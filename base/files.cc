#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "base/io.h"

namespace qp {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset() {
  if (fd_ >= 0) (void)::close(release());
}

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  return ::close(release()) == 0 ? 0 : errno;
}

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

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return cleanPath(std::string_view(path).substr(0, slash + 1));
}

Error makeDirs(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return pathError("mkdir", dir, ENOTDIR);
  }
  std::string parent = dirOf(dir);
  if (parent != dir) {
    if (Error err = makeDirs(parent, mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    return pathError("mkdir", dir, err);
  }
  // The mode exactly, whatever the file-creation mask took away.
  if (::chmod(dir.c_str(), mode) != 0) return pathError("chmod", dir, errno);
  return nullptr;
}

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

Error replaceFile(const std::string& target, std::string_view text, mode_t mode) {
  std::string dir = dirOf(target);
  size_t slash = target.rfind('/');
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::random_device rd;
  std::string tmp;
  UniqueFd fd;
  for (int tries = 0; !fd.valid(); tries++) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", rd(), rd());
    tmp = dir;
    if (dir != "/") tmp += '/';
    tmp += '.';
    tmp += base;
    tmp += ".tmp-";
    tmp += suffix;
    fd = UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd.valid() && (errno != EEXIST || tries >= 100)) return pathError("open", target, errno);
  }
  auto fail = [&](std::string_view op, int err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return pathError(op, target, err);
  };
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  if (int err = writeFull(fd.get(), text)) return fail("write", err);
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (int err = fd.close()) return fail("close", err);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename", errno);
  // Make the rename itself durable; a directory that cannot be synced
  // still holds the new file, so that failure is not reported.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.valid()) (void)::fsync(dfd.get());
  return nullptr;
}

}  // namespace qp
