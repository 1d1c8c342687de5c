#include "cli/config.h"

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/text.h"
#include "cli/client.h"
#include "testing/fake_env.h"
#include "testing/files.h"

namespace qp {
namespace {

namespace fs = std::filesystem;
using testing::FakeEnv;
using testing::fileMode;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Runs fn with an ordinary user's rights and gives its text: as root, in a
// child process that drops to uid and gid 65534 (so permission bits bind),
// otherwise right here.
std::string unprivileged(const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return fn();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string text = "could not drop privileges";
    gid_t none[1] = {65534};
    if (::setgroups(1, none) == 0 && ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
      text = fn();
    }
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st;
  ::waitpid(pid, &st, 0);
  return text;
}


TEST(ParseConfig, Lines) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* name;
    std::string text;
    std::string baseURL;
    std::string token;
  };
  const Case cases[] = {
      {"empty", "", "", ""},
      {"plain", "api_url=https://x.example\ntoken=abc\n", "https://x.example", "abc"},
      {"no final line feed", "token=abc", "", "abc"},
      {"blanks around key and value", "  \t api_url \t=  https://x  \n", "https://x", ""},
      {"double quotes", "token=\"abc\"", "", "abc"},
      {"single quotes", "token='abc'", "", "abc"},
      {"mixed and unmatched quotes", "token=\"'abc'\"\"", "", "abc"},
      {"double before, single after", "token=\"abc'", "", "abc"},
      {"blanks inside quotes stay", "token=\"  a b  \"", "", "  a b  "},
      {"quote inside the value stays", "token=a\"b'c", "", "a\"b'c"},
      {"only quotes", "token=\"\"''", "", ""},
      {"further = belong to the value", "token=a=b==", "", "a=b=="},
      {"# after = is part of the value", "token=abc # note", "", "abc # note"},
      {"# first is a comment, = or not", "# token=abc\n  #api_url=x\n", "", ""},
      {"line without =", "token\napi_url", "", ""},
      {"empty key", "=abc", "", ""},
      {"key case matters", "Token=abc\nAPI_URL=x", "", ""},
      {"other keys ignored", "tokens=abc\napi=x\n", "", ""},
      {"BOM is not white space", bom + "token=abc\n", "", ""},
      {"BOM only hides the first line", bom + "token=abc\ntoken=def\n", "", "def"},
      {"Unicode blanks trimmed", "\u3000token\u00A0=\u2003abc\u205F", "", "abc"},
      {"CR LF", "api_url=https://x\r\ntoken=abc\r\n", "https://x", "abc"},
      {"last line wins", "token=a\ntoken=b\napi_url=x\napi_url=y", "y", "b"},
      {"empty value clears", "token=abc\ntoken=\n", "", ""},
      {"quoted empty value clears", "token=abc\ntoken=''\n", "", ""},
      {"blank lines", "\n\n   \n\t\ntoken=abc\n\n", "", "abc"},
  };
  for (const Case& c : cases) {
    Settings s = parseConfig(c.text);
    EXPECT_EQ(s.baseURL, c.baseURL) << c.name;
    EXPECT_EQ(s.token, c.token) << c.name;
  }
}

TEST(ParseConfig, LineLengthLimit) {
  // "token=" plus filler: a line of exactly n bytes without its line feed.
  auto lineOf = [](size_t n) { return "token=" + std::string(n - 6, 'x'); };
  struct Case {
    const char* name;
    std::string text;
    std::string baseURL;
    std::string token;
  };
  const Case cases[] = {
      {"65535 bytes is read", "api_url=u\n" + lineOf(65535) + "\n", "u", std::string(65529, 'x')},
      {"65535 bytes without line feed", lineOf(65535), "", std::string(65529, 'x')},
      {"65536 bytes stops the reading", "api_url=u\n" + std::string(65536, ' ') + "\ntoken=t\n", "u", ""},
      {"65536 bytes at the end", "token=t\n" + lineOf(65536), "", "t"},
      {"a CR counts", "token=t\n" + lineOf(65535) + "\r\ntoken=after\n", "", "t"},
      {"65534 bytes and a CR", lineOf(65534) + "\r\ntoken=after\n", "", "after"},
      {"later values ignored", "token=t\n" + std::string(70000, '#') + "\napi_url=u\ntoken=x\n", "", "t"},
  };
  for (const Case& c : cases) {
    Settings s = parseConfig(c.text);
    EXPECT_EQ(s.baseURL, c.baseURL) << c.name;
    EXPECT_EQ(s.token, c.token) << c.name;
  }
}

TEST(TrimURL, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  https://q.example/api//  ", "https://q.example/api"},
      {"\t\xC2\xA0https://q.example/\n\xE3\x80\x80", "https://q.example"},  // Unicode blanks
      {"///", ""},
      {"", ""},
      {"https://q.example/a/b", "https://q.example/a/b"},
      {"https://q.example/ /", "https://q.example/ "},  // blanks go first, then slashes
  };
  for (const auto& c : cases) EXPECT_EQ(trimURL(c.in), c.want) << quote(c.in);
}

TEST(ConfigPath, Layers) {
  {
    FakeEnv fe;
    fe.setVar("QUILLPOST_CONFIG", "~/a//b/../c/");
    fe.setVar("XDG_CONFIG_HOME", "/xdg");
    fe.setVar("HOME", "/home/u");
    auto p = configPath(fe.env());
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.value(), "~/a//b/../c/");  // verbatim
  }
  {
    FakeEnv fe;
    fe.setVar("QUILLPOST_CONFIG", "");
    fe.setVar("XDG_CONFIG_HOME", "/xdg//conf/");
    fe.setVar("HOME", "/home/u");
    auto p = configPath(fe.env());
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.value(), "/xdg/conf/quillpost/config");
  }
  {
    FakeEnv fe;
    fe.setVar("XDG_CONFIG_HOME", "./rel/");
    auto p = configPath(fe.env());
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.value(), "rel/quillpost/config");
  }
  {
    FakeEnv fe;
    fe.setVar("HOME", "/home/u/");
    auto p = configPath(fe.env());
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.value(), "/home/u/.config/quillpost/config");
  }
  {
    FakeEnv fe;
    fe.setVar("HOME", "");
    auto p = configPath(fe.env());
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.err().message(), "cannot locate the config directory: HOME is not set");
  }
}

TEST(LoadConfig, Layers) {
  TempDir dir;
  const std::string file = dir / "config";
  struct Case {
    const char* name;
    const char* fileText;  // null: no file
    std::map<std::string, std::string> vars;
    std::string baseURL;
    std::string token;
  };
  const Case cases[] = {
      {"nothing", nullptr, {}, defaultAPIURL, ""},
      {"file only", "api_url=https://f.example//\ntoken=ft\n", {}, "https://f.example", "ft"},
      {"environment wins",
       "api_url=https://f.example\ntoken=ft\n",
       {{"QUILLPOST_API_URL", "https://e.example/"}, {"QUILLPOST_TOKEN", "et"}},
       "https://e.example",
       "et"},
      {"empty variables count as unset",
       "api_url=https://f.example\ntoken=ft\n",
       {{"QUILLPOST_API_URL", ""}, {"QUILLPOST_TOKEN", ""}},
       "https://f.example",
       "ft"},
      {"environment not trimmed",
       nullptr,
       {{"QUILLPOST_API_URL", " https://e.example/ //"}, {"QUILLPOST_TOKEN", "  "}},
       " https://e.example/ ",
       "  "},
      {"only slashes give an empty base URL", "api_url=///\n", {}, "", ""},
      {"default not applied to slashes from the environment", nullptr, {{"QUILLPOST_API_URL", "/"}}, "", ""},
  };
  for (const Case& c : cases) {
    FakeEnv fe;
    fe.setVar("QUILLPOST_CONFIG", file);
    for (const auto& [k, v] : c.vars) fe.setVar(k, v);
    fs::remove(file);
    if (c.fileText != nullptr) writeFile(file, c.fileText);
    auto s = loadConfig(fe.env());
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.err().message();
    EXPECT_EQ(s.value().baseURL, c.baseURL) << c.name;
    EXPECT_EQ(s.value().token, c.token) << c.name;
  }
}

// Each value records the layer it came from; flags go over the settings
// in force and over the file-only view alike.
TEST(Settings, Origins) {
  TempDir dir;
  const std::string file = dir / "config";
  const std::string def = defaultAPIURL;
  using O = Origin;
  struct Case {
    const char* name;
    std::optional<std::string> fileText;  // none: no file
    std::map<std::string, std::string> vars;
    const char* urlFlag;
    const char* tokenFlag;
    std::string url;  // in force, then flags
    O urlFrom;
    std::string token;
    O tokenFrom;
    O fileURLFrom;  // loadConfigFile's origin of the base URL
  };
  const Case cases[] = {
      {"nothing", std::nullopt, {}, "", "", def, O::Default, "", O::Default, O::Default},
      {"file", "api_url=https://f/\ntoken=ft\n", {}, "", "", "https://f", O::File, "ft", O::File, O::File},
      {"file names the built-in URL", "api_url=" + def + "/\n", {}, "", "", def, O::Default, "",
       O::Default, O::Default},
      {"file of slashes", "api_url=//\n", {}, "", "", "", O::File, "", O::Default, O::File},
      {"environment",
       "api_url=https://f\ntoken=ft\n",
       {{"QUILLPOST_API_URL", "https://e/"}, {"QUILLPOST_TOKEN", "et"}},
       "",
       "",
       "https://e",
       O::Environment,
       "et",
       O::Environment,
       O::File},
      {"flags", "token=ft\n", {{"QUILLPOST_TOKEN", "et"}}, " https://g// ", " gt ", "https://g", O::Flag, "gt", O::Flag,
       O::Default},
      {"blank flags empty the values", "api_url=https://f\ntoken=ft\n", {}, " ", " ", "", O::Flag, "", O::Flag, O::File},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv fe;
    fe.setVar("QUILLPOST_CONFIG", file);
    for (const auto& [k, v] : c.vars) fe.setVar(k, v);
    fs::remove(file);
    if (c.fileText) writeFile(file, *c.fileText);
    auto inForce = loadConfig(fe.env());
    ASSERT_TRUE(inForce.ok()) << inForce.err().message();
    Settings s = withFlags(inForce.value(), c.urlFlag, c.tokenFlag);
    EXPECT_EQ(s.baseURL, c.url);
    EXPECT_EQ(s.baseURLOrigin, c.urlFrom);
    EXPECT_EQ(s.token, c.token);
    EXPECT_EQ(s.tokenOrigin, c.tokenFrom);
    auto fileView = loadConfigFile(fe.env());
    ASSERT_TRUE(fileView.ok());
    EXPECT_EQ(fileView.value().baseURLOrigin, c.fileURLFrom);
  }
}

TEST(LoadConfig, NoLocationReadsEnvironment) {
  FakeEnv fe;
  fe.setVar("QUILLPOST_TOKEN", "et");
  auto s = loadConfig(fe.env());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value().baseURL, defaultAPIURL);
  EXPECT_EQ(s.value().token, "et");
}

TEST(LoadConfig, ReadErrors) {
  TempDir dir;
  fs::create_directories(dir / "adir");
  writeFile(dir / "afile", "token=x\n");
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {dir / "adir", "read " + (dir / "adir") + ": is a directory"},
      {dir / "afile/config", "open " + (dir / "afile/config") + ": not a directory"},
  };
  for (const Case& c : cases) {
    FakeEnv fe;
    fe.setVar("QUILLPOST_CONFIG", c.path);
    fe.setVar("QUILLPOST_TOKEN", "et");
    auto s = loadConfig(fe.env());
    ASSERT_FALSE(s.ok()) << c.path;
    EXPECT_EQ(s.err().message(), c.message);
  }
  writeFile(dir / "secret", "token=x\n", 0600);
  std::string msg = unprivileged([&] {
    FakeEnv fe;
    fe.setVar("QUILLPOST_CONFIG", dir / "secret");
    auto s = loadConfig(fe.env());
    return s.ok() ? std::string("no error") : s.err().message();
  });
  EXPECT_EQ(msg, "open " + (dir / "secret") + ": permission denied");
}

TEST(LoadConfig, FileReaderMatchesParser) {
  // The file reader and the parser see the same lines, also across the
  // reader's buffer boundaries and at the length limit.
  TempDir dir;
  const std::string file = dir / "config";
  const std::string lineOf65535 = "token=" + std::string(65529, 'y');
  const std::string texts[] = {
      "api_url=u\r\n" + lineOf65535 + "\napi_url=v",
      std::string(40000, '\n') + "token=a\n" + std::string(65535, ' ') + "\ntoken=b\r\n",
      "token=a\n" + std::string(65536, 'z') + "\ntoken=b\n",
      "token=a\n" + lineOf65535 + "z" + "\napi_url=u\n",
      "token=c\n" + std::string(100000, 'z'),
  };
  for (const std::string& text : texts) {
    writeFile(file, text);
    FakeEnv fe;
    fe.setVar("QUILLPOST_CONFIG", file);
    auto s = loadConfig(fe.env());
    ASSERT_TRUE(s.ok());
    Settings want = parseConfig(text);
    if (want.baseURL.empty()) want.baseURL = defaultAPIURL;
    EXPECT_EQ(s.value().baseURL, want.baseURL);
    EXPECT_EQ(s.value().token, want.token);
  }
}

TEST(LoadConfig, EndlessFileStopsAtFirstLongLine) {
  FakeEnv fe;
  fe.setVar("QUILLPOST_CONFIG", "/dev/zero");
  auto s = loadConfig(fe.env());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value().baseURL, defaultAPIURL);
  EXPECT_EQ(s.value().token, "");
}

TEST(LoadConfigFile, FileOnlyView) {
  TempDir dir;
  const std::string file = dir / "config";
  const std::string def = defaultAPIURL;
  struct Case {
    const char* name;
    std::string fileText;
    std::string baseURL;
    std::string token;
  };
  const Case cases[] = {
      {"no api_url line", "token=ft\n", "", "ft"},
      {"empty api_url", "api_url=\n", "", ""},
      {"default URL", "api_url=" + def + "\n", "", ""},
      {"default URL with trailing slash", "api_url=" + def + "/\n", "", ""},
      {"own URL, slashes removed", "api_url=https://f.example//\ntoken=ft\n", "https://f.example", "ft"},
      {"only slashes", "api_url=/\n", "", ""},
  };
  for (const Case& c : cases) {
    FakeEnv fe;
    fe.setVar("XDG_CONFIG_HOME", "/nonexistent");  // passed on, but QUILLPOST_CONFIG wins
    fe.setVar("QUILLPOST_CONFIG", file);
    fe.setVar("QUILLPOST_API_URL", "https://env.example");
    fe.setVar("QUILLPOST_TOKEN", "et");
    writeFile(file, c.fileText);
    auto s = loadConfigFile(fe.env());
    ASSERT_TRUE(s.ok()) << c.name;
    EXPECT_EQ(s.value().baseURL, c.baseURL) << c.name;
    EXPECT_EQ(s.value().token, c.token) << c.name;
    // The settings in force still see the environment.
    auto inForce = loadConfig(fe.env());
    ASSERT_TRUE(inForce.ok());
    EXPECT_EQ(inForce.value().baseURL, "https://env.example");
    EXPECT_EQ(inForce.value().token, "et");
  }
  FakeEnv fe;
  fe.setVar("QUILLPOST_CONFIG", dir.path());
  auto s = loadConfigFile(fe.env());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.err().message(), "read " + dir.path() + ": is a directory");
}

TEST(NewAPI, FromSettingsInForce) {
  TempDir dir;
  {
    FakeEnv fe;
    fe.setVar("HOME", dir.path());
    auto api = newAPI(fe.env(), true);
    ASSERT_FALSE(api.ok());
    EXPECT_TRUE(api.err() == errNotConfigured);
    api = newAPI(fe.env(), false);
    ASSERT_TRUE(api.ok());
    EXPECT_EQ(api.value().BaseURL, defaultAPIURL);
    EXPECT_EQ(api.value().Token, "");
    EXPECT_EQ(api.value().HTTP, fe.env().httpClient);
  }
  {
    writeFile(dir / "config", "api_url=https://f.example/\ntoken=ft\n");
    FakeEnv fe;
    fe.setVar("QUILLPOST_CONFIG", dir / "config");
    auto api = newAPI(fe.env(), true);
    ASSERT_TRUE(api.ok());
    EXPECT_EQ(api.value().BaseURL, "https://f.example");
    EXPECT_EQ(api.value().Token, "ft");
    fe.setVar("QUILLPOST_TOKEN", " ");  // blanks count as a token
    api = newAPI(fe.env(), true);
    ASSERT_TRUE(api.ok());
    EXPECT_EQ(api.value().Token, " ");
  }
  {
    FakeEnv fe;
    fe.setVar("QUILLPOST_CONFIG", dir.path());
    fe.setVar("QUILLPOST_TOKEN", "et");
    auto api = newAPI(fe.env(), true);
    ASSERT_FALSE(api.ok());
    EXPECT_EQ(api.err().message(), "read " + dir.path() + ": is a directory");
  }
}

TEST(FormatConfig, Template) {
  EXPECT_EQ(formatConfig("https://x", "t k"), "# quillpost configuration\napi_url=https://x\ntoken=t k\n");
  EXPECT_EQ(formatConfig("", ""), "# quillpost configuration\napi_url=\ntoken=\n");
}

TEST(DefaultAPIURL, HTTPSWithoutTrailingSlash) {
  std::string url = defaultAPIURL;
  EXPECT_EQ(url.rfind("https://", 0), 0u);
  EXPECT_NE(url.back(), '/');
}

TEST(SaveConfig, CreatesDirectoriesAndPrivateFile) {
  TempDir dir;
  FakeEnv fe;
  fe.setVar("XDG_CONFIG_HOME", dir / "x/y/");
  mode_t old = ::umask(0277);  // a narrow mask must not narrow the modes
  auto p = saveConfig(fe.env(), "https://s.example", "tok");
  ::umask(old);
  ASSERT_TRUE(p.ok()) << p.err().message();
  EXPECT_EQ(p.value(), dir / "x/y/quillpost/config");
  EXPECT_EQ(readFile(p.value()), "# quillpost configuration\napi_url=https://s.example\ntoken=tok\n");
  EXPECT_EQ(fileMode(p.value()), 0600u);
  EXPECT_EQ(fileMode(dir / "x"), 0700u);
  EXPECT_EQ(fileMode(dir / "x/y"), 0700u);
  EXPECT_EQ(fileMode(dir / "x/y/quillpost"), 0700u);
  // Nothing else is left in the directory.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir / "x/y/quillpost")) entries += e.exists() ? 1 : 0;
  EXPECT_EQ(entries, 1u);

  // Read back: the same values.
  auto s = loadConfig(fe.env());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value().baseURL, "https://s.example");
  EXPECT_EQ(s.value().token, "tok");
}

TEST(SaveConfig, ReplacesWithExactTemplateAndMode) {
  TempDir dir;
  fs::create_directories(dir / "conf");
  ::chmod((dir / "conf").c_str(), 0755);
  const std::string file = dir / "conf/config";
  writeFile(file, "# mine\nother=1\napi_url=https://old\ntoken=old-token-that-is-long\n", 0644);
  FakeEnv fe;
  fe.setVar("QUILLPOST_CONFIG", file);
  mode_t old = ::umask(0077);
  auto p = saveConfig(fe.env(), "", "new");
  ::umask(old);
  ASSERT_TRUE(p.ok()) << p.err().message();
  EXPECT_EQ(p.value(), file);
  EXPECT_EQ(readFile(file), "# quillpost configuration\napi_url=\ntoken=new\n");
  EXPECT_EQ(fileMode(file), 0600u);
  EXPECT_EQ(fileMode(dir / "conf"), 0755u);  // an existing directory is left as it is
}

TEST(SaveConfig, RelativePathOfOneElement) {
  TempDir dir;
  std::string cwd = fs::current_path().string();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  FakeEnv fe;
  fe.setVar("QUILLPOST_CONFIG", "qp.conf");
  auto p = saveConfig(fe.env(), "u", "t");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(p.ok()) << p.err().message();
  EXPECT_EQ(p.value(), "qp.conf");
  EXPECT_EQ(readFile(dir / "qp.conf"), formatConfig("u", "t"));
}

TEST(SaveConfig, SymlinkKeepsLinkAndReplacesTarget) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "links");
  const std::string target = dir / "real/config";
  writeFile(target, "token=old\n", 0644);
  // links/config -> links/hop -> ../real/config (relative, two hops).
  fs::create_symlink("hop", dir / "links/config");
  fs::create_symlink("../real/config", dir / "links/hop");
  FakeEnv fe;
  fe.setVar("QUILLPOST_CONFIG", dir / "links/config");
  auto p = saveConfig(fe.env(), "https://l", "new");
  ASSERT_TRUE(p.ok()) << p.err().message();
  EXPECT_EQ(p.value(), dir / "links/config");
  EXPECT_TRUE(fs::is_symlink(dir / "links/config"));
  EXPECT_TRUE(fs::is_symlink(dir / "links/hop"));
  EXPECT_EQ(fs::read_symlink(dir / "links/config"), "hop");
  EXPECT_EQ(readFile(target), formatConfig("https://l", "new"));
  EXPECT_EQ(fileMode(target), 0600u);

  // A link whose target does not exist yet: the target is created.
  fs::create_symlink(dir / "real/fresh", dir / "links/dangling");
  fe.setVar("QUILLPOST_CONFIG", dir / "links/dangling");
  p = saveConfig(fe.env(), "a", "b");
  ASSERT_TRUE(p.ok()) << p.err().message();
  EXPECT_TRUE(fs::is_symlink(dir / "links/dangling"));
  EXPECT_EQ(readFile(dir / "real/fresh"), formatConfig("a", "b"));
}

TEST(SaveConfig, Failures) {
  {
    FakeEnv fe;
    auto p = saveConfig(fe.env(), "u", "t");
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.err().message(), "cannot locate the config directory: HOME is not set");
  }
  TempDir dir;
  writeFile(dir / "plain", "x", 0644);
  {
    // A file where a directory should be.
    FakeEnv fe;
    fe.setVar("QUILLPOST_CONFIG", dir / "plain/sub/config");
    auto p = saveConfig(fe.env(), "u", "t");
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.err().message(), "mkdir " + (dir / "plain") + ": not a directory");
  }
  {
    // A directory where the file should be: nothing is left behind.
    fs::create_directories(dir / "isdir/config");
    FakeEnv fe;
    fe.setVar("QUILLPOST_CONFIG", dir / "isdir/config");
    auto p = saveConfig(fe.env(), "u", "t");
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.err().message(), "rename " + (dir / "isdir/config") + ": is a directory");
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir / "isdir")) entries += e.exists() ? 1 : 0;
    EXPECT_EQ(entries, 1u);
  }
  {
    // An unwritable directory: the old file stays as it was.
    fs::create_directories(dir / "ro");
    ::chmod((dir / "ro").c_str(), 0555);
    const std::string file = dir / "ro/config";
    writeFile(file, "token=keep\n", 0644);
    auto save = [](const std::string& path) {
      return [path] {
        FakeEnv fe;
        fe.setVar("QUILLPOST_CONFIG", path);
        auto p = saveConfig(fe.env(), "u", "t");
        return p.ok() ? std::string("no error") : p.err().message();
      };
    };
    EXPECT_EQ(unprivileged(save(file)), "open " + file + ": permission denied");
    EXPECT_EQ(readFile(file), "token=keep\n");
    EXPECT_EQ(fileMode(file), 0644u);
    EXPECT_EQ(unprivileged(save(dir / "ro/sub/config")), "mkdir " + (dir / "ro/sub") + ": permission denied");
  }
}

}  // namespace
}  // namespace qp
