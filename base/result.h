// Result<T>: a value or an error, the return type of every fallible
// operation that also produces a value.
#pragma once

#include <cassert>
#include <utility>

#include "base/error.h"

namespace qp {

// Holds either a value (ok) or an error. Reading value() of a failed
// result is a programming error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}       // NOLINT(google-explicit-constructor)
  Result(Error err) : err_(std::move(err)) { assert(err_); }  // NOLINT(google-explicit-constructor)

  bool ok() const { return !err_; }
  const Error& err() const { return err_; }
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }

 private:
  T value_{};
  Error err_;
};

}  // namespace qp
