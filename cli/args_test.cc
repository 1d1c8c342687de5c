// The option list of ask.
#include "cli/args.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace qp {
namespace {

using Words = std::vector<std::string>;

TEST(SplitOptions, Cases) {
  struct Case {
    std::string options;
    Words option;
    Words want;
  } cases[] = {
      {"", {}, {}},
      {"a, b,,c ", {}, {"a", "b", "c"}},
      {"a,b", {"c", "d, e"}, {"a", "b", "c", "d, e"}},
      {" , ,", {"   ", ""}, {}},
      {"a,a", {"a"}, {"a", "a", "a"}},
      {"\u00a0x\u3000,\ty\n", {" z "}, {"x", "y", "z"}},
      {"only", {}, {"only"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.options));
    EXPECT_EQ(splitOptions(c.options, c.option), c.want);
  }
}

// The pieces of --options come first wherever the flags stand.
TEST(SplitOptions, OptionsFirstWhateverTheOrder) {
  FlagSet fs;
  std::string options;
  stringList option;
  fs.stringVar(&options, "options");
  fs.listVar(&option, "option");
  Result<Words> r = parseArgs(fs, {"--option", "c", "q", "--options", "x", "--options", "a,b"}, {});
  ASSERT_TRUE(r.ok()) << r.err().message();
  EXPECT_EQ(splitOptions(options, option.items), (Words{"a", "b", "c"}));
}

}  // namespace
}  // namespace qp
