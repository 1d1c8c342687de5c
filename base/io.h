// Byte streams: the small reader and writer interfaces that stand for the
// process's standard streams, with file-descriptor and in-memory forms.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qp {

// A source of bytes. read() gives the number of bytes read, 0 at end of
// input, or an error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// A sink of bytes. write() writes all of data or gives an error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error write(std::string_view data) = 0;
};

// Reads a file descriptor it does not own; retries on EINTR.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> read(char* buf, size_t n) override;

 private:
  int fd_;
};

// Writes a file descriptor it does not own, all of the data in as few
// write calls as the kernel allows; retries on EINTR.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error write(std::string_view data) override;

 private:
  int fd_;
};

// Reads from a fixed string (tests and fakes).
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Collects everything written (tests and fakes).
class StringWriter final : public Writer {
 public:
  Error write(std::string_view data) override {
    data_.append(data);
    return nullptr;
  }
  const std::string& str() const { return data_; }

 private:
  std::string data_;
};

// Writes all of data to fd, retrying short writes and EINTR; gives 0, or
// the errno of the write that failed.
int writeFull(int fd, std::string_view data);

// An error for a failed system call: "<what>: <strerror(errno)>".
Error errnoError(const std::string& what, int err);

}  // namespace qp
