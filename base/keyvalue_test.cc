#include "base/keyvalue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/files.h"

namespace qp {
namespace {

// The lines a reading hands over, as "number:key=value" ("number:key" for a
// line without "=").
std::string show(const KeyValueLine& l) {
  return std::to_string(l.number) + ":" + std::string(l.key) + (l.hasEquals ? "=" + std::string(l.value) : "");
}

std::vector<std::string> scanAll(std::string_view text, KeyValueScan* scan = nullptr) {
  std::vector<std::string> got;
  KeyValueScan s = scanKeyValues(text, [&got](const KeyValueLine& l) {
    got.push_back(show(l));
    return true;
  });
  if (scan != nullptr) *scan = s;
  return got;
}

TEST(KeyValue, Lines) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
    size_t overlong;
  };
  const std::string longValue(kMaxKeyValueLine - 2, 'x');  // "a=" and it: the longest line
  const std::string tooLong(kMaxKeyValueLine - 1, 'x');
  const Case cases[] = {
      {"empty", "", {}, 0},
      {"numbers count blank and comment lines", "# c\n\na=1\n  # d=2\nb = 2 \n", {"3:a=1", "5:b=2"}, 0},
      {"quotes dropped around the value only", "k=\"'v\"'\nq = 'a \"b\" c'\n", {"1:k=v", "2:q=a \"b\" c"}, 0},
      {"further = in the value", "k=a=b", {"1:k=a=b"}, 0},
      {"no =", "  word here \n", {"1:word here"}, 0},
      {"empty key and value", "=\n", {"1:="}, 0},
      {"CR LF", "a=1\r\nb=2\r\n", {"1:a=1", "2:b=2"}, 0},
      {"last line without line feed", "a=1\nb=2", {"1:a=1", "2:b=2"}, 0},
      {"longest line", "a=" + longValue + "\nb=2", {"1:a=" + longValue, "2:b=2"}, 0},
      {"overlong line stops", "a=1\nb=" + tooLong + "\nc=3", {"1:a=1"}, 2},
      {"a CR counts", "b=" + longValue + "\r\nc=3", {}, 1},
  };
  for (const Case& c : cases) {
    KeyValueScan scan;
    EXPECT_EQ(scanAll(c.text, &scan), c.want) << c.name;
    EXPECT_EQ(scan.overlongLine, c.overlong) << c.name;
    EXPECT_FALSE(scan.missing) << c.name;
    // The file reader reads the same, whatever its buffer's cuts.
    testing::TempDir dir;
    std::string path = dir.path() + "/conf";
    testing::writeFile(path, c.text);
    std::vector<std::string> fromFile;
    auto read = readKeyValueFile(path, [&fromFile](const KeyValueLine& l) {
      fromFile.push_back(show(l));
      return true;
    });
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.err().message();
    EXPECT_EQ(fromFile, c.want) << c.name;
    EXPECT_EQ(read.value().overlongLine, c.overlong) << c.name;
  }
}

TEST(KeyValue, VisitorStops) {
  std::vector<size_t> seen;
  scanKeyValues("a=1\nb=2\nc=3\n", [&seen](const KeyValueLine& l) {
    seen.push_back(l.number);
    return l.number < 2;
  });
  EXPECT_EQ(seen, (std::vector<size_t>{1, 2}));
}

TEST(KeyValue, FileErrors) {
  testing::TempDir dir;
  auto none = [](const KeyValueLine&) { return true; };
  auto missing = readKeyValueFile(dir.path() + "/absent", none);
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing.value().missing);
  auto isDir = readKeyValueFile(dir.path(), none);
  ASSERT_FALSE(isDir.ok());
  EXPECT_EQ(isDir.err().message(), "read " + dir.path() + ": is a directory");
  // An endless file without line feeds stops at its first line.
  auto endless = readKeyValueFile("/dev/zero", none);
  ASSERT_TRUE(endless.ok());
  EXPECT_EQ(endless.value().overlongLine, 1U);
}

}  // namespace
}  // namespace qp
