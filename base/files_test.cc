// The file helpers: path cleaning, the owning descriptor, directory
// creation, link resolution and atomic replacement. The settings file's
// tests (cli/config_test.cc) cover the failures a user meets through them.
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/files.h"

namespace qp {
namespace {

namespace fs = std::filesystem;
using testing::fileMode;
using testing::readFile;
using testing::TempDir;

TEST(CleanPath, Lexical) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"/", "/"},         {"//a//b//", "/a/b"}, {"a/./b/.", "a/b"},
      {"a/b/../c", "a/c"}, {"/../a", "/a"},    {"../a/..", ".."},    {"a/../..", ".."},
      {"./", "."},         {"a/b/../../..", ".."}, {"/a/b/../../..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(DirOf, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"config", "."}, {"/config", "/"}, {"a//b/config", "a/b"}, {"/a/./b/", "/a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(dirOf(in), want) << in;
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhateverTheOwner) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move): moved-from is defined to hold none
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));

  UniqueFd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int held = d.get();
  EXPECT_EQ(d.close(), 0);
  EXPECT_FALSE(d.valid());
  EXPECT_FALSE(isOpen(held));
  EXPECT_EQ(d.close(), 0);  // nothing held: nothing to do

  UniqueFd e(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int kept = e.release();
  EXPECT_TRUE(isOpen(kept));
  ::close(kept);
}

TEST(MakeDirs, ModeAndExisting) {
  TempDir dir;
  mode_t old = ::umask(0077);
  EXPECT_EQ(makeDirs(dir / "a/b", 0750).message(), "");
  ::umask(old);
  EXPECT_EQ(fileMode(dir / "a"), 0750u);
  EXPECT_EQ(fileMode(dir / "a/b"), 0750u);
  EXPECT_EQ(makeDirs(dir / "a/b", 0700).message(), "");  // there already: left alone
  EXPECT_EQ(fileMode(dir / "a/b"), 0750u);
}

TEST(ResolveLinks, LoopFails) {
  TempDir dir;
  fs::create_symlink("two", dir / "one");
  fs::create_symlink("one", dir / "two");
  Result<std::string> r = resolveLinks(dir / "one");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().message(), "open " + (dir / "one") + ": too many levels of symbolic links");
  r = resolveLinks(dir / "none");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), dir / "none");
}

TEST(ReplaceFile, WholeTextAndExactMode) {
  TempDir dir;
  const std::string file = dir / "f";
  EXPECT_EQ(replaceFile(file, "one", 0644).message(), "");
  EXPECT_EQ(readFile(file), "one");
  EXPECT_EQ(fileMode(file), 0644u);
  EXPECT_EQ(replaceFile(file, "two", 0600).message(), "");
  EXPECT_EQ(readFile(file), "two");
  EXPECT_EQ(fileMode(file), 0600u);
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) entries += e.exists() ? 1 : 0;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace qp
