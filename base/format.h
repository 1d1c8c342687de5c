// A small printf for messages: %s (text unchanged), %d (integer), %q
// (quoted, see quote()), %v (text, integer or an error's message) and %%.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qp {

// One argument of formatf: a text, an integer or an error.
class FmtArg {
 public:
  FmtArg(std::string_view s) : text_(s) {}             // NOLINT(google-explicit-constructor)
  FmtArg(std::string s) : text_(std::move(s)) {}       // NOLINT(google-explicit-constructor)
  FmtArg(const char* s) : text_(s) {}                  // NOLINT(google-explicit-constructor)
  FmtArg(int64_t v) : text_(std::to_string(v)) {}      // NOLINT(google-explicit-constructor)
  FmtArg(int v) : text_(std::to_string(v)) {}          // NOLINT(google-explicit-constructor)
  FmtArg(const Error& e) : text_(e.message()) {}       // NOLINT(google-explicit-constructor)
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Formats fmt with args in order. A verb without an argument is written
// as "%!v(MISSING)"; a surplus argument is ignored.
std::string formatf(std::string_view fmt, std::initializer_list<FmtArg> args);

}  // namespace qp
