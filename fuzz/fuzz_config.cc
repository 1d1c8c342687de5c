// Fuzzes the settings file parser; what it reads and writes back must
// read the same again when the values survive the format.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text.h"
#include "cli/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  qp::Settings s = qp::parseConfig(text);
  qp::Settings again = qp::parseConfig(qp::formatConfig(s.baseURL, s.token));
  // Values survive the format unless they begin or end with white space
  // or a quote, hold a line feed, or make a line too long.
  auto plain = [](const std::string& v) {
    auto isQuote = [](char c) { return c == '"' || c == '\''; };
    return qp::trimSpace(v) == v && (v.empty() || (!isQuote(v.front()) && !isQuote(v.back()))) &&
           v.find('\n') == std::string::npos && v.size() < 60000;
  };
  if (plain(s.baseURL) && again.baseURL != s.baseURL) __builtin_trap();
  if (plain(s.token) && again.token != s.token) __builtin_trap();
  return 0;
}
