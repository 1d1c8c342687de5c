#include "base/json_value.h"

#include <gtest/gtest.h>

#include <string>

namespace qp {
namespace {

TEST(JsonValue, ParsesAndWritesBackCompactly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"( {"a" : [1, -2.5e3, true, false, null], "b": {"c": "d"}} )",
       R"({"a":[1,-2.5e3,true,false,null],"b":{"c":"d"}})"},
      {R"("\u00e9\ud83d\ude00\n\/")", "\"\xC3\xA9\xF0\x9F\x98\x80\\n/\""},
      {R"("\ud800x")", "\"\xEF\xBF\xBDx\""},           // lone surrogate
      {"\"a\xFF\"", "\"a\xEF\xBF\xBD\""},                // invalid UTF-8 byte
      {"12345678901234567890", "12345678901234567890"},  // big ids echo exactly
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const Case& c : cases) {
    Result<JsonValue> v = parseJson(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.err().message();
    EXPECT_EQ(v.value().dump(), c.out) << c.in;
  }
}

TEST(JsonValue, RejectsMalformedText) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"{\"a\" 1}", "invalid character \"1\" after object key"},
      {"[1,]", "invalid character \"]\" looking for beginning of value"},
      {"01", "invalid character \"1\" after top-level value"},
      {"1.", "unexpected end of JSON input"},
      {"tru", "invalid character \"t\" looking for beginning of value"},
      {"\"a\nb\"", "invalid character \"\\n\" in string literal"},
      {"{} x", "invalid character \"x\" after top-level value"},
      {std::string(65, '[') + std::string(65, ']'), "nested too deeply"},
  };
  for (const Case& c : cases) {
    Result<JsonValue> v = parseJson(c.in);
    ASSERT_FALSE(v.ok()) << c.in;
    EXPECT_EQ(v.err().message(), c.err) << c.in;
  }
  EXPECT_TRUE(parseJson(std::string(64, '[') + std::string(64, ']')).ok());
}

TEST(JsonValue, ReadsMembersAndIntegers) {
  Result<JsonValue> v = parseJson(R"({"id":7,"id":8,"s":"x","f":1.5,"big":99999999999999999999})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v.value().get("id")->asInt64(), 8);  // the later duplicate wins
  EXPECT_EQ(v.value().getString("s"), "x");
  EXPECT_EQ(v.value().getString("id"), std::nullopt);
  EXPECT_EQ(v.value().get("f")->asInt64(), std::nullopt);
  EXPECT_EQ(v.value().get("big")->asInt64(), std::nullopt);
  EXPECT_EQ(v.value().get("missing"), nullptr);
  JsonValue built = JsonValue::object().set("a", JsonValue::stringList({"x", "<y>"})).set("n", JsonValue::integer(-3));
  EXPECT_EQ(built.dump(), R"({"a":["x","\u003cy\u003e"],"n":-3})");
}

}  // namespace
}  // namespace qp
