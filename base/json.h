// JSON codec with the program's exact rules.
//
// Encoding is our own: no library escapes <, >, & and U+2028/U+2029 the way
// the service and the printed lines require, nor replaces invalid UTF-8
// byte by byte with \ufffd.
//
// Decoding binds an object to a fixed set of fields. Each key picks its
// field: the one named exactly so, else the first equal without regard to
// ASCII case. When two keys pick the same field (a repeated key, or
// "body" then "BODY"), the later value wins, whatever the spelling; the
// program's wire reads its responses so. Unknown keys are skipped, null
// leaves a field empty, wrong types are errors. It is a
// hand-written single pass, not a library parser: the JSON library at hand
// rejects invalid UTF-8 and lone surrogate escapes, which we turn into
// U+FFFD. Unknown values are skipped without recursion, so deeply nested
// input cannot exhaust the stack.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace qp {

// Appends s as a JSON string (quotes included) to out.
void appendJsonString(std::string& out, std::string_view s);

// Builds compact JSON text; inserts commas and colons itself.
class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view s);
  JsonWriter& integer(int64_t v);
  JsonWriter& boolean(bool v);
  JsonWriter& stringList(const std::vector<std::string>& items);
  const std::string& str() const { return out_; }

 private:
  void beforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open object: no member written yet
  bool afterKey_ = false;
};

// A value of a map body or printed map: a text or an integer.
using JsonScalar = std::variant<std::string, int64_t>;

// Encodes a map as one object, keys in ascending byte order.
std::string encodeJsonMap(const std::map<std::string, JsonScalar>& m);

// One field of a record being decoded: its JSON key and where the value goes.
struct JsonField {
  using Target = std::variant<std::string*, int64_t*, bool*, std::vector<std::string>*>;
  std::string_view key;
  Target target;
};

// Decodes text, which must hold exactly one JSON value, into fields. The
// value must be an object or null (null leaves every field as it is); a
// null member leaves a scalar field as it is and clears a list.
// Errors: "unexpected end of JSON input" for empty or cut-off text, a
// syntax error ("invalid character 'x' after top-level value"), or else
// the first type error, naming the field ("cannot unmarshal number into
// field \"text\" of type string").
Error decodeJsonObject(std::string_view text, const std::vector<JsonField>& fields);

}  // namespace qp
