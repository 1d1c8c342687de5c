/*
 * Pins the exact text of times and of a notification's JSON, so a change in format or field order
 * fails here.
 */
#include "server/store/records.h"

#include <gtest/gtest.h>

namespace qp::server {
namespace {

TEST(Records, TimesInRfc3339) {
  struct Case {
    Millis at;
    const char* want;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400000, "2000-02-29T00:00:00Z"},
      {1735693323000, "2025-01-01T01:02:03Z"},
      {1767225599999, "2025-12-31T23:59:59Z"},  // milliseconds are cut, not rounded
      {-86400000, "1969-12-31T00:00:00Z"},
      {253402300800000, "10000-01-01T00:00:00Z"},  // past four digits of year
  };
  for (const Case& c : cases) EXPECT_EQ(rfc3339(c.at), c.want) << c.at;
}

TEST(Records, NotificationJsonEscapesItsTexts) {
  // The fields are set in declaration order: 7 is userId and 9 is seq, and neither may appear in
  // the JSON. The empty topic must still be written.
  Notification n{"id-1", 7, "line\n\"two\"", "t<ool>", "", 1735693323000, 9};
  EXPECT_EQ(notificationJson(n),
            R"({"id":"id-1","body":"line\n\"two\"","tool":"t\u003cool\u003e","topic":"","createdAt":"2025-01-01T01:02:03Z"})");
}

}  // namespace
}  // namespace qp::server
