#include "server/store/wake.h"

#include <gtest/gtest.h>

namespace qp::server {
namespace {

TEST(Wake, PayloadsReadBack) {
  EXPECT_EQ(questionWake("abc_-9"), "q:abc_-9");
  EXPECT_EQ(userWake(42), "u:42");
  auto q = parseWake(questionWake("abc_-9"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->kind, Wake::Kind::Question);
  EXPECT_EQ(q->questionId, "abc_-9");
  auto u = parseWake(userWake(9007199254740993));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->kind, Wake::Kind::User);
  EXPECT_EQ(u->userId, 9007199254740993);
  auto a = parseWake(credentialsWake(7));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, Wake::Kind::Credentials);
  EXPECT_EQ(a->userId, 7);
}

TEST(Wake, UnknownPayloadsAreIgnored) {
  for (const char* p : {"", "q:", "u:", "u:x", "u:12x", "u:-3", "u:0", "x:1", "q1", "uu:1",
                        "u:99999999999999999999", "a:", "a:0", "a:x"}) {
    EXPECT_FALSE(parseWake(p)) << p;
  }
}

}  // namespace
}  // namespace qp::server
