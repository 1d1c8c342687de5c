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
  std::shared_ptr<const ErrorBase> cause() const override { return cause_.ptr(); }

 private:
  std::string prefix_;
  Error cause_;
};

}  // namespace

Error newError(std::string message) { return makeError<SimpleError>(std::move(message)); }

Error wrapError(std::string prefix, Error cause) {
  return makeError<WrappedError>(std::move(prefix), std::move(cause));
}

bool errorIs(const Error& err, const Error& target) {
  if (!target) return !err;
  for (const ErrorBase* e = err.get(); e != nullptr; e = e->cause().get()) {
    if (e == target.get()) return true;
  }
  return false;
}

}  // namespace qp
