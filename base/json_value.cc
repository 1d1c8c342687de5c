#include "base/json_value.h"

#include <charconv>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"

namespace qp {

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

JsonValue JsonValue::integer(int64_t n) { return numberText(std::to_string(n)); }

JsonValue JsonValue::numberText(std::string text) {
  JsonValue v;
  v.kind_ = Kind::Number;
  v.text_ = std::move(text);
  return v;
}

JsonValue JsonValue::string(std::string s) {
  JsonValue v;
  v.kind_ = Kind::String;
  v.text_ = std::move(s);
  return v;
}

JsonValue JsonValue::array(std::vector<JsonValue> items) {
  JsonValue v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}

JsonValue JsonValue::object(Members members) {
  JsonValue v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

JsonValue JsonValue::stringList(const std::vector<std::string>& items) {
  JsonValue v = array();
  for (const std::string& s : items) v.items_.push_back(string(s));
  return v;
}

std::optional<int64_t> JsonValue::asInt64() const {
  if (kind_ != Kind::Number) return std::nullopt;
  int64_t n = 0;
  const char* end = text_.data() + text_.size();
  auto [p, ec] = std::from_chars(text_.data(), end, n);
  if (ec != std::errc() || p != end) return std::nullopt;
  return n;
}

const JsonValue* JsonValue::get(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  const JsonValue* found = nullptr;
  for (const auto& [k, v] : members_) {
    if (k == key) found = &v;
  }
  return found;
}

std::optional<std::string> JsonValue::getString(std::string_view key) const {
  const JsonValue* v = get(key);
  if (v == nullptr || !v->isString()) return std::nullopt;
  return v->text_;
}

JsonValue& JsonValue::set(std::string key, JsonValue v) {
  members_.emplace_back(std::move(key), std::move(v));
  return *this;
}

JsonValue& JsonValue::push(JsonValue v) {
  items_.push_back(std::move(v));
  return *this;
}

std::string JsonValue::dump() const {
  std::string out;
  dumpTo(out);
  return out;
}

void JsonValue::dumpTo(std::string& out) const {
  switch (kind_) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += bool_ ? "true" : "false"; break;
    case Kind::Number: out += text_; break;
    case Kind::String: appendJsonString(out, text_); break;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const JsonValue& v : items_) {
        if (!first) out += ',';
        first = false;
        v.dumpTo(out);
      }
      out += ']';
      break;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : members_) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, k);
        out += ':';
        v.dumpTo(out);
      }
      out += '}';
      break;
    }
  }
}

namespace {

// The deepest nesting of arrays and objects parseJson accepts.
constexpr int kMaxDepth = 64;

// A single-pass recursive-descent parser over one text; recursion is
// bounded by kMaxDepth.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<JsonValue> document() {
    JsonValue v;
    if (Error err = value(v, 0)) return err;
    skipSpace();
    if (pos_ < s_.size()) return unexpected("after top-level value");
    return v;
  }

 private:
  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) pos_++;
  }

  Error unexpected(std::string_view where) const {
    if (pos_ >= s_.size()) return newError("unexpected end of JSON input");
    return newError(formatf("invalid character %s %s", {quote(s_.substr(pos_, 1)), std::string(where)}));
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Error value(JsonValue& out, int depth) {
    skipSpace();
    if (pos_ >= s_.size()) return unexpected("");
    char c = s_[pos_];
    switch (c) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string s;
        if (Error err = string(s)) return err;
        out = JsonValue::string(std::move(s));
        return nullptr;
      }
      case 't':
        if (literal("true")) { out = JsonValue::boolean(true); return nullptr; }
        return unexpected("looking for beginning of value");
      case 'f':
        if (literal("false")) { out = JsonValue::boolean(false); return nullptr; }
        return unexpected("looking for beginning of value");
      case 'n':
        if (literal("null")) { out = JsonValue(); return nullptr; }
        return unexpected("looking for beginning of value");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        return unexpected("looking for beginning of value");
    }
  }

  bool digits() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') pos_++;
    return pos_ > start;
  }

  Error number(JsonValue& out) {
    size_t start = pos_;
    if (s_[pos_] == '-') pos_++;
    if (pos_ < s_.size() && s_[pos_] == '0') {
      pos_++;
    } else if (!digits()) {
      return unexpected("in numeric literal");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      pos_++;
      if (!digits()) return unexpected("after decimal point in numeric literal");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      pos_++;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) pos_++;
      if (!digits()) return unexpected("in exponent of numeric literal");
    }
    out = JsonValue::numberText(std::string(s_.substr(start, pos_ - start)));
    return nullptr;
  }

  // Four hex digits at pos_, or -1.
  int hex4() {
    if (pos_ + 4 > s_.size()) return -1;
    int v = 0;
    for (int i = 0; i < 4; i++) {
      char c = s_[pos_ + i];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    pos_ += 4;
    return v;
  }

  Error string(std::string& out) {
    pos_++;  // the opening quote
    for (;;) {
      if (pos_ >= s_.size()) return newError("unexpected end of JSON input");
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        pos_++;
        return nullptr;
      }
      if (c < 0x20) return unexpected("in string literal");
      if (c >= 0x80) {
        DecodedRune d = decodeRune(s_.substr(pos_));
        if (d.rune == kReplacementChar && d.size == 1) {
          appendRune(out, kReplacementChar);
        } else {
          out.append(s_.substr(pos_, d.size));
        }
        pos_ += d.size;
        continue;
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        pos_++;
        continue;
      }
      pos_++;
      if (pos_ >= s_.size()) return newError("unexpected end of JSON input");
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          int u = hex4();
          if (u < 0) return unexpected("in \\u hexadecimal character escape");
          auto r = static_cast<char32_t>(u);
          if (u >= 0xD800 && u < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            size_t save = pos_;
            pos_ += 2;
            int lo = hex4();
            if (lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
            } else {
              pos_ = save;  // a lone high surrogate; the next escape stands alone
              r = kReplacementChar;
            }
          } else if (u >= 0xD800 && u < 0xE000) {
            r = kReplacementChar;
          }
          appendRune(out, r);
          break;
        }
        default:
          pos_--;
          return unexpected("in string escape code");
      }
    }
  }

  Error array(JsonValue& out, int depth) {
    if (depth > kMaxDepth) return newError("nested too deeply");
    pos_++;
    out = JsonValue::array();
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      pos_++;
      return nullptr;
    }
    for (;;) {
      JsonValue item;
      if (Error err = value(item, depth)) return err;
      out.push(std::move(item));
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        pos_++;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        pos_++;
        return nullptr;
      }
      return unexpected("after array element");
    }
  }

  Error object(JsonValue& out, int depth) {
    if (depth > kMaxDepth) return newError("nested too deeply");
    pos_++;
    out = JsonValue::object();
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      pos_++;
      return nullptr;
    }
    for (;;) {
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') return unexpected("looking for beginning of object key string");
      std::string key;
      if (Error err = string(key)) return err;
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return unexpected("after object key");
      pos_++;
      JsonValue v;
      if (Error err = value(v, depth)) return err;
      out.set(std::move(key), std::move(v));
      skipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        pos_++;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        pos_++;
        return nullptr;
      }
      return unexpected("after object key:value pair");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Result<JsonValue> parseJson(std::string_view text) { return Parser(text).document(); }

}  // namespace qp
