// Fuzzes the JSON decoder with every response shape the client reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string id, message, sessionId, token, answerText;
  int64_t delivered = 0;
  std::vector<std::string> selected;
  (void)qp::decodeJsonObject(text, {{"id", &id}, {"delivered", &delivered}});
  (void)qp::decodeJsonObject(text, {{"id", &id}});
  (void)qp::decodeJsonObject(text, {{"selected", &selected}, {"text", &answerText}});
  (void)qp::decodeJsonObject(text, {{"message", &message}});
  (void)qp::decodeJsonObject(text, {{"sessionId", &sessionId}});
  (void)qp::decodeJsonObject(text, {{"token", &token}});
  return 0;
}
