#include "base/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>

#include "base/text.h"

namespace qp {
namespace {

// U+FFFD as UTF-8 bytes.
const std::string kFFFD = "\xEF\xBF\xBD";

std::string encodeString(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

TEST(Json, AppendJsonStringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text /", R"("plain text /")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x0b\x1b\x1f", 5), R"("\u0000\u0001\u000b\u001b\u001f")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"\xE2\x80\xA8x\xE2\x80\xA9", R"("\u2028x\u2029")"},
      // DEL, non-ASCII, a real U+FFFD and a 4-byte character stay raw.
      {"\x7F" "caf\xC3\xA9 \xE2\x80\xA7 \xEF\xBF\xBD \xF0\x9F\x98\x80",
       "\"\x7F" "caf\xC3\xA9 \xE2\x80\xA7 \xEF\xBF\xBD \xF0\x9F\x98\x80\""},
      // Each byte that is not part of valid UTF-8 becomes one \ufffd.
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xC3", R"("\ufffd")"},                                  // truncated at the end
      {"\xE2\x80" "x", R"("\ufffd\ufffdx")"},                   // truncated U+2028
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                        // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},              // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},    // above U+10FFFF
      {"\x80\xC3\xA9", R"("\ufffd)" "\xC3\xA9\""},              // stray continuation
  };
  for (const auto& c : cases) EXPECT_EQ(encodeString(c.in), c.want) << quote(c.in);

  std::string out = "x";
  appendJsonString(out, "y");
  EXPECT_EQ(out, "x\"y\"");  // appends
}

TEST(Json, WriterRecord) {
  JsonWriter w;
  w.beginObject()
      .key("prompt").string("Deploy <now>?")
      .key("options").stringList({"yes", "no \"way\""})
      .key("allowMultiple").boolean(false)
      .key("timeoutSeconds").integer(-42)
      .key("min").integer(std::numeric_limits<int64_t>::min())
      .key("on").boolean(true)
      .key("none").stringList({})
      .key("inner").beginObject().key("a").string("").endObject()
      .key("empty").beginObject().endObject()
      .endObject();
  EXPECT_EQ(w.str(),
            R"({"prompt":"Deploy \u003cnow\u003e?","options":["yes","no \"way\""],"allowMultiple":false,)"
            R"("timeoutSeconds":-42,"min":-9223372036854775808,"on":true,"none":[],"inner":{"a":""},)"
            R"("empty":{}})");
}

TEST(Json, EncodeMapSortsKeysByByte) {
  std::map<std::string, JsonScalar> m;
  m["topic"] = std::string("t");
  m["\xC3\xA9"] = std::string("after z");
  m["body"] = std::string("a<b>&c");
  m["Zeta"] = int64_t{7};
  m["tool"] = std::string("");
  EXPECT_EQ(encodeJsonMap(m),
            "{\"Zeta\":7,\"body\":\"a\\u003cb\\u003e\\u0026c\",\"tool\":\"\",\"topic\":\"t\",\"\xC3\xA9\":\"after z\"}");
  EXPECT_EQ(encodeJsonMap({}), "{}");
}

// The record the decoding tests bind to; its keys mirror the service's.
struct Rec {
  std::string id, text;
  int64_t delivered = 0;
  bool allowMultiple = false;
  std::vector<std::string> selected;
  bool operator==(const Rec&) const = default;
};

void PrintTo(const Rec& r, std::ostream* os) {
  *os << "{id=" << quote(r.id) << " text=" << quote(r.text) << " delivered=" << r.delivered
      << " allowMultiple=" << r.allowMultiple << " selected=[";
  for (const auto& s : r.selected) *os << quote(s) << ",";
  *os << "]}";
}

std::vector<JsonField> fieldsOf(Rec& r) {
  return {{"id", &r.id},
          {"text", &r.text},
          {"delivered", &r.delivered},
          {"allowMultiple", &r.allowMultiple},
          {"selected", &r.selected}};
}

Rec withText(std::string t) {
  Rec r;
  r.text = std::move(t);
  return r;
}

TEST(Json, DecodeValues) {
  struct Case {
    std::string in;
    Rec want;
  } cases[] = {
      {"{}", {}},
      {" \t\r\n{ \"id\" : \"q1\" , \"delivered\" : 3 }\n ", {"q1", "", 3, false, {}}},
      {R"({"id":"q","text":"t","delivered":-7,"allowMultiple":true,"selected":["a","b"]})",
       {"q", "t", -7, true, {"a", "b"}}},
      // Keys match without regard to ASCII case.
      {R"({"ID":"q","Text":"t","DELIVERED":2,"allowmultiple":true,"SeLeCtEd":["x"]})",
       {"q", "t", 2, true, {"x"}}},
      {R"({"text\u0041":"no"})", {}},  // "textA" is another key
      // The later of two values wins, whatever the spelling of the key.
      {R"({"text":"a","text":"b"})", withText("b")},
      {R"({"text":"a","TEXT":"b"})", withText("b")},
      {R"({"TEXT":"a","text":"b"})", withText("b")},
      {R"({"selected":["a","b"],"selected":["c"]})", {"", "", 0, false, {"c"}}},
      {R"({"selected":["a"],"selected":[]})", {}},
      // Null fields stay empty; null list elements become empty strings.
      {R"({"id":null,"text":null,"delivered":null,"allowMultiple":null,"selected":null})", {}},
      {R"({"selected":["a",null,"b"]})", {"", "", 0, false, {"a", "", "b"}}},
      {R"({"selected":[ ]})", {}},
      // Unknown keys are skipped with values of any shape.
      {R"({"x":{"a":[1,{"b":null,"c":[[],{}]}],"d":"\u00e9\"}"},"text":"t","y":[[[]]],)"
       R"("z":-1.5E+3,"w":true,"v":false,"u":null,"s":0.25e-2,"r":{}})",
       withText("t")},
      {"{\"\xFF\":1,\"text\":\"t\"}", withText("t")},
      // Integers: the full signed 64-bit range, -0 included.
      {R"({"delivered":-0})", {}},
      {R"({"delivered":9223372036854775807})", {"", "", std::numeric_limits<int64_t>::max(), false, {}}},
      {R"({"delivered":-9223372036854775808})", {"", "", std::numeric_limits<int64_t>::min(), false, {}}},
      // Escapes.
      {R"({"text":"\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC\u0000"})",
       withText(std::string("\"\\/\b\f\n\r\tA\xC3\xA9\xE2\x82\xAC", 14) + std::string(1, '\0'))},
      // Surrogate escapes: pairs combine, lone halves become U+FFFD.
      {R"({"text":"\ud83d\ude00\uD83D\uDE00"})", withText("\xF0\x9F\x98\x80\xF0\x9F\x98\x80")},
      {R"({"text":"\ud83d"})", withText(kFFFD)},
      {R"({"text":"\ude00"})", withText(kFFFD)},
      {R"({"text":"\ud83dx"})", withText(kFFFD + "x")},
      {R"({"text":"\ud83d\u0041"})", withText(kFFFD + "A")},
      {R"({"text":"\ud83d\ud83d\ude00"})", withText(kFFFD + "\xF0\x9F\x98\x80")},
      {R"({"text":"\ude00\ud83d"})", withText(kFFFD + kFFFD)},
      {R"({"text":"\ud83d\n"})", withText(kFFFD + "\n")},
      // Raw bytes: valid UTF-8 and DEL kept, each invalid byte U+FFFD.
      {"{\"text\":\"caf\xC3\xA9\x7F\xF0\x9F\x98\x80\"}", withText("caf\xC3\xA9\x7F\xF0\x9F\x98\x80")},
      {"{\"text\":\"a\xFF" "b\"}", withText("a" + kFFFD + "b")},
      {"{\"text\":\"\xED\xA0\x80\"}", withText(kFFFD + kFFFD + kFFFD)},
      {"{\"text\":\"\xE2\x82\"}", withText(kFFFD + kFFFD)},
      {"{\"selected\":[\"\xC0\"]}", {"", "", 0, false, {kFFFD}}},
  };
  for (const auto& c : cases) {
    Rec got;
    Error err = decodeJsonObject(c.in, fieldsOf(got));
    EXPECT_FALSE(err) << quote(c.in) << ": " << err.message();
    EXPECT_EQ(got, c.want) << quote(c.in);
  }
}

TEST(Json, DecodeNullLeavesFieldsAsTheyAre) {
  const Rec before{"q", "t", 5, true, {"a"}};
  for (std::string in : {"null", " null\n"}) {
    Rec got = before;
    EXPECT_FALSE(decodeJsonObject(in, fieldsOf(got)));
    EXPECT_EQ(got, before) << quote(in);
  }
  // A null member keeps a scalar and leaves a list absent.
  Rec got = before;
  EXPECT_FALSE(decodeJsonObject(R"({"text":null,"delivered":null,"selected":null})", fieldsOf(got)));
  EXPECT_EQ(got, (Rec{"q", "t", 5, true, {}}));
}

TEST(Json, DecodeExactKeyBeforeCaseInsensitive) {
  std::string lower, upper;
  std::vector<JsonField> fields = {{"name", &lower}, {"Name", &upper}};
  EXPECT_FALSE(decodeJsonObject(R"({"Name":"U","name":"L"})", fields));
  EXPECT_EQ(lower, "L");
  EXPECT_EQ(upper, "U");
  // Without an exact match the first field in declared order takes it.
  EXPECT_FALSE(decodeJsonObject(R"({"NAME":"X"})", fields));
  EXPECT_EQ(lower, "X");
  EXPECT_EQ(upper, "U");
}

TEST(Json, DecodeErrors) {
  const std::string end = "unexpected end of JSON input";
  struct Case {
    std::string in, want;
  } cases[] = {
      // Empty or cut-off input.
      {"", end},
      {" \n\t\r ", end},
      {"{", end},
      {R"({"text")", end},
      {R"({"text":)", end},
      {R"({"text":"ab)", end},
      {R"({"text":"ab\)", end},
      {R"({"text":"\u12)", end},
      {R"({"text":"a"  )", end},
      {R"({"x":[1,2)", end},
      {R"({"x":{"a":1)", end},
      {R"({"delivered":-)", end},
      {R"({"delivered":1.)", end},
      {R"({"delivered":1e)", end},
      {R"({"delivered":1e+)", end},
      {"tru", end},
      {"[1,", end},  // a syntax error outranks the type error before it
      {R"({"text":1,)", end},
      // Bad syntax.
      {"{}x", "invalid character 'x' after top-level value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"null null", "invalid character 'n' after top-level value"},
      {R"({"text":1}])", "invalid character ']' after top-level value"},
      {"\xFF", "invalid character '\\xff' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", "invalid character '\\xef' looking for beginning of value"},
      {"\f{}", "invalid character '\\x0c' looking for beginning of value"},
      {R"({"text":"a",})", "invalid character '}' looking for beginning of object key string"},
      {"{'text':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"{text:1}", "invalid character 't' looking for beginning of object key string"},
      {R"({"text" "a"})", "invalid character '\"' after object key"},
      {R"({"text":"a" "b"})", "invalid character '\"' after object key:value pair"},
      {R"({"selected":["a" "b"]})", "invalid character '\"' after array element"},
      {R"({"x":[1 2]})", "invalid character '2' after array element"},
      {R"({"x":[1,]})", "invalid character ']' looking for beginning of value"},
      {R"({"selected":["a",]})", "invalid character ']' looking for beginning of value"},
      {R"({"x":+1})", "invalid character '+' looking for beginning of value"},
      {R"({"x":.5})", "invalid character '.' looking for beginning of value"},
      {R"({"x":-a})", "invalid character 'a' in numeric literal"},
      {R"({"x":1.e5})", "invalid character 'e' in numeric literal"},
      {R"({"delivered":01})", "invalid character '1' after object key:value pair"},
      {R"({"x":nul})", "invalid character '}' in literal null (expecting 'l')"},
      {R"({"x":True})", "invalid character 'T' looking for beginning of value"},
      {R"({"x":fals })", "invalid character ' ' in literal false (expecting 'e')"},
      {"{\"text\":\"a\x01\"}", "invalid character '\\x01' in string literal"},
      {"{\"text\":\"a\tb\"}", "invalid character '\\x09' in string literal"},
      {R"({"text":"\q"})", "invalid character 'q' in string escape code"},
      {R"({"text":"\U0041"})", "invalid character 'U' in string escape code"},
      {R"({"text":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape"},
      {R"({"text":"\ud83d\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape"},
      // The top level must be an object or null.
      {"[]", "cannot unmarshal array into an object"},
      {R"("text")", "cannot unmarshal string into an object"},
      {" -1.5 ", "cannot unmarshal number into an object"},
      {"true", "cannot unmarshal boolean into an object"},
      // Wrong types for a field, named by its declared key.
      {R"({"text":1})", "cannot unmarshal number into field \"text\" of type string"},
      {R"({"TEXT":["a"]})", "cannot unmarshal array into field \"text\" of type string"},
      {R"({"text":{}})", "cannot unmarshal object into field \"text\" of type string"},
      {R"({"text":false})", "cannot unmarshal boolean into field \"text\" of type string"},
      {R"({"delivered":"3"})", "cannot unmarshal string into field \"delivered\" of type integer"},
      {R"({"delivered":1.5})", "cannot unmarshal number 1.5 into field \"delivered\" of type integer"},
      {R"({"delivered":1.0})", "cannot unmarshal number 1.0 into field \"delivered\" of type integer"},
      {R"({"delivered":1e3})", "cannot unmarshal number 1e3 into field \"delivered\" of type integer"},
      {R"({"delivered":-0E0})", "cannot unmarshal number -0E0 into field \"delivered\" of type integer"},
      {R"({"delivered":9223372036854775808})",
       "cannot unmarshal number 9223372036854775808 into field \"delivered\" of type integer"},
      {R"({"delivered":-9223372036854775809})",
       "cannot unmarshal number -9223372036854775809 into field \"delivered\" of type integer"},
      {R"({"delivered":true})", "cannot unmarshal boolean into field \"delivered\" of type integer"},
      {R"({"allowMultiple":"true"})", "cannot unmarshal string into field \"allowMultiple\" of type boolean"},
      {R"({"allowMultiple":1})", "cannot unmarshal number into field \"allowMultiple\" of type boolean"},
      {R"({"selected":"a"})", "cannot unmarshal string into field \"selected\" of type list of strings"},
      {R"({"selected":{"a":1}})", "cannot unmarshal object into field \"selected\" of type list of strings"},
      {R"({"selected":["a",1]})", "cannot unmarshal number into field \"selected\" of type list of strings"},
      {R"({"selected":[["a"]]})", "cannot unmarshal array into field \"selected\" of type list of strings"},
      // The first type error is the one reported.
      {R"({"text":1,"delivered":"x"})", "cannot unmarshal number into field \"text\" of type string"},
      {R"({"text":1}x)", "invalid character 'x' after top-level value"},
  };
  for (const auto& c : cases) {
    Rec got;
    EXPECT_EQ(decodeJsonObject(c.in, fieldsOf(got)).message(), c.want) << quote(c.in);
  }
}

TEST(Json, DecodeDeepNestingWithoutRecursion) {
  const size_t depth = 200000;
  Rec got;
  std::string deep = R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"text":"t"})";
  EXPECT_FALSE(decodeJsonObject(deep, fieldsOf(got)));
  EXPECT_EQ(got.text, "t");

  std::string objects;
  for (size_t i = 0; i < depth; i++) objects += R"({"a":)";
  objects += "1" + std::string(depth, '}');
  EXPECT_FALSE(decodeJsonObject(objects, fieldsOf(got)));

  EXPECT_EQ(decodeJsonObject(std::string(depth, '['), fieldsOf(got)).message(), "unexpected end of JSON input");
  EXPECT_EQ(decodeJsonObject(R"({"selected":)" + std::string(depth, '[') + std::string(depth, ']') + "}", fieldsOf(got))
                .message(),
            "cannot unmarshal array into field \"selected\" of type list of strings");
}

TEST(Json, EncodedStringsDecodeBack) {
  std::string ascii;
  for (int c = 0; c < 0x80; c++) ascii.push_back(static_cast<char>(c));
  struct Case {
    std::string in, want;
  } cases[] = {
      {ascii, ascii},
      {"\xE2\x80\xA8\xE2\x80\xA9 caf\xC3\xA9 \xF0\x9F\x98\x80", "\xE2\x80\xA8\xE2\x80\xA9 caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF\xC3" "b", "a" + kFFFD + kFFFD + "b"},
  };
  for (const auto& c : cases) {
    Rec got;
    JsonWriter w;
    w.beginObject().key("text").string(c.in).endObject();
    EXPECT_FALSE(decodeJsonObject(w.str(), fieldsOf(got)));
    EXPECT_EQ(got.text, c.want) << quote(c.in);
  }
}

}  // namespace
}  // namespace qp
