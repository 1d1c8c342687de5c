// A JSON document tree for messages whose shape is open (JSON-RPC, hook
// input): parsed whole, read by path, built and written compactly. Flat
// records with fixed fields use the codec in base/json.h instead.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace qp {

// One JSON value. Objects keep their members in order (a later duplicate
// key hides an earlier one for get()); numbers keep their text, so an id
// like 12345678901234567890 is echoed exactly.
class JsonValue {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };
  using Members = std::vector<std::pair<std::string, JsonValue>>;

  JsonValue() = default;
  static JsonValue boolean(bool b);
  static JsonValue integer(int64_t v);
  // A number from its JSON text, which must be valid (not checked here).
  static JsonValue numberText(std::string text);
  static JsonValue string(std::string s);
  static JsonValue array(std::vector<JsonValue> items = {});
  static JsonValue object(Members members = {});
  static JsonValue stringList(const std::vector<std::string>& items);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isBool() const { return kind_ == Kind::Bool; }
  bool isNumber() const { return kind_ == Kind::Number; }
  bool isString() const { return kind_ == Kind::String; }
  bool isArray() const { return kind_ == Kind::Array; }
  bool isObject() const { return kind_ == Kind::Object; }

  bool boolValue() const { return bool_; }
  // The text of a string, or of a number as written.
  const std::string& text() const { return text_; }
  // The number as an integer when it is one exactly (no fraction, no
  // exponent, within int64_t); nothing otherwise.
  std::optional<int64_t> asInt64() const;
  const std::vector<JsonValue>& items() const { return items_; }
  const Members& members() const { return members_; }

  // The member named key of an object (the last of that name), or null
  // when this is not an object or has no such member.
  const JsonValue* get(std::string_view key) const;
  // The string member named key, or nothing when absent or not a string.
  std::optional<std::string> getString(std::string_view key) const;

  // Adds a member to an object (appends; no check for duplicates).
  JsonValue& set(std::string key, JsonValue v);
  // Appends an item to an array.
  JsonValue& push(JsonValue v);

  // Compact JSON text; strings escaped as by appendJsonString.
  std::string dump() const;
  void dumpTo(std::string& out) const;

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<JsonValue> items_;
  Members members_;
};

// Parses text, which must hold exactly one JSON value (white space around
// it allowed). Fails with "unexpected end of JSON input", "invalid
// character 'x' ..." or "nested too deeply" (more than 64 levels).
// Invalid UTF-8 and lone surrogate escapes in strings become U+FFFD.
Result<JsonValue> parseJson(std::string_view text);

}  // namespace qp
