#include "support/glob.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/run_process.h"

namespace tarn::glob {
namespace {

namespace stdfs = std::filesystem;

TEST(GlobMatchComponent, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"*", ".hidden", true},   {"*", "", true},           {"*.orm", "a.orm", true},   {"*.orm", "a.bri", false},
      {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false},  {"?", "a", true},           {"?", "ab", false},
      {"[ab]x", "bx", true},    {"[!ab]x", "bx", false},   {"[a-c]", "b", true},       {"[a-c]", "d", false},
      {"[]]", "]", true},       {"lit", "lit", true},      {"lit", "lit2", false},     {"*a", "aaa", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_component(c.pattern, c.name), c.matches) << c.pattern << " vs " << c.name;
  }
}

TEST(GlobCheckPattern, RejectsMalformedPatterns) {
  for (const char* bad : {"[", "src/[ab", "a**", "**b/c", ""}) EXPECT_TRUE(check_pattern(bad)) << bad;
  for (const char* good : {"src/*", "**/*.orm", "/abs/**", "[ab]", "a/**/b"}) EXPECT_FALSE(check_pattern(good)) << good;
}

class GlobTree : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* file : {"src/b.orm", "src/a.orm", "src/.hidden", "src/lib/c.orm", "src/lib/deep/d.orm",
                             "src/Z.bri", "README.md"}) {
      tarn::testing::write_whole(root_ / file, "x");
    }
    stdfs::create_symlink(root_ / "src", root_ / "src" / "loop");
  }

  std::vector<std::string> paths(std::string_view pattern) {
    GlobResult result = glob(pattern, root_);
    EXPECT_FALSE(result.pattern_error) << pattern;
    std::vector<std::string> out;
    for (const GlobEntry& entry : result.entries) {
      EXPECT_EQ(entry.error, 0) << entry.path;
      out.push_back(entry.path.string());
    }
    return out;
  }

  tarn::testing::ScratchDir scratch_{"tarn-glob"};
  stdfs::path root_ = scratch_.path();
};

TEST_F(GlobTree, ExpandsInByteOrderPerFolder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(paths("src/*"), (V{"src/.hidden", "src/Z.bri", "src/a.orm", "src/b.orm", "src/lib", "src/loop"}));
  EXPECT_EQ(paths("src/*.orm"), (V{"src/a.orm", "src/b.orm"}));
  EXPECT_EQ(paths("README.md"), (V{"README.md"}));
  EXPECT_EQ(paths("missing.md"), V{});
  EXPECT_EQ(paths("cfg/*"), V{});
  EXPECT_EQ(paths("*/lib/*"), (V{"src/lib/c.orm", "src/lib/deep"}));
  // `**` is zero or more folders and does not walk through the symbolic link back to src.
  EXPECT_EQ(paths("src/**/*.orm"), (V{"src/a.orm", "src/b.orm", "src/lib/c.orm", "src/lib/deep/d.orm"}));
  EXPECT_EQ(paths("**/d.orm"), (V{"src/lib/deep/d.orm"}));
}

TEST_F(GlobTree, AbsolutePatternsGiveAbsolutePaths) {
  GlobResult result = glob((root_ / "src" / "lib" / "*").string());
  ASSERT_EQ(result.entries.size(), 2u);
  EXPECT_EQ(result.entries[0].path, root_ / "src" / "lib" / "c.orm");
}

TEST_F(GlobTree, MalformedPatternIsReportedNotExpanded) {
  GlobResult result = glob("src/[", root_);
  ASSERT_TRUE(result.pattern_error);
  EXPECT_EQ(result.pattern_error->message, "unclosed character class");
  EXPECT_TRUE(result.entries.empty());
}

TEST_F(GlobTree, UnreadableFolderIsAnErrorEntry) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  ::chmod((root_ / "src" / "lib").c_str(), 0);
  GlobResult result = glob("src/lib/*", root_);
  ::chmod((root_ / "src" / "lib").c_str(), 0755);
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(result.entries[0].path, "src/lib");
  EXPECT_EQ(result.entries[0].error, EACCES);
}

}  // namespace
}  // namespace tarn::glob
