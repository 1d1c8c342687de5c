// Feeds arbitrary bytes to the JSON document parser (MCP messages, hook
// input): no crash, no unbounded recursion, and whatever parses writes
// back to text that parses to the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qp::Result<qp::JsonValue> v = qp::parseJson(text);
  if (!v.ok()) return 0;
  std::string once = v.value().dump();
  qp::Result<qp::JsonValue> again = qp::parseJson(once);
  if (!again.ok() || again.value().dump() != once) std::abort();
  return 0;
}
