// Round trip: what the encoder writes decodes back to the same text, with
// each invalid UTF-8 byte replaced by U+FFFD.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string want;
  for (std::string_view rest = in; !rest.empty();) {
    qp::DecodedRune d = qp::decodeRune(rest);
    qp::appendRune(want, d.rune);
    rest.remove_prefix(d.size);
  }
  qp::JsonWriter w;
  w.beginObject().key("k").string(in).endObject();
  for (char c : w.str()) {
    if (c == '<' || c == '>' || c == '&' || static_cast<unsigned char>(c) < 0x20) __builtin_trap();
  }
  std::string got;
  qp::Error err = qp::decodeJsonObject(w.str(), {{"k", &got}});
  if (err || got != want) __builtin_trap();
  return 0;
}
