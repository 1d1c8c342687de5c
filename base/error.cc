#include "base/error.h"

namespace qp {
namespace {

class SimpleError final : public ErrorBase {
 public:
  explicit SimpleError(std::string msg) : msg_(std::move(msg)) {}
  std::string message() const override { return msg_; }

 private:
  std::string msg_;
};

class WrappedError final : public ErrorBase {
 public:
  WrappedError(std::string prefix, Error cause) : prefix_(std::move(prefix)), cause_(std::move(cause)) {}
  std::string message() const override { return prefix_ + cause_.message(); }
  const ErrorBase* cause() const override { return cause_.get(); }

 private:
  std::string prefix_;
  Error cause_;
};

}  // namespace

Error newError(std::string message) { return makeError<SimpleError>(std::move(message)); }

Error wrapError(std::string prefix, Error cause) {
  return makeError<WrappedError>(std::move(prefix), std::move(cause));
}

namespace detail {

const ErrorBase* findError(const ErrorBase* err, bool (*pred)(const ErrorBase*, const void*), const void* arg) {
  for (; err != nullptr; err = err->cause()) {
    if (pred(err, arg)) return err;
  }
  return nullptr;
}

}  // namespace detail

bool errorIs(const Error& err, const Error& target) {
  if (!target) return !err;
  auto same = [](const ErrorBase* e, const void* t) { return e == t; };
  return detail::findError(err.get(), same, target.get()) != nullptr;
}

}  // namespace qp
