#include "base/json.h"

#include <array>
#include <cassert>
#include <charconv>

#include "base/format.h"
#include "base/text.h"

namespace qp {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned v) {
  out += "\\u";
  out.push_back(kHexDigits[(v >> 12) & 0xF]);
  out.push_back(kHexDigits[(v >> 8) & 0xF]);
  out.push_back(kHexDigits[(v >> 4) & 0xF]);
  out.push_back(kHexDigits[v & 0xF]);
}

// Whether each byte is ASCII that goes into a JSON string as it is: one
// look-up a byte in the loop that copies the plain runs.
constexpr std::array<bool, 256> kPlainAscii = [] {
  std::array<bool, 256> t{};
  for (size_t c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

bool plainAscii(unsigned char c) { return kPlainAscii[c]; }

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // A run of plain characters goes in at once.
    size_t run = i;
    while (run < s.size() && plainAscii(static_cast<unsigned char>(s[run]))) run++;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&': appendUnicodeEscape(out, c); break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    DecodedRune d = decodeRune(s.substr(i));
    // Size 1 marks an invalid byte. A genuine U+FFFD in the input takes three bytes and is copied
    // unchanged by the last branch.
    if (d.rune == kReplacementChar && d.size == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      // These two are legal raw in JSON but count as line terminators in JavaScript source, so
      // they go out as escapes.
      appendUnicodeEscape(out, static_cast<unsigned>(d.rune));
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out.push_back('"');
}

// Marks the pending key as answered. Without this call in a value method, the assert in the next
// key() or endObject() would fail. It writes no comma; key() does that.
void JsonWriter::beforeValue() { afterKey_ = false; }

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  out_.push_back('{');
  // One entry per open object, true until its first key is written.
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  // An object must be open and its last key must have a value. The assert checks this only when
  // NDEBUG is not defined, so callers have to keep the order themselves.
  assert(!first_.empty() && !afterKey_);
  out_.push_back('}');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  assert(!first_.empty() && !afterKey_);
  // The comma goes before a member, not after it, so there is never a trailing one to remove. For
  // {"a":1,"b":2} the first key finds true and clears it, and the second finds false and writes
  // the comma.
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
  appendJsonString(out_, k);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  beforeValue();
  appendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::integer(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::stringList(const std::vector<std::string>& items) {
  beforeValue();
  // The list handles its own commas and leaves first_ alone, since that stack tracks objects only.
  // An empty list gives [].
  out_.push_back('[');
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out_.push_back(',');
    appendJsonString(out_, items[i]);
  }
  out_.push_back(']');
  return *this;
}

std::string encodeJsonMap(const std::map<std::string, JsonScalar>& m) {
  // std::map<std::string> orders keys by char_traits<char>::compare, which
  // compares as unsigned char: ascending byte order.
  JsonWriter w;
  w.beginObject();
  for (const auto& [k, v] : m) {
    w.key(k);
    if (const auto* s = std::get_if<std::string>(&v)) {
      w.string(*s);
    } else {
      // std::get throws for any alternative other than int64_t, so a type added to JsonScalar
      // needs its own branch above.
      w.integer(std::get<int64_t>(v));
    }
  }
  w.endObject();
  return w.str();
}

namespace {

// One decoding pass over a text (json.h says why it is our own). Syntax
// errors stop the pass; the first type error is kept and reported only when
// the whole text is well formed.
class Decoder {
 public:
  Decoder(std::string_view text, const std::vector<JsonField>& fields) : s_(text), fields_(fields) {}

  Error run() {
    // Trailing bytes are checked only after a good top-level value, because fail() overwrites
    // syntaxErr_ and would hide the earlier error.
    if (decodeTop()) {
      skipSpace();
      if (!atEnd()) fail("after top-level value");
    }
    if (syntaxErr_) return syntaxErr_;
    return typeErr_;
  }

 private:
  // The JSON kind of a value starting with c, or null when none can.
  static const char* kindOf(char c) {
    // Judges by the first byte alone: "tru" still counts as a boolean here, and scanLiteral
    // rejects it later.
    switch (c) {
      case '{': return "object";
      case '[': return "array";
      case '"': return "string";
      case 't': case 'f': return "boolean";
      case 'n': return "null";
      default: return c == '-' || (c >= '0' && c <= '9') ? "number" : nullptr;
    }
  }

  // A byte as shown in syntax errors: printable ASCII as itself, else \xNN.
  static std::string describe(char c) {
    auto b = static_cast<unsigned char>(c);
    if (b == '\'' || b == '\\') return std::string("'\\") + c + "'";
    if (b >= 0x20 && b < 0x7F) return std::string("'") + c + "'";
    std::string out = "'\\x";
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xF]);
    out.push_back('\'');
    return out;
  }

  // Records a syntax error at the current byte (or the end of input) and
  // returns false, so that callers can unwind with `return fail(...)`.
  bool fail(std::string_view where) {
    // At the end of input there is no byte to describe, so the message changes and where is
    // dropped.
    if (pos_ >= s_.size()) return failEnd();
    syntaxErr_ = newError(formatf("invalid character %s %s", {describe(s_[pos_]), where}));
    return false;
  }
  bool failEnd() {
    syntaxErr_ = newError("unexpected end of JSON input");
    return false;
  }

  void typeError(std::string_view kind, std::string_view literal, const JsonField* field, std::string_view type) {
    // Only the first type error is kept. Decoding goes on after it, since a later syntax error
    // takes precedence in run(). A null field stands for the top-level value.
    if (typeErr_) return;
    std::string what(kind);
    if (!literal.empty()) what += " " + std::string(literal);
    if (field == nullptr) {
      typeErr_ = newError(formatf("cannot unmarshal %s into an object", {what}));
    } else {
      typeErr_ = newError(formatf("cannot unmarshal %s into field %q of type %s", {what, field->key, type}));
    }
  }

  bool atEnd() const { return pos_ >= s_.size(); }
  // Does no bounds check; callers first make sure a byte is left, through atEnd() or
  // skipSpaceExpectMore().
  char peek() const { return s_[pos_]; }

  // Skips white space.
  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) pos_++;
  }
  // Skips white space; false (end of input reported) when nothing follows.
  bool skipSpaceExpectMore() {
    skipSpace();
    return atEnd() ? failEnd() : true;
  }

  bool decodeTop() {
    if (!skipSpaceExpectMore()) return false;
    char c = peek();
    if (c == '{') return decodeObject();
    // A top-level null is accepted and leaves the targets untouched.
    if (c == 'n') return scanLiteral("null");
    const char* kind = kindOf(c);
    if (kind != nullptr) typeError(kind, "", nullptr, "");
    // Even a value of the wrong kind is read to its end, so that syntax errors inside it are
    // found.
    return skipValue();
  }

  bool decodeObject() {
    pos_++;  // '{'
    if (!skipSpaceExpectMore()) return false;
    if (peek() == '}') {
      pos_++;
      return true;
    }
    for (;;) {
      std::string key;
      if (!readKey(&key)) return false;
      // Keys already seen are not remembered, so a repeated key decodes into its target again:
      // {"n":1,"n":2} leaves 2.
      const JsonField* field = findField(key);
      if (!(field != nullptr ? decodeField(*field) : skipValue())) return false;
      if (!skipSpaceExpectMore()) return false;
      if (peek() == ',') {
        // The next round starts in readKey, which demands a quote, so the trailing comma in
        // {"a":1,} is a syntax error at the brace.
        pos_++;
      } else if (peek() == '}') {
        pos_++;
        return true;
      } else {
        return fail("after object key:value pair");
      }
    }
  }

  // Exact name first, else the first field equal without regard to ASCII case.
  const JsonField* findField(std::string_view key) const {
    // Two passes let an exact match late in the list beat a case-only match before it: with fields
    // "ID" and "id", the key "id" finds the second.
    for (const auto& f : fields_) {
      if (f.key == key) return &f;
    }
    for (const auto& f : fields_) {
      if (equalFoldASCII(f.key, key)) return &f;
    }
    return nullptr;
  }


  // Reads `"key" :` with the white space around; key may be null.
  bool readKey(std::string* key) {
    if (!skipSpaceExpectMore()) return false;
    if (peek() != '"') return fail("looking for beginning of object key string");
    if (!scanString(key)) return false;
    if (!skipSpaceExpectMore()) return false;
    if (peek() != ':') return fail("after object key");
    pos_++;
    return true;
  }

  // Picks the decoding by the pointer type that the target holds. A value of the wrong kind is
  // noted as a type error and skipped, which returns true if its syntax is good; false means a
  // syntax error and stops the pass.
  bool decodeField(const JsonField& field) {
    if (!skipSpaceExpectMore()) return false;
    const char* kind = kindOf(peek());
    if (kind == nullptr) return skipValue();  // reports the syntax error
    std::string_view k(kind);
    if (k == "null") {
      // Null leaves a scalar as it is and a list absent.
      if (auto* list = std::get_if<std::vector<std::string>*>(&field.target)) (*list)->clear();
      return scanLiteral("null");
    }
    if (auto* str = std::get_if<std::string*>(&field.target)) {
      if (k != "string") {
        typeError(k, "", &field, "string");
        return skipValue();
      }
      // Scanned into a local first, so a string that breaks off midway leaves the target as it
      // was.
      std::string v;
      if (!scanString(&v)) return false;
      **str = std::move(v);
      return true;
    }
    if (auto* num = std::get_if<int64_t*>(&field.target)) {
      if (k != "number") {
        typeError(k, "", &field, "integer");
        return skipValue();
      }
      std::string_view lit;
      if (!scanNumber(&lit)) return false;
      int64_t v = 0;
      auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
      // from_chars reads only an integer prefix, so 1.5 and 1e3 are caught because end falls short
      // of the literal's end. 9223372036854775808 is one above the int64_t maximum and is caught
      // by ec. In both cases the target keeps its old value.
      if (ec != std::errc() || end != lit.data() + lit.size()) {
        typeError("number", lit, &field, "integer");
      } else {
        **num = v;
      }
      return true;
    }
    if (auto* flag = std::get_if<bool*>(&field.target)) {
      if (k != "boolean") {
        typeError(k, "", &field, "boolean");
        return skipValue();
      }
      bool v = peek() == 't';
      if (!scanLiteral(v ? "true" : "false")) return false;
      **flag = v;
      return true;
    }
    auto* list = std::get<std::vector<std::string>*>(field.target);
    if (k != "array") {
      typeError(k, "", &field, "list of strings");
      return skipValue();
    }
    return decodeStringList(field, list);
  }

  bool decodeStringList(const JsonField& field, std::vector<std::string>* list) {
    pos_++;  // '['
    // Items collect here and replace the caller's list only at the closing bracket, so a syntax
    // error partway leaves the list unchanged. A type error does not prevent the replacement.
    std::vector<std::string> items;
    if (!skipSpaceExpectMore()) return false;
    if (peek() == ']') {
      pos_++;
      *list = std::move(items);
      return true;
    }
    for (;;) {
      if (!skipSpaceExpectMore()) return false;
      char c = peek();
      // The slot is added before the element is examined, so null or a wrong kind leaves an empty
      // string there and later items keep their positions: ["a",null,"b"] gives three items.
      items.emplace_back();
      if (c == '"') {
        if (!scanString(&items.back())) return false;
      } else if (c == 'n') {
        if (!scanLiteral("null")) return false;
      } else {
        const char* kind = kindOf(c);
        if (kind != nullptr) typeError(kind, "", &field, "list of strings");
        if (!skipValue()) return false;
      }
      if (!skipSpaceExpectMore()) return false;
      if (peek() == ',') {
        pos_++;
      } else if (peek() == ']') {
        pos_++;
        *list = std::move(items);
        return true;
      } else {
        return fail("after array element");
      }
    }
  }

  // Skips one value of any kind and depth, checking its syntax. Iterative:
  // `open` holds the kinds of the containers entered so far.
  bool skipValue() {
    // Nesting costs one byte here per level instead of a call frame. For [1,{"a":2}] it holds "[",
    // then "[{", then "[", and is empty at the end.
    std::string open;
    for (;;) {
      // A value starts here.
      if (!skipSpaceExpectMore()) return false;
      char c = peek();
      bool entered = false;
      if (c == '{' || c == '[') {
        pos_++;
        if (!skipSpaceExpectMore()) return false;
        char close = c == '{' ? '}' : ']';
        if (peek() == close) {
          // An empty container is already a finished value, so it is not pushed and goes on to the
          // closing loop as a scalar does.
          pos_++;
        } else {
          open.push_back(c);
          // Consuming the first key and its colon here means the next round starts at a value, for
          // objects and arrays alike.
          if (c == '{' && !readKey(nullptr)) return false;
          entered = true;
        }
      } else if (c == '"') {
        if (!scanString(nullptr)) return false;
      } else if (c == 't') {
        if (!scanLiteral("true")) return false;
      } else if (c == 'f') {
        if (!scanLiteral("false")) return false;
      } else if (c == 'n') {
        if (!scanLiteral("null")) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!scanNumber(nullptr)) return false;
      } else {
        return fail("looking for beginning of value");
      }
      if (entered) continue;
      // A value ended: close containers until one wants another member.
      for (;;) {
        // Tested before asking for more input, because the text may rightly end straight after the
        // outermost value.
        if (open.empty()) return true;
        if (!skipSpaceExpectMore()) return false;
        c = peek();
        if (c == ',') {
          pos_++;
          if (open.back() == '{' && !readKey(nullptr)) return false;
          // Leaves the inner loop only; the outer one then reads the next member's value.
          break;
        }
        if (c == (open.back() == '{' ? '}' : ']')) {
          pos_++;
          open.pop_back();
          continue;
        }
        return fail(open.back() == '{' ? "after object key:value pair" : "after array element");
      }
    }
  }

  // Scans the literal word (true, false or null) that starts here.
  bool scanLiteral(std::string_view word) {
    // The caller has matched the first letter, so comparison starts at index 1. On a mismatch pos_
    // stays on the wrong byte, which fail() then describes: for "nul!" that is '!', with 'l'
    // expected.
    pos_++;
    for (size_t i = 1; i < word.size(); i++, pos_++) {
      if (atEnd()) return failEnd();
      if (peek() != word[i]) {
        return fail(formatf("in literal %s (expecting %s)", {word, describe(word[i])}));
      }
    }
    return true;
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // Scans a number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool scanNumber(std::string_view* literal) {
    size_t start = pos_;
    if (peek() == '-') {
      pos_++;
      if (atEnd()) return failEnd();
    }
    // A leading zero ends the integer part. In 01 the number is just 0, and the 1 left over is
    // rejected by whoever looks for a comma, a bracket or the end of the text.
    if (peek() == '0') {
      pos_++;
    } else if (isDigit(peek())) {
      while (!atEnd() && isDigit(peek())) pos_++;
    } else {
      return fail("in numeric literal");
    }
    if (!atEnd() && peek() == '.') {
      pos_++;
      if (!digitsFollow()) return false;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      pos_++;
      if (!atEnd() && (peek() == '+' || peek() == '-')) pos_++;
      if (!digitsFollow()) return false;
    }
    // The literal is a view into the input text, not a copy.
    if (literal != nullptr) *literal = s_.substr(start, pos_ - start);
    return true;
  }
  bool digitsFollow() {
    // At least one digit is required, so "1." and "1e+" are errors.
    if (atEnd()) return failEnd();
    if (!isDigit(peek())) return fail("in numeric literal");
    while (!atEnd() && isDigit(peek())) pos_++;
    return true;
  }

  // Reads four hex digits at i into v; false if there are not four.
  bool hex4(size_t i, unsigned* v) const {
    if (i + 4 > s_.size()) return false;
    unsigned r = 0;
    for (size_t j = i; j < i + 4; j++) {
      char c = s_[j];
      unsigned d;
      if (isDigit(c)) {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      // Earlier digits move up four bits for each new one: for 00e9, r goes 0, 0, 0xE, 0xE9.
      r = r << 4 | d;
    }
    *v = r;
    return true;
  }

  // Scans a string starting at its opening quote; out, if not null, gets
  // its decoded value. Bytes that are not valid UTF-8 and lone surrogate
  // escapes become U+FFFD; a surrogate pair escape becomes one character.
  bool scanString(std::string* out) {
    std::string scratch;
    // With a null out, decoded escapes land in scratch, so the escape switch needs no null test.
    std::string& v = out != nullptr ? *out : scratch;
    v.clear();
    pos_++;  // '"'
    for (;;) {
      if (atEnd()) return failEnd();
      auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        pos_++;
        return true;
      }
      // Raw control bytes, such as an unescaped newline or tab, are not allowed inside a string.
      if (c < 0x20) return fail("in string literal");
      if (c >= 0x80) {
        DecodedRune d = decodeRune(s_.substr(pos_));
        if (out != nullptr) {
          if (d.rune == kReplacementChar && d.size == 1) {
            appendRune(v, kReplacementChar);
          } else {
            v.append(s_.substr(pos_, d.size));
          }
        }
        pos_ += d.size;
        continue;
      }
      pos_++;
      if (c != '\\') {
        if (out != nullptr) v.push_back(static_cast<char>(c));
        continue;
      }
      if (atEnd()) return failEnd();
      char e = peek();
      pos_++;
      switch (e) {
        case '"': case '\\': case '/': v.push_back(e); continue;
        case 'b': v.push_back('\b'); continue;
        case 'f': v.push_back('\f'); continue;
        case 'n': v.push_back('\n'); continue;
        case 'r': v.push_back('\r'); continue;
        case 't': v.push_back('\t'); continue;
        case 'u': break;
        default:
          // Steps back so that fail() describes the bad escape letter and not the byte after it.
          pos_--;
          return fail("in string escape code");
      }
      unsigned u = 0;
      // Digits are checked one by one so that an error points at the exact byte that is wrong.
      for (size_t j = 0; j < 4; j++, pos_++) {
        if (atEnd()) return failEnd();
        if (!isHex(peek())) return fail("in \\u hexadecimal character escape");
      }
      // These four digits have just been checked, so hex4 can't fail and its result is ignored.
      hex4(pos_ - 4, &u);
      char32_t r = u;
      if (u >= 0xD800 && u < 0xDC00) {
        // A high surrogate counts only with a low one escaped right after.
        unsigned low = 0;
        if (pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' && hex4(pos_ + 2, &low) &&
            low >= 0xDC00 && low < 0xE000) {
          r = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
          pos_ += 6;
        } else {
          r = kReplacementChar;
        }
      } else if (u >= 0xDC00 && u < 0xE000) {
        r = kReplacementChar;
      }
      if (out != nullptr) appendRune(v, r);
    }
  }

  static bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  std::string_view s_;
  // Held by reference, so the caller's vector must outlive the decoder.
  const std::vector<JsonField>& fields_;
  size_t pos_ = 0;
  Error syntaxErr_;
  Error typeErr_;
};

}  // namespace

// The decoder lives only for this call, so text and fields need last no longer than that. Targets
// whose keys don't appear in the text are not touched, so callers can set defaults beforehand.
Error decodeJsonObject(std::string_view text, const std::vector<JsonField>& fields) {
  return Decoder(text, fields).run();
}

}  // namespace qp
