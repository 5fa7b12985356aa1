/*
 * Tests the glob support functions: single-name matching, pattern checks and their error text,
 * where a walk starts, and whole expansions over real scratch trees. Most cases pass a base
 * folder, so the paths returned are relative to it. The GlobTree fixture builds one shared tree
 * that includes a symbolic link from src back to itself. Its paths() helper fails the test on any
 * pattern or entry error and hands back plain strings. Cases about permissions run in a forked
 * child without root's privileges and report only through its exit code.
 */
#include "support/glob.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/run_process.h"

namespace tarn::glob {
namespace {

namespace stdfs = std::filesystem;

// Each row checks one name against one pattern. The rows show that "*" also matches a leading dot
// and the empty name, and that "[!ab]" negates a class. In "[]]" the first "]" is a member of the
// class, not its end.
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
  // Malformed here means an unclosed "[", a "**" that shares its component with other text, or an
  // empty pattern. check_pattern yields something that tests true only for these.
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
    // The link makes src reachable from inside itself, so the recursive cases below would repeat
    // or never end if "**" followed it.
    stdfs::create_symlink(root_ / "src", root_ / "src" / "loop");
  }

  // Any error entry fails the caller's test here, so the expectations below only have to compare
  // the lists of paths.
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
  // This must be declared after scratch_ because members are initialised in declaration order;
  // swapping them would read a scratch_ that has not been built yet.
  stdfs::path root_ = scratch_.path();
};

TEST_F(GlobTree, ExpandsInByteOrderPerFolder) {
  using V = std::vector<std::string>;
  // Byte order puts "." (0x2E) before "Z" (0x5A) before "a" (0x61). The link "loop" is listed like
  // any other name.
  EXPECT_EQ(paths("src/*"), (V{"src/.hidden", "src/Z.bri", "src/a.orm", "src/b.orm", "src/lib", "src/loop"}));
  EXPECT_EQ(paths("src/*.orm"), (V{"src/a.orm", "src/b.orm"}));
  EXPECT_EQ(paths("README.md"), (V{"README.md"}));
  // A literal name or a leading folder that does not exist gives no entries and no error entry.
  EXPECT_EQ(paths("missing.md"), V{});
  EXPECT_EQ(paths("cfg/*"), V{});
  // "deep" is listed because it is a folder name matching the last "*"; its contents are not.
  EXPECT_EQ(paths("*/lib/*"), (V{"src/lib/c.orm", "src/lib/deep"}));
  // `**` is zero or more folders and does not walk through the symbolic link back to src.
  EXPECT_EQ(paths("src/**/*.orm"), (V{"src/a.orm", "src/b.orm", "src/lib/c.orm", "src/lib/deep/d.orm"}));
  EXPECT_EQ(paths("**/d.orm"), (V{"src/lib/deep/d.orm"}));
}

TEST_F(GlobTree, AbsolutePatternsGiveAbsolutePaths) {
  // With no base folder given, an absolute pattern yields absolute paths.
  GlobResult result = glob((root_ / "src" / "lib" / "*").string());
  // src/lib holds exactly c.orm and the folder deep.
  ASSERT_EQ(result.entries.size(), 2u);
  EXPECT_EQ(result.entries[0].path, root_ / "src" / "lib" / "c.orm");
}

TEST_F(GlobTree, MalformedPatternIsReportedNotExpanded) {
  GlobResult result = glob("src/[", root_);
  ASSERT_TRUE(result.pattern_error);
  EXPECT_EQ(result.pattern_error->message, "unclosed character class");
  EXPECT_TRUE(result.entries.empty());
}

// Runs `body` in a child that has dropped root's privileges, where permission bits stop
// it; the child's exit status is `body`'s result. The tree must be open to others.
int as_unprivileged(const std::function<int()>& body) {
  return tarn::testing::run_forked(
             [&] {
               using tarn::testing::kNobody;
               // A non-root run already meets the permission bits, so it runs body directly. 99
               // makes a failed drop of privileges show as a failure rather than as body's result.
               if (::geteuid() == 0 && !tarn::testing::become_user(kNobody, kNobody)) return 99;
               return body();
             },
             {})
      .exit_code;
}

TEST_F(GlobTree, UnreadableFolderIsAnErrorEntry) {
  ::chmod(root_.c_str(), 0755);
  // The probe asks whether an unprivileged child can reach src at all, for example when the
  // scratch tree sits under a folder closed to others. If not, the expectations below could not
  // hold, so the test is skipped.
  if (as_unprivileged([&] { return ::access((root_ / "src").c_str(), R_OK | X_OK) == 0 ? 0 : 1; }) != 0) {
    GTEST_SKIP() << "the scratch tree is closed to an unprivileged run";
  }
  ::chmod((root_ / "src" / "lib").c_str(), 0311);  // searchable, not listable
  // Listing the folder fails and becomes an error entry among the matches; looking a name up
  // in it needs no listing.
  EXPECT_EQ(as_unprivileged([&] {
              // Results cannot leave the forked child except through its exit status, so the
              // comparison is done here and sent back as 0 or 1.
              GlobResult result = glob("src/**/*.orm", root_);
              std::vector<std::string> got;
              for (const GlobEntry& entry : result.entries) got.push_back(entry.path.string() + ":" + std::to_string(entry.error));
              // c.orm and deep/d.orm are missing because lib could not be listed. lib itself is
              // the error entry, carrying EACCES.
              return got == std::vector<std::string>{"src/a.orm:0", "src/b.orm:0", "src/lib:" + std::to_string(EACCES)} ? 0 : 1;
            }),
            0);
  EXPECT_EQ(as_unprivileged([&] {
              // The 0311 mode still grants search, so a fully literal path under lib resolves
              // without listing it.
              GlobResult result = glob("src/lib/c.orm", root_);
              return result.entries.size() == 1 && result.entries[0].error == 0 ? 0 : 1;
            }),
            0);
  ::chmod((root_ / "src" / "lib").c_str(), 0755);
}

TEST(GlobOrder, DepthFirstWithEachFolderInByteOrder) {
  tarn::testing::ScratchDir scratch("tarn-glob");
  const stdfs::path root = scratch.path();
  for (const char* file : {"z.orm", "a.orm", "sub/c.orm", "sub/B.orm", "x.orm/y.orm", ".h/d.orm", "m/n/o/p.orm"}) {
    tarn::testing::write_whole(root / file, "x");
  }
  // The walk expects ".h" first (0x2E sorts before letters) and "B" before "c", since uppercase
  // bytes sort lower.
  GlobResult result = glob("**/*.orm", root);
  std::vector<std::string> got;
  for (const GlobEntry& entry : result.entries) got.push_back(entry.path.string());
  // A matching folder comes right before what matches inside it; hidden folders are walked.
  EXPECT_EQ(got, (std::vector<std::string>{".h/d.orm", "a.orm", "m/n/o/p.orm", "sub/B.orm", "sub/c.orm",
                                           "x.orm", "x.orm/y.orm", "z.orm"}));
}

TEST(GlobOrder, EachPathOnceWhateverTheWaysToMatchIt) {
  tarn::testing::ScratchDir scratch("tarn-glob");
  const stdfs::path root = scratch.path();
  for (const char* file : {"lib/lib/a.orm", "lib/b.orm", "c.orm"}) tarn::testing::write_whole(root / file, "x");
  using V = std::vector<std::string>;
  struct Case {
    const char* pattern;
    V expected;
  } cases[] = {
      {"**/**/*.orm", {"c.orm", "lib/b.orm", "lib/lib/a.orm"}},
      {"**/lib/**/*.orm", {"lib/b.orm", "lib/lib/a.orm"}},
      {"**/lib/*", {"lib/b.orm", "lib/lib", "lib/lib/a.orm"}},
      {"*/*/a.orm", {"lib/lib/a.orm"}},
      {"lib/../c.orm", {"lib/../c.orm"}},
  };
  for (const Case& c : cases) {
    GlobResult result = glob(c.pattern, root);
    V got;
    for (const GlobEntry& entry : result.entries) got.push_back(entry.path.string());
    EXPECT_EQ(got, c.expected) << c.pattern;
  }
}

// Names that are not valid UTF-8 never become entries. Those that matter are reported in
// passed_over instead.
TEST(GlobNames, NamesThatAreNotUtf8ArePassedOver) {
  tarn::testing::ScratchDir scratch("tarn-glob");
  const stdfs::path root = scratch.path();
  for (const char* file : {"ok.orm", "bad\xff.orm", "bad\xc3/in.orm", "bad\xfe.txt"}) {
    tarn::testing::write_whole(root / file, "x");
  }
  GlobResult result = glob("**/*.orm", root);
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(result.entries[0].path, "ok.orm");
  // Listed apart: what would have matched, and the folder that would have been walked; not
  // the name that matches nothing anyway.
  EXPECT_EQ(result.passed_over, (std::vector<stdfs::path>{"bad\xc3", "bad\xff.orm"}));
}

TEST(GlobWalk, TheBaseFolderIsTakenLiterally) {
  tarn::testing::ScratchDir scratch("tarn-glob");
  const stdfs::path root = scratch.path();
  // Read as patterns, "a[1]" would be a1 and "x*" would be every folder starting with x.
  for (const char* file : {"a[1]/in.orm", "a1/other.orm", "x*/in.orm", "xy/other.orm", "x*/deep/more.orm"}) {
    tarn::testing::write_whole(root / file, "x");
  }
  using V = std::vector<std::string>;
  struct Case {
    const char* folder;
    V expected;
  } cases[] = {
      {"a[1]", {"in.orm"}},
      {"x*", {"deep/more.orm", "in.orm"}},
  };
  for (const Case& c : cases) {
    // The base folder is passed as a path, so the brackets in "a[1]" and the star in "x*" must not
    // widen the walk into a1 or xy.
    GlobResult result = glob("**/*.orm", root / c.folder);
    ASSERT_FALSE(result.pattern_error);
    V got;
    for (const GlobEntry& entry : result.entries) got.push_back(entry.path.string());
    EXPECT_EQ(got, c.expected) << c.folder;
  }
}

TEST(GlobWalk, LinksToAnAncestorDoNotLoop) {
  tarn::testing::ScratchDir scratch("tarn-glob");
  const stdfs::path root = scratch.path();
  tarn::testing::write_whole(root / "a" / "b" / "f.orm", "x");
  stdfs::create_symlink(root, root / "a" / "b" / "up");
  stdfs::create_symlink("..", root / "a" / "parent");
  // One link is absolute (up points at root) and one is relative (parent is ".."), and both lead
  // back into the walked tree.
  GlobResult result = glob("**/*", root);
  std::vector<std::string> got;
  for (const GlobEntry& entry : result.entries) got.push_back(entry.path.string());
  // The links themselves match; nothing is reached through them.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "a/b", "a/b/f.orm", "a/b/up", "a/parent"}));
}

// walk_start keeps the leading components that hold no wildcard, not counting the last one. It
// gives "." when none are left, collapses "//", keeps "." and "..", and keeps "/" for a root-level
// pattern.
TEST(GlobWalkStart, LeadingFoldersBeforeTheFirstWildcard) {
  struct Case {
    const char* pattern;
    const char* start;
  } cases[] = {
      {"*.orm", "."},
      {"a.orm", "."},                    // the last component names the matches, never a folder
      {"src/a.orm", "src"},
      {"src/*/a.orm", "src"},
      {"src/lib/**/*.bri", "src/lib"},
      {"src/li?/x.orm", "src"},
      {"src/[ab]/x.orm", "src"},
      {"/srv/x/**/*.bri", "/srv/x"},
      {"/*.orm", "/"},
      {"./a//b/*.orm", "./a/b"},
      {"../up/*.orm", "../up"},
  };
  for (const Case& c : cases) EXPECT_EQ(walk_start(c.pattern).string(), c.start) << c.pattern;
}

TEST(GlobPatternError, DescriptionNamesReasonAndPosition) {
  // The position is a zero-based byte offset: in "src/[ab" the "[" is at 4. In "a/b**" the first
  // "*" is at 3.
  EXPECT_EQ(describe_pattern_error(*check_pattern("src/[ab")), "unclosed character class at position 4");
  EXPECT_EQ(describe_pattern_error(*check_pattern("a/b**")),
            "recursive wildcards must form a single path component at position 3");
}

}  // namespace
}  // namespace tarn::glob
