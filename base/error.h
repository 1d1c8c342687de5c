// Error values: a message, an optional wrapped cause, and recognition by
// kind (dynamic type) or by identity through any depth of wrapping.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace qp {

// The interface every error kind implements. Kinds are told apart with
// errorAs<T>, never by their text.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  // The text shown to the user: the whole chain, prefixes included.
  virtual std::string message() const = 0;
  // The wrapped error, or null when this error wraps nothing.
  virtual const ErrorBase* cause() const { return nullptr; }
};

// A shared, immutable error value; empty means "no error".
class Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): `return nullptr;` reads as "no error"
  explicit Error(std::shared_ptr<const ErrorBase> p) : p_(std::move(p)) {}

  explicit operator bool() const { return p_ != nullptr; }
  // The message of the outermost error; empty for no error.
  std::string message() const { return p_ ? p_->message() : std::string(); }
  const ErrorBase* get() const { return p_.get(); }
  const std::shared_ptr<const ErrorBase>& ptr() const { return p_; }

  // Identity: the same error value, not an equal text.
  friend bool operator==(const Error& a, const Error& b) { return a.p_ == b.p_; }

 private:
  std::shared_ptr<const ErrorBase> p_;
};

// A plain error carrying only its message.
Error newError(std::string message);

// Wraps cause so that the message reads prefix + cause's message, while
// the cause stays reachable for errorIs and errorAs ("sign-in failed: %w").
Error wrapError(std::string prefix, Error cause);

// Reports whether err is target, or wraps it at any depth.
bool errorIs(const Error& err, const Error& target);

namespace detail {
// The first error in err's chain (the error itself first) for which pred
// holds, or null.
const ErrorBase* findError(const ErrorBase* err, bool (*pred)(const ErrorBase*, const void*), const void* arg);
}  // namespace detail

// Finds the first error of kind T in err's chain, or null.
template <class T>
const T* errorAs(const Error& err) {
  auto isT = [](const ErrorBase* e, const void*) { return dynamic_cast<const T*>(e) != nullptr; };
  return dynamic_cast<const T*>(detail::findError(err.get(), isT, nullptr));
}

// Makes an Error of kind T from its constructor arguments.
template <class T, class... Args>
Error makeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

}  // namespace qp
