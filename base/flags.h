// Command-line flags: a flag set with the program's exact syntax and
// messages, argument reordering that lets flags stand anywhere (parseArgs),
// "--" ending the flags, the repeatable text flag (stringList) and usage
// errors.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/result.h"

namespace qp {

// Bad usage: its message is shown unchanged and the run ends with status 2,
// also when another error wraps it.
class usageError final : public ErrorBase {
 public:
  explicit usageError(std::string msg) : msg(std::move(msg)) {}
  std::string message() const override { return msg; }
  std::string msg;
};

// Makes a usageError from a format and its values (see formatf).
Error usagef(std::string_view format, std::initializer_list<FmtArg> args = {});

// An ordered list of texts, one item per occurrence of its flag.
class stringList {
 public:
  // Appends s unchanged; never fails.
  void Set(std::string s) { items.push_back(std::move(s)); }
  // The items joined with ",".
  std::string String() const;
  std::vector<std::string> items;
};

// The flags of one command. Values live in the variables the caller binds
// (each is reset when bound); parse() returns the first error instead of
// printing or exiting.
class FlagSet {
 public:
  void boolVar(bool* p, std::string name);
  void int64Var(int64_t* p, std::string name);
  void stringVar(std::string* p, std::string name);
  void listVar(stringList* p, std::string name);

  // Parses flag words in order, stopping at the first non-flag word or
  // "--". Errors carry the exact messages users see (e.g. "flag provided
  // but not defined: -x").
  Error parse(const std::vector<std::string>& words);

  // Whether a flag of that name is bound; whether it is a boolean one.
  bool defines(std::string_view name) const { return find(name) != nullptr; }
  bool isBool(std::string_view name) const;

 private:
  enum class Kind { Bool, Int64, String, List };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
  };
  const Flag* find(std::string_view name) const;
  std::vector<Flag> flags_;
};

// Separates flag words from positional words (in any order), lets fs parse
// the flags and gives the positional words in order; every word after "--"
// is positional. boolNames lists the command's boolean flags (they never
// take the next word as a value).
Result<std::vector<std::string>> parseArgs(FlagSet& fs, const std::vector<std::string>& args,
                                           const std::set<std::string>& boolNames);

}  // namespace qp
