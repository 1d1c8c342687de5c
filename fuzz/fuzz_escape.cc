// Fuzzes query encoding, path-segment escaping and message quoting: the
// output uses only the allowed characters and decodes back to the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "cli/client.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes %XX (upper-case hex only) and, for queries, "+" as a space.
std::string unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) __builtin_trap();
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) __builtin_trap();
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);

  std::string seg = qp::escapePathSegment(in);
  for (char c : seg) {
    if (c == '/' || c == '?' || c == '#' || c == ' ' || static_cast<unsigned char>(c) >= 0x80) __builtin_trap();
  }
  if (unescape(seg, false) != in) __builtin_trap();

  std::string q = qp::encodeQuery({{"k", {in}}});
  if (q.rfind("k=", 0) != 0) __builtin_trap();
  for (char c : q.substr(2)) {
    if (c == '&' || c == '=' || c == ' ' || static_cast<unsigned char>(c) >= 0x80) __builtin_trap();
  }
  if (unescape(q.substr(2), true) != in) __builtin_trap();

  std::string quoted = qp::quote(in);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') __builtin_trap();
  for (char c : quoted) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();
  }
  for (std::string_view rest = quoted; !rest.empty();) {
    qp::DecodedRune d = qp::decodeRune(rest);
    if (d.rune == qp::kReplacementChar && d.size == 1) __builtin_trap();
    rest.remove_prefix(d.size);
  }
  return 0;
}
