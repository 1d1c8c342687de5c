#include "base/flags.h"

#include <limits>
#include <utility>

#include "base/text.h"

namespace qp {

Error usagef(std::string_view format, std::initializer_list<FmtArg> args) {
  return makeError<usageError>(formatf(format, args));
}

std::string stringList::String() const { return joinStrings(items, ","); }

namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

char lowerASCII(char c) { return static_cast<char>(c | 0x20); }

// Parses one of the boolean texts; false when s is none of them.
bool parseBool(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

// Whether every "_" in the number s stands between two digits, or between
// a base prefix and the first digit.
bool underscoresPlaced(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  size_t i = 0;
  bool hex = false;
  // The last thing seen: '^' the start, '0' a digit or base prefix, '_'.
  char saw = '^';
  if (s.size() >= 2 && s[0] == '0') {
    char p = lowerASCII(s[1]);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    char l = lowerASCII(c);
    if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// Parses a signed 64-bit integer in decimal, hexadecimal, octal or binary
// notation. Gives the empty text on success, else the reason ("parse
// error" for a malformed text, "value out of range" for a too large one).
std::string_view parseInt64(std::string_view s0, int64_t* out) {
  std::string_view s = s0;
  if (s.empty()) return kParseError;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return kParseError;
  }
  uint64_t base = 10;
  if (s[0] == '0') {
    char p = s.size() >= 3 ? lowerASCII(s[1]) : '\0';
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool overflow = false;
  bool underscores = false;
  for (char c : s) {
    uint64_t d;
    char l = lowerASCII(c);
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (l >= 'a' && l <= 'z') {
      d = static_cast<uint64_t>(l - 'a') + 10;
    } else {
      return kParseError;
    }
    if (d >= base) return kParseError;
    if (overflow) continue;
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) {
      overflow = true;
      continue;
    }
    n = n * base + d;
  }
  if (underscores && !underscoresPlaced(s0)) return kParseError;
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;  // |INT64_MIN|
  if (overflow || n > (neg ? kMinMagnitude : kMinMagnitude - 1)) return kRangeError;
  if (neg) {
    // Negate in unsigned arithmetic so that INT64_MIN needs no special case.
    *out = static_cast<int64_t>(~n + 1);
  } else {
    *out = static_cast<int64_t>(n);
  }
  return {};
}

}  // namespace

void FlagSet::boolVar(bool* p, std::string name) {
  *p = false;
  flags_.push_back(Flag{std::move(name), Kind::Bool, p});
}

void FlagSet::int64Var(int64_t* p, std::string name) {
  *p = 0;
  flags_.push_back(Flag{std::move(name), Kind::Int64, p});
}

void FlagSet::stringVar(std::string* p, std::string name) {
  p->clear();
  flags_.push_back(Flag{std::move(name), Kind::String, p});
}

void FlagSet::listVar(stringList* p, std::string name) {
  p->items.clear();
  flags_.push_back(Flag{std::move(name), Kind::List, p});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool FlagSet::isBool(std::string_view name) const {
  const Flag* f = find(name);
  return f != nullptr && f->kind == Kind::Bool;
}

Error FlagSet::parse(const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& word = words[i];
    if (word.size() < 2 || word[0] != '-') return nullptr;
    size_t dashes = 1;
    if (word[1] == '-') {
      if (word.size() == 2) return nullptr;  // "--" ends the flags
      dashes = 2;
    }
    std::string_view name = std::string_view(word).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return newError(formatf("bad flag syntax: %s", {word}));
    }
    bool hasValue = false;
    std::string_view value;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") return newError("flag: help requested");
      return newError(formatf("flag provided but not defined: -%s", {name}));
    }
    if (flag->kind == Kind::Bool) {
      bool b = true;
      if (hasValue && !parseBool(value, &b)) {
        return newError(formatf("invalid boolean value %q for -%s: %v", {value, name, kParseError}));
      }
      *static_cast<bool*>(flag->target) = b;
      continue;
    }
    if (!hasValue) {
      if (i + 1 == words.size()) return newError(formatf("flag needs an argument: -%s", {name}));
      value = words[++i];
    }
    switch (flag->kind) {
      case Kind::Int64: {
        int64_t n = 0;
        if (std::string_view reason = parseInt64(value, &n); !reason.empty()) {
          return newError(formatf("invalid value %q for flag -%s: %v", {value, name, reason}));
        }
        *static_cast<int64_t*>(flag->target) = n;
        break;
      }
      case Kind::String:
        *static_cast<std::string*>(flag->target) = std::string(value);
        break;
      case Kind::List:
        static_cast<stringList*>(flag->target)->Set(std::string(value));
        break;
      case Kind::Bool:
        break;  // handled above
    }
  }
  return nullptr;
}

Result<std::vector<std::string>> parseArgs(FlagSet& fs, const std::vector<std::string>& args,
                                           const std::set<std::string>& boolNames) {
  std::vector<std::string> flagWords;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (a.size() >= 2 && a[0] == '-') {
      flagWords.push_back(a);
      size_t start = a.find_first_not_of('-');
      std::string name = start == std::string::npos ? std::string() : a.substr(start);
      if (name.find('=') == std::string::npos && boolNames.count(name) == 0 && i + 1 < args.size()) {
        flagWords.push_back(args[++i]);
      }
      continue;
    }
    positional.push_back(a);
  }
  // The flag set writes nothing of its own, so there is no output to silence.
  if (Error err = fs.parse(flagWords)) return err;
  return positional;
}

}  // namespace qp
