// Argument reordering, flag syntax and messages, integer and boolean
// values, the repeatable list flag and usage errors.
#include "base/flags.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace qp {
namespace {

using Words = std::vector<std::string>;

// A command with every kind of flag in use (the flags of ask).
struct AllKinds {
  std::string tool, topic, options;
  stringList option;
  bool multiple = false;
  int64_t timeout = 0;

  void define(FlagSet& fs) {
    fs.stringVar(&tool, "tool");
    fs.stringVar(&topic, "topic");
    fs.stringVar(&options, "options");
    fs.listVar(&option, "option");
    fs.boolVar(&multiple, "multiple");
    fs.int64Var(&timeout, "timeout");
  }

  // The flags that differ from their defaults, e.g. `tool="x" timeout=5`.
  std::string changed() const {
    std::vector<std::string> parts;
    if (!tool.empty()) parts.push_back("tool=" + quote(tool));
    if (!topic.empty()) parts.push_back("topic=" + quote(topic));
    if (!options.empty()) parts.push_back("options=" + quote(options));
    if (!option.items.empty()) {
      std::vector<std::string> q;
      for (const std::string& s : option.items) q.push_back(quote(s));
      parts.push_back("option=[" + joinStrings(q, ",") + "]");
    }
    if (multiple) parts.push_back("multiple");
    if (timeout != 0) parts.push_back("timeout=" + std::to_string(timeout));
    return joinStrings(parts, " ");
  }
};

struct Outcome {
  std::string err;   // the error message, empty for success
  Words positional;  // the positional words on success
  std::string flags; // AllKinds::changed()
};

Outcome parseAsk(const Words& args, const std::set<std::string>& boolNames = {"multiple"}) {
  FlagSet fs;
  AllKinds f;
  f.define(fs);
  Result<Words> r = parseArgs(fs, args, boolNames);
  Outcome o;
  if (r.ok()) {
    o.positional = r.value();
  } else {
    o.err = r.err().message();
  }
  o.flags = f.changed();
  return o;
}

TEST(ParseArgs, Reordering) {
  struct Case {
    Words args;
    Words positional;
    std::string flags;
  } cases[] = {
      {{}, {}, ""},
      // Summary first, flags first, and mixed give the same result.
      {{"Deploy", "now?", "--tool", "CC", "--topic", "shop"}, {"Deploy", "now?"}, R"(tool="CC" topic="shop")"},
      {{"--tool", "CC", "--topic", "shop", "Deploy", "now?"}, {"Deploy", "now?"}, R"(tool="CC" topic="shop")"},
      {{"Deploy", "--tool", "CC", "now?", "--multiple", "yes"}, {"Deploy", "now?", "yes"}, R"(tool="CC" multiple)"},
      // "--" is dropped; everything after it is positional.
      {{"--tool", "CC", "--", "-x", "--topic", "t", "--"}, {"-x", "--topic", "t", "--"}, R"(tool="CC")"},
      {{"--", "-5"}, {"-5"}, ""},
      // A flag taking a value swallows the next word whatever it is.
      {{"--tool", "--", "q"}, {"q"}, R"(tool="--")"},
      {{"--tool", "-x", "q"}, {"q"}, R"(tool="-x")"},
      {{"--timeout", "-5"}, {}, "timeout=-5"},
      {{"--tool", ""}, {}, ""},
      // With "=" nothing is swallowed; the value may hold "=" and be empty.
      {{"--tool=--topic", "q"}, {"q"}, R"(tool="--topic")"},
      {{"-tool=a=b"}, {}, R"(tool="a=b")"},
      {{"--tool=", "q"}, {"q"}, ""},
      // One dash and two dashes are the same.
      {{"-timeout", "30", "-tool", "a"}, {}, R"(tool="a" timeout=30)"},
      // A lone "-" and the empty word are positional.
      {{"-", "", "x"}, {"-", "", "x"}, ""},
      // Booleans never take the next word.
      {{"--multiple", "false"}, {"false"}, "multiple"},
      {{"--multiple", "--multiple=false", "q"}, {"q"}, ""},
      {{"-multiple=T"}, {}, "multiple"},
      // Given twice: the last value wins; the list keeps every item unchanged.
      {{"--tool", "a", "--tool", "b"}, {}, R"(tool="b")"},
      {{"--timeout", "5", "--timeout=7"}, {}, "timeout=7"},
      {{"--option", " a ", "x", "--option", "b, c"}, {"x"}, R"(option=[" a ","b, c"])"},
      {{"--options", "a,b", "--options", "c"}, {}, R"(options="c")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(joinStrings(c.args, " ")));
    Outcome o = parseAsk(c.args);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.positional, c.positional);
    EXPECT_EQ(o.flags, c.flags);
  }
}

TEST(ParseArgs, Errors) {
  struct Case {
    Words args;
    std::string err;
  } cases[] = {
      {{"---timeout", "30"}, "bad flag syntax: ---timeout"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      // -5 is a flag word: it swallows "x" and is reported alone.
      {{"q", "-5", "x"}, "flag provided but not defined: -5"},
      {{"--foo", "bar"}, "flag provided but not defined: -foo"},
      {{"--foo=bar"}, "flag provided but not defined: -foo"},
      {{"--Tool", "x"}, "flag provided but not defined: -Tool"},
      {{"-h"}, "flag: help requested"},
      {{"--h"}, "flag: help requested"},
      {{"-help"}, "flag: help requested"},
      {{"--help", "q"}, "flag: help requested"},
      {{"q", "--tool"}, "flag needs an argument: -tool"},
      {{"--timeout"}, "flag needs an argument: -timeout"},
      {{"--multiple=no"}, R"(invalid boolean value "no" for -multiple: parse error)"},
      {{"--multiple="}, R"(invalid boolean value "" for -multiple: parse error)"},
      {{"--timeout", "9e3"}, R"(invalid value "9e3" for flag -timeout: parse error)"},
      {{"-timeout=9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -timeout: value out of range)"},
      {{"--timeout", "1\n"}, R"(invalid value "1\n" for flag -timeout: parse error)"},
      // Parsing stops at the first error.
      {{"--foo", "--bar"}, "flag provided but not defined: -foo"},
      {{"--tool", "a", "--timeout", "x", "--foo"}, R"(invalid value "x" for flag -timeout: parse error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(joinStrings(c.args, " ")));
    Outcome o = parseAsk(c.args);
    EXPECT_EQ(o.err, c.err);
    EXPECT_TRUE(o.positional.empty());
  }
}

// A boolean flag left out of the boolean names swallows the next word, and
// the flag set then stops there with success, skipping every later flag.
TEST(ParseArgs, UnlistedBooleanStopsParsingSilently) {
  Outcome o = parseAsk({"--multiple", "q", "--tool", "x", "--foo"}, {});
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.positional, Words{});
  EXPECT_EQ(o.flags, "multiple");
}

// "-help" and "-h" are help requests only while no flag has that name.
TEST(FlagSet, HelpNamesCanBeDefined) {
  FlagSet fs;
  bool help = false;
  fs.boolVar(&help, "help");
  EXPECT_EQ(fs.parse({"-help"}).message(), "");
  EXPECT_TRUE(help);
  EXPECT_EQ(fs.parse({"-h"}).message(), "flag: help requested");
  EXPECT_EQ(fs.parse({"--h=1"}).message(), "flag: help requested");
}

TEST(FlagSet, StopsAtFirstNonFlagWord) {
  struct Case {
    Words words;
    std::string flags;
  } cases[] = {
      {{"--tool", "a", "q", "--topic", "b"}, R"(tool="a")"},
      {{"--tool", "a", "--", "--topic", "b"}, R"(tool="a")"},
      {{"-", "--topic", "b"}, ""},
      {{"", "--topic", "b"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(joinStrings(c.words, " ")));
    FlagSet fs;
    AllKinds f;
    f.define(fs);
    EXPECT_EQ(fs.parse(c.words).message(), "");
    EXPECT_EQ(f.changed(), c.flags);
  }
}

TEST(FlagSet, BooleanTexts) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    FlagSet fs;
    bool reply = false;
    fs.boolVar(&reply, "reply");
    EXPECT_EQ(fs.parse({std::string("--reply=") + t}).message(), "") << t;
    EXPECT_TRUE(reply) << t;
  }
  for (const char* t : {"0", "f", "F", "false", "FALSE", "False"}) {
    FlagSet fs;
    bool reply = false;
    fs.boolVar(&reply, "reply");
    EXPECT_EQ(fs.parse({"--reply", std::string("--reply=") + t}).message(), "") << t;
    EXPECT_FALSE(reply) << t;
  }
  for (const char* t : {"no", "yes", "tRUE", " true", "true ", "2", "on"}) {
    FlagSet fs;
    bool reply = false;
    fs.boolVar(&reply, "reply");
    EXPECT_EQ(fs.parse({std::string("-reply=") + t}).message(),
              formatf("invalid boolean value %q for -reply: parse error", {t}));
  }
}

TEST(FlagSet, IntegerValues) {
  struct Case {
    const char* text;
    int64_t value;
  } good[] = {
      {"60", 60},
      {"+60", 60},
      {"-60", -60},
      {"0", 0},
      {"-0", 0},
      {"0x3c", 60},
      {"0X3C", 60},
      {"-0xFf", -255},
      {"010", 8},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B1", 1},
      {"1_800", 1800},
      {"1_000_000", 1000000},
      {"0_7", 7},
      {"0x_1", 1},
      {"0b_1_0", 2},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"-0x8000000000000000", INT64_MIN},
      {"-0o1000000000000000000000", INT64_MIN},
  };
  for (const Case& c : good) {
    FlagSet fs;
    int64_t timeout = 0;
    fs.int64Var(&timeout, "timeout");
    EXPECT_EQ(fs.parse({"--timeout", c.text}).message(), "") << c.text;
    EXPECT_EQ(timeout, c.value) << c.text;
  }

  struct BadCase {
    const char* text;
    const char* reason;
  } bad[] = {
      {"", "parse error"},
      {"9e3", "parse error"},
      {"1.5", "parse error"},
      {"_1", "parse error"},
      {"1_", "parse error"},
      {"1__0", "parse error"},
      {"-_1", "parse error"},
      {"0x", "parse error"},
      {"0x_", "parse error"},
      {"0x1_", "parse error"},
      {"0_", "parse error"},
      {"08", "parse error"},
      {"0o8", "parse error"},
      {"0b2", "parse error"},
      {"0xg", "parse error"},
      {"+", "parse error"},
      {"-", "parse error"},
      {"--5", "parse error"},
      {" 5", "parse error"},
      {"5 ", "parse error"},
      {"abc", "parse error"},
      // Malformed text is a parse error even when its digits are many.
      {"99999999999999999999x", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"0x8000000000000000", "value out of range"},
      {"18446744073709551616", "value out of range"},
      {"99999999999999999999999", "value out of range"},
  };
  for (const BadCase& c : bad) {
    FlagSet fs;
    int64_t timeout = 42;
    fs.int64Var(&timeout, "timeout");
    EXPECT_EQ(fs.parse({std::string("--timeout=") + c.text}).message(),
              formatf("invalid value %q for flag -timeout: %v", {c.text, c.reason}));
    EXPECT_EQ(timeout, 0) << c.text << ": a refused value leaves the default";
  }
}

TEST(StringList, Text) {
  stringList l;
  EXPECT_EQ(l.String(), "");
  l.Set("a");
  l.Set(" b,c ");
  EXPECT_EQ(l.String(), "a, b,c ");
  EXPECT_EQ(l.items, (Words{"a", " b,c "}));
}

TEST(Usagef, MakesUsageErrors) {
  Error inner = newError("flag provided but not defined: -x");
  Error e = usagef("%v", {inner});
  ASSERT_NE(errorAs<usageError>(e), nullptr);
  EXPECT_EQ(e.message(), "flag provided but not defined: -x");
  EXPECT_EQ(usagef("--multiple needs --options").message(), "--multiple needs --options");
  EXPECT_EQ(usagef("bad %q", {"a\"b"}).message(), R"(bad "a\"b")");
}

}  // namespace
}  // namespace qp
