#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace qp {
namespace {

class KindError final : public ErrorBase {
 public:
  explicit KindError(int code) : code(code) {}
  std::string message() const override { return "kind " + std::to_string(code); }
  int code;
};

TEST(Error, WrappingKeepsMessageAndCause) {
  Error inner = makeError<KindError>(7);
  Error outer = wrapError("outer: ", wrapError("middle: ", inner));
  EXPECT_EQ(outer.message(), "outer: middle: kind 7");
  const KindError* k = errorAs<KindError>(outer);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->code, 7);
  EXPECT_TRUE(errorIs(outer, inner));
}

TEST(Error, IdentityIsNotText) {
  Error a = newError("same");
  Error b = newError("same");
  EXPECT_FALSE(errorIs(a, b));
  EXPECT_TRUE(errorIs(wrapError("x: ", a), a));
  EXPECT_EQ(errorAs<KindError>(a), nullptr);
  EXPECT_FALSE(errorIs(Error(), a));
  EXPECT_EQ(Error().message(), "");
}

TEST(Format, Verbs) {
  EXPECT_EQ(formatf("%s|%d|%q|%v|%%", {"a b", int64_t{-42}, "x\"y", newError("boom")}),
            "a b|-42|\"x\\\"y\"|boom|%");
  EXPECT_EQ(formatf("no args %s", {}), "no args %!s(MISSING)");
}

}  // namespace
}  // namespace qp
