/*
 * Tests the list command, which prints the paths of the .json entries in one folder, one per line
 * on standard output. Local mode reads ctrl/<kind> relative to the project root and must run from
 * it. Global mode reads _<kind> under TARNPATH, whose value is matched as a glob pattern.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ctrl_harness.h"

namespace tarn::ctrl::testing {
namespace {

using ::testing::HasSubstr;

class CtrlList : public CtrlTest {};

TEST_F(CtrlList, OutsideAProjectRootLocalModeOnlyLogs) {
  // The profile file exists, but root_ has no tarn.json, so local mode refuses and prints nothing.
  write_whole(root_ / "ctrl" / "profile" / "a.profile.json", "{}");
  const RunResult result = run_ctrl_in(root_, CtrlArgs{List{ListType::Profile}, false});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, HasSubstr("'tarn ctrl' in local mode must be executed from the project root"));
}

TEST_F(CtrlList, ListsJsonEntriesOfTheModeFolderInNameOrder) {
  // Each case seeds the folder with the same mix of entries. Only names ending in .json are
  // listed, the hidden file and the directory dir.json included, but notes.txt is not, and neither
  // is sub/deep.json, since the walk does not descend. The list is sorted by name, so ".hidden"
  // comes first. Local paths print relative to the project and global ones in full.
  const struct {
    const char* name;
    bool global;
    ListType type;
    bool run_in_project;
  } cases[] = {
      {"local profiles", false, ListType::Profile, true},
      {"local processes", false, ListType::Process, true},
      {"global profiles, outside any project", true, ListType::Profile, false},
      {"global processes", true, ListType::Process, true},
  };
  for (const auto& c : cases) {
    const std::string kind = c.type == ListType::Profile ? "profile" : "process";
    const stdfs::path folder = c.global ? home_ / ("_" + kind) : stdfs::path("ctrl") / kind;
    const stdfs::path on_disk = c.global ? folder : project_ / folder;
    // Both folders are cleared each round so that files from an earlier case do not show up.
    stdfs::remove_all(project_ / "ctrl");
    stdfs::remove_all(home_);
    write_whole(on_disk / "b.process.json", "{}");
    write_whole(on_disk / "a.json", "{}");
    write_whole(on_disk / "notes.txt", "");
    write_whole(on_disk / ".hidden.json", "{}");
    stdfs::create_directories(on_disk / "dir.json");
    write_whole(on_disk / "sub" / "deep.json", "{}");

    const RunResult result = run_ctrl_in(c.run_in_project ? project_ : root_, CtrlArgs{List{c.type}, c.global});
    const std::string prefix = folder.string() + "/";
    EXPECT_EQ(result.exit_code, 0) << c.name;
    EXPECT_EQ(result.out, prefix + ".hidden.json\n" + prefix + "a.json\n" + prefix + "b.process.json\n" + prefix +
                              "dir.json\n")
        << c.name;
  }
}

TEST_F(CtrlList, MissingFolderPrintsNothing) {
  // Whether the folder is missing locally or in the home, the command exits with 0 and writes
  // nothing to either stream.
  for (const bool global : {false, true}) {
    const RunResult result = run_ctrl(CtrlArgs{List{ListType::Process}, global});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(CtrlList, WildcardsInTheToolHomeActAsWildcards) {
  // "h?" matches h1 and h2, and also the folder literally named "h?", because "?" matches any
  // single character. All three appear in path order.
  write_whole(root_ / "h1" / "_profile" / "x.json", "{}");
  write_whole(root_ / "h2" / "_profile" / "y.json", "{}");
  write_whole(root_ / "h?" / "_profile" / "z.json", "{}");
  env_["TARNPATH"] = (root_ / "h?").string();
  const RunResult result = run_ctrl(CtrlArgs{List{ListType::Profile}, true});
  EXPECT_EQ(result.exit_code, 0);
  const std::string base = root_.string();
  EXPECT_EQ(result.out, base + "/h1/_profile/x.json\n" + base + "/h2/_profile/y.json\n" + base +
                            "/h?/_profile/z.json\n");
}

TEST_F(CtrlList, PatternTheMatcherRejectsIsAnError) {
  // An unclosed "[" is a malformed pattern; it must end with a logged error and no output.
  stdfs::create_directories(root_ / "h[" / "_profile");
  env_["TARNPATH"] = (root_ / "h[").string();
  const RunResult result = run_ctrl(CtrlArgs{List{ListType::Profile}, true});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.err, HasSubstr("ctrl error: "));
  EXPECT_EQ(result.out, "");
}

}  // namespace
}  // namespace tarn::ctrl::testing
