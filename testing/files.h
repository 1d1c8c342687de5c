// File helpers for tests: a temporary directory removed with everything
// in it, and whole-file reads and writes.
#pragma once

#include <sys/types.h>

#include <string>

namespace qp::testing {

// A fresh directory under the system's temporary directory (mode 0755, so
// an unprivileged child can reach it), removed at the end even where a
// test left directories inside it unwritable.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "quillpost-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rest) const { return path_ + "/" + rest; }

 private:
  std::string path_;
};

// The whole content of a file; "" when it cannot be read.
std::string readFile(const std::string& path);

// Writes text as the whole file (creating missing parent directories) and
// sets its permission bits to mode.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644);

// A file's permission bits, or 0 when it does not exist.
mode_t fileMode(const std::string& path);

}  // namespace qp::testing
