// The configure command, through the real binary: what it shows, what it
// writes, its messages and exit statuses.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/config.h"
#include "cli/configure.h"
#include "cli/dispatch.h"
#include "testing/files.h"
#include "testing/run_binary.h"

namespace qp {
namespace {

namespace fs = std::filesystem;
using testing::RunOptions;
using testing::RunResult;

const std::string kDefault = std::string(defaultAPIURL) + " (default)";

class ConfigureTest : public ::testing::Test {
 protected:

  // Runs quillpost with HOME set to the test's directory and nothing else
  // in the environment but vars (a var set to "" is left out entirely).
  RunResult run(std::vector<std::string> args, std::map<std::string, std::string> vars = {}) {
    RunOptions opts;
    opts.args = std::move(args);
    opts.env["HOME"] = home_;
    for (const auto& [k, v] : vars) {
      if (v.empty()) {
        opts.env.erase(k);
      } else {
        opts.env[k] = v;
      }
    }
    return testing::runBinary(QUILLPOST_BINARY, opts);
  }

  void writeConfig(const std::string& text) { testing::writeFile(path_, text); }
  std::string readConfig() const { return testing::readFile(path_); }
  std::string shown(const std::string& url, const std::string& token) const {
    return "config file: " + path_ + "\napi_url: " + url + "\ntoken: " + token + "\n";
  }

  testing::TempDir dir_{"configure_test"};
  std::string home_ = dir_.path();
  std::string path_ = home_ + "/.config/quillpost/config";
};

void expectRun(const RunResult& r, int status, const std::string& out, const std::string& err) {
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, err);
}

TEST(MaskToken, Forms) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "(not set)"},
      {"a", "****"},
      {"123456789012", "****"},
      {"1234567890123", "123456789012\xE2\x80\xA6"},
      {"qp_0123456789abcdef", "qp_012345678\xE2\x80\xA6"},
      // The cut is by bytes, even inside a character.
      {"12345678901\xC3\xA9x", "12345678901\xC3\xE2\x80\xA6"},
  };
  for (const auto& [token, want] : cases) EXPECT_EQ(maskToken(token), want) << token;
}

TEST_F(ConfigureTest, ShowWithoutFile) {
  expectRun(run({"configure"}), 0, shown(kDefault, "(not set)"), "");
  EXPECT_FALSE(fs::exists(path_));
  // Flags given empty count as absent: still a display, nothing written.
  expectRun(run({"configure", "--api-url", "", "--token="}), 0, shown(kDefault, "(not set)"), "");
  EXPECT_FALSE(fs::exists(fs::path(path_).parent_path()));
}

TEST_F(ConfigureTest, ShowIgnoresEnvironmentOverrides) {
  writeConfig("api_url=https://file.example/\ntoken=file-token-123\n");
  std::map<std::string, std::string> vars = {{"QUILLPOST_API_URL", "https://env.example"},
                                             {"QUILLPOST_TOKEN", "env-token-1234567"}};
  expectRun(run({"configure"}, vars), 0, shown("https://file.example", "file-token-1\xE2\x80\xA6"), "");
}

TEST_F(ConfigureTest, DefaultURLInFileShowsAsDefault) {
  writeConfig(std::string("api_url=") + defaultAPIURL + "//\ntoken=123456789012\n");
  expectRun(run({"configure"}), 0, shown(kDefault, "****"), "");
  // Setting the token writes the file-only view back: no api_url.
  expectRun(run({"configure", "--token", "new"}), 0, "", "saved " + path_ + "\n");
  EXPECT_EQ(readConfig(), "# quillpost configuration\napi_url=\ntoken=new\n");
}

// A base URL made only of "/" is empty in force, and shown so: only a
// default-origin URL shows as the default.
TEST_F(ConfigureTest, SlashesOnlyShowAsEmpty) {
  writeConfig("api_url=///\ntoken=123456789012\n");
  expectRun(run({"configure"}), 0, shown("", "****"), "");
}

TEST_F(ConfigureTest, SetWritesTemplateAndKeepsTheOtherValue) {
  writeConfig("# mine\nextra=1\napi_url=https://keep.example///\ntoken=old\n");
  ::chmod(path_.c_str(), 0644);
  // Flags after a value-taking flag, in either spelling; the token is trimmed.
  expectRun(run({"configure", "-token", " \t tok en \n"}), 0, "", "saved " + path_ + "\n");
  EXPECT_EQ(readConfig(), "# quillpost configuration\napi_url=https://keep.example\ntoken=tok en\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  expectRun(run({"configure", "--api-url= https://new.example// "}), 0, "", "saved " + path_ + "\n");
  EXPECT_EQ(readConfig(), "# quillpost configuration\napi_url=https://new.example\ntoken=tok en\n");
  expectRun(run({"configure"}), 0, shown("https://new.example", "****"), "");
}

TEST_F(ConfigureTest, SetBothAndEmptyingValues) {
  expectRun(run({"configure", "--api-url", "https://a.example", "--token", "t0123456789abc"}), 0, "",
            "saved " + path_ + "\n");
  EXPECT_EQ(readConfig(), "# quillpost configuration\napi_url=https://a.example\ntoken=t0123456789abc\n");
  struct stat st {};
  ASSERT_EQ(::stat(fs::path(path_).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Slashes or blanks only: an empty api_url, so the default applies again.
  expectRun(run({"configure", "--api-url", "///"}), 0, "", "saved " + path_ + "\n");
  EXPECT_EQ(readConfig(), "# quillpost configuration\napi_url=\ntoken=t0123456789abc\n");
  expectRun(run({"configure", "--api-url", "https://a.example", "--token", "  "}), 0, "", "saved " + path_ + "\n");
  EXPECT_EQ(readConfig(), "# quillpost configuration\napi_url=https://a.example\ntoken=\n");
  expectRun(run({"configure", "--api-url", " \t "}), 0, "", "saved " + path_ + "\n");
  EXPECT_EQ(readConfig(), "# quillpost configuration\napi_url=\ntoken=\n");

  // A token of blanks leaves notify unconfigured unless the environment has one.
  expectRun(run({"notify", "hi", "--tool", "t", "--topic", "p"}), 1, "",
            "quillpost: not configured: run `quillpost login` (or `quillpost configure --token <token>`)\n");
}

TEST_F(ConfigureTest, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"configure", "extra"}, "quillpost: configure takes no positional arguments\n"},
      {{"configure", "--token", "x", "extra"}, "quillpost: configure takes no positional arguments\n"},
      {{"configure", "--bogus"}, "quillpost: flag provided but not defined: -bogus\n"},
      {{"configure", "--token"}, "quillpost: flag needs an argument: -token\n"},
      {{"configure", "--help"}, "quillpost: flag: help requested\n"},
  };
  for (const Case& c : cases) {
    expectRun(run(c.args), 2, "", c.err);
    EXPECT_FALSE(fs::exists(fs::path(path_).parent_path())) << c.args.back();
  }
}

TEST_F(ConfigureTest, NoConfigLocation) {
  std::map<std::string, std::string> none = {{"HOME", ""}};
  expectRun(run({"configure"}, none), 0, "config file: \napi_url: " + kDefault + "\ntoken: (not set)\n", "");
  expectRun(run({"configure", "--token", "x"}, none), 1, "",
            "quillpost: cannot locate the config directory: HOME is not set\n");
}

TEST_F(ConfigureTest, FileSystemErrors) {
  // A directory where the file should be: a read error, nothing shown.
  fs::create_directories(home_ + "/adir");
  expectRun(run({"configure"}, {{"QUILLPOST_CONFIG", home_ + "/adir"}}), 1, "",
            "quillpost: read " + home_ + "/adir: is a directory\n");
  // A plain file where a directory should be: reading already fails, so
  // nothing is set.
  testing::writeFile(home_ + "/plain", "x");
  expectRun(run({"configure", "--token", "x"}, {{"QUILLPOST_CONFIG", home_ + "/plain/sub/config"}}), 1, "",
            "quillpost: open " + home_ + "/plain/sub/config: not a directory\n");
  // The path's directory is a dangling link: reading finds no file, and
  // creating the directory fails.
  fs::create_symlink(home_ + "/missing", home_ + "/dangling");
  expectRun(run({"configure", "--token", "x"}, {{"QUILLPOST_CONFIG", home_ + "/dangling/config"}}), 1, "",
            "quillpost: mkdir " + home_ + "/dangling: file exists\n");
}

TEST_F(ConfigureTest, EndlessFileEndsAtFirstLongLine) {
  RunResult r = run({"configure"}, {{"QUILLPOST_CONFIG", "/dev/zero"}});
  EXPECT_FALSE(r.timedOut);
  expectRun(r, 0, "config file: /dev/zero\napi_url: " + kDefault + "\ntoken: (not set)\n", "");
}

TEST_F(ConfigureTest, ExplicitPathAndXDG) {
  const std::string explicitPath = home_ + "/custom.conf";
  expectRun(run({"configure", "--token", "e"}, {{"QUILLPOST_CONFIG", explicitPath}}), 0, "",
            "saved " + explicitPath + "\n");
  EXPECT_TRUE(fs::exists(explicitPath));
  const std::string xdgPath = home_ + "/xdg/quillpost/config";
  expectRun(run({"configure", "--token", "x"}, {{"XDG_CONFIG_HOME", home_ + "/xdg/"}}), 0, "",
            "saved " + xdgPath + "\n");
  EXPECT_TRUE(fs::exists(xdgPath));
}

}  // namespace
}  // namespace qp
