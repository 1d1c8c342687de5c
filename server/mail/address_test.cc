#include "server/mail/address.h"

#include <gtest/gtest.h>

namespace qp {
namespace {

TEST(EmailAddress, WellFormed) {
  struct Case {
    std::string address;
    bool valid;
  } cases[] = {
      {"a@b.c", true},
      {"first.last@example.com", true},
      {"user+tag@sub.example.co.uk", true},
      {"user@localhost", true},
      {"!#$%&'*+-/=?^_`{|}~@example.com", true},
      {"UPPER@EXAMPLE.COM", true},
      {"a@xn--bcher-kva.example", true},
      {"a@1.2.3.4", true},  // as labels of digits
      {"", false},
      {"plain", false},
      {"@example.com", false},
      {"a@", false},
      {"a@@b.c", false},
      {"a@b@c.d", false},
      {".a@b.c", false},
      {"a.@b.c", false},
      {"a..b@c.d", false},
      {"a b@c.d", false},
      {"\"a b\"@c.d", false},
      {"a@b..c", false},
      {"a@.b.c", false},
      {"a@b.c.", false},
      {"a@-b.c", false},
      {"a@b-.c", false},
      {"a@b_c.d", false},
      {"a@[127.0.0.1]", false},
      {"a@b.c\r\nBcc: x@y.z", false},
      {"a\n@b.c", false},
      {"\xc3\xa9@b.c", false},
      {"a@b\xc3\xa9.c", false},
      {std::string(64, 'a') + "@b.c", true},
      {std::string(65, 'a') + "@b.c", false},
      {"a@" + std::string(63, 'b') + ".c", true},
      {"a@" + std::string(64, 'b') + ".c", false},
      // 254 bytes in all is the most; 255 is too long.
      {std::string(64, 'a') + "@" + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'),
       true},
      {std::string(64, 'a') + "@" + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'),
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(isValidEmailAddress(c.address), c.valid) << c.address;
}

TEST(EmailAddress, CanonicalFormFoldsAsciiCase) {
  EXPECT_EQ(canonicalEmailAddress("Ann.Lee@Example.COM"), "ann.lee@example.com");
  EXPECT_EQ(canonicalEmailAddress("a@b.c"), "a@b.c");
}

}  // namespace
}  // namespace qp
