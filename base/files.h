// Files and directories: an owning file descriptor, lexical path cleaning,
// directory creation, symbolic-link resolution and the atomic replacement
// of a file. Errors read "<op> <path>: <reason>" (pathError).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace qp {

// Owns one file descriptor and closes it when destroyed; -1 holds none.
// Movable, not copyable.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the descriptor.
  int release();
  // Closes the descriptor held (if any), ignoring the result.
  void reset();
  // Closes the descriptor held and gives 0, or the errno of close (the
  // descriptor is gone either way). For writes whose close must be checked.
  int close();

 private:
  int fd_ = -1;
};

// "<op> <path>: <reason>", the reason being the system's text for err
// with its first letter in lower case ("open /x: permission denied").
Error pathError(std::string_view op, std::string_view path, int err);

// Cleans a path lexically: repeated separators collapse, "." elements
// go, ".." elements resolve against the one before, no trailing "/".
std::string cleanPath(std::string_view path);

// The directory part of a path: everything before its last "/", cleaned;
// "." for a path without one.
std::string dirOf(const std::string& path);

// Creates dir and each missing parent with exactly mode; existing
// directories are left as they are. Fails with "mkdir <dir>: <reason>"
// (or "chmod ...").
Error makeDirs(const std::string& dir, mode_t mode);

// The file that writing to path replaces: path itself, or the end of its
// chain of symbolic links (which need not exist yet). Fails with
// "lstat|readlink <link>: <reason>", or "open <path>: too many levels of
// symbolic links" after 40 links.
Result<std::string> resolveLinks(const std::string& path);

// Replaces the file at target with text, mode exactly mode: the text goes
// to a new file beside it which is synced and then renamed over target, so
// target holds either the old or the whole new text. Errors name the
// operation and target; the temporary file never stays behind.
Error replaceFile(const std::string& target, std::string_view text, mode_t mode);

}  // namespace qp
