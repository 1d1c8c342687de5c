/*
 * Moves bytes over POSIX descriptors, restarting calls that a signal interrupts and turning other
 * failures into Error values; the string reader serves the same interface from memory.
 */
#include "base/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qp {

Error errnoError(const std::string& what, int err) { return newError(what + ": " + std::strerror(err)); }

Result<size_t> FdReader::read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return errnoError("read", errno);
  }
}

int writeFull(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(put));
  }
  return 0;
}

Error FdWriter::write(std::string_view data) {
  if (int err = writeFull(fd_, data)) return errnoError("write", err);
  return nullptr;
}

Result<size_t> StringReader::read(char* buf, size_t n) {
  // pos_ never passes data_.size(), so the subtraction can't wrap; once they are equal k is 0,
  // which means end of input.
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace qp
