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
  std::vector<std::shared_ptr<const ErrorBase>> causes() const override { return {cause_.ptr()}; }

 private:
  std::string prefix_;
  Error cause_;
};

class MultiError final : public ErrorBase {
 public:
  MultiError(std::string msg, std::vector<Error> causes) : msg_(std::move(msg)), causes_(std::move(causes)) {}
  std::string message() const override { return msg_; }
  std::vector<std::shared_ptr<const ErrorBase>> causes() const override {
    std::vector<std::shared_ptr<const ErrorBase>> out;
    for (const Error& e : causes_) {
      if (e) out.push_back(e.ptr());
    }
    return out;
  }

 private:
  std::string msg_;
  std::vector<Error> causes_;
};

}  // namespace

Error newError(std::string message) { return makeError<SimpleError>(std::move(message)); }

Error wrapError(std::string prefix, Error cause) {
  return makeError<WrappedError>(std::move(prefix), std::move(cause));
}

Error wrapErrors(std::string message, std::vector<Error> causes) {
  return makeError<MultiError>(std::move(message), std::move(causes));
}

namespace detail {

const ErrorBase* findError(const ErrorBase* err, bool (*pred)(const ErrorBase*, const void*), const void* arg) {
  if (err == nullptr) return nullptr;
  if (pred(err, arg)) return err;
  for (const auto& c : err->causes()) {
    if (const ErrorBase* found = findError(c.get(), pred, arg)) return found;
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
