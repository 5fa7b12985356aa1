#include "syntax/source_files.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/run_process.h"
#include "syntax/syntax.h"

namespace tarn::syntax {
namespace {

// The two rules side by side: a walk asks the extension of the last component, a file named
// outright only whether its name ends in ".orm".
TEST(SourcePathRules, WalkedAndNamedFilesDifferOnlyOnALeadingDot) {
  const struct {
    const char* path;
    const char* extension;
    std::optional<Syntax> walked;
    Syntax named;
  } cases[] = {
      {"a.orm", "orm", Syntax::Ormel, Syntax::Ormel},
      {"dir/a.bri", "bri", Syntax::Brisel, Syntax::Brisel},
      {".orm", "", std::nullopt, Syntax::Ormel},
      {"dir/.orm", "", std::nullopt, Syntax::Ormel},
      {"dir/.x.orm", "orm", Syntax::Ormel, Syntax::Ormel},
      {"..orm", "orm", Syntax::Ormel, Syntax::Ormel},
      {"a.ORM", "ORM", std::nullopt, Syntax::Brisel},
      {"notes.txt", "txt", std::nullopt, Syntax::Brisel},
      {"Makefile", "", std::nullopt, Syntax::Brisel},
      {"dir.orm/a", "", std::nullopt, Syntax::Brisel},
      {"a.bri.orm", "orm", Syntax::Ormel, Syntax::Ormel},
      {"a.", "", std::nullopt, Syntax::Brisel},
      {"dir/", "", std::nullopt, Syntax::Brisel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(file_extension(c.path), c.extension);
    EXPECT_EQ(syntax_for_walked_file(c.path), c.walked);
    EXPECT_EQ(syntax_for_file_name(c.path), c.named);
  }
}

struct Listed {
  std::string relative;
  Syntax syntax;
  int error;
  bool operator==(const Listed&) const = default;
};

std::vector<Listed> listed(const std::filesystem::path& folder) {
  std::vector<Listed> out;
  for (const SourceFileEntry& entry : source_files_below(folder)) {
    EXPECT_EQ(entry.path, entry.relative == "." ? folder : folder / entry.relative);
    out.push_back({entry.relative.string(), entry.syntax, entry.error});
  }
  return out;
}

// Every ormel match in walk order, then every brisel one; names are listed whatever the caller
// will make of them (a folder, a file named just ".orm").
TEST(SourceFilesBelow, OrmelThenBriselEachInWalkOrder) {
  testing::ScratchDir dir;
  const std::filesystem::path root = dir.path();
  std::filesystem::create_directories(root / "sub");
  std::filesystem::create_directories(root / "x.orm");
  for (const char* name : {"a.orm", "b.bri", "sub/c.orm", "sub/d.bri", ".orm", "z.txt"}) {
    testing::write_whole(root / name, "x: 1;\n");
  }
  const std::vector<Listed> expected = {
      {".orm", Syntax::Ormel, 0},  {"a.orm", Syntax::Ormel, 0},      {"sub/c.orm", Syntax::Ormel, 0},
      {"x.orm", Syntax::Ormel, 0}, {"b.bri", Syntax::Brisel, 0},     {"sub/d.bri", Syntax::Brisel, 0},
  };
  EXPECT_EQ(listed(root), expected);
}

// Wildcard characters in the folder's own name select nothing else; a folder that cannot be
// listed is an entry of its own, once for each pattern.
TEST(SourceFilesBelow, TakesTheFolderLiterally) {
  testing::ScratchDir dir;
  std::filesystem::create_directories(dir.path() / "a[1]");
  std::filesystem::create_directories(dir.path() / "a1");
  testing::write_whole(dir.path() / "a[1]" / "in.bri", "");
  testing::write_whole(dir.path() / "a1" / "other.bri", "");
  EXPECT_EQ(listed(dir.path() / "a[1]"), (std::vector<Listed>{{"in.bri", Syntax::Brisel, 0}}));

  const std::vector<Listed> missing = {{".", Syntax::Ormel, ENOENT}, {".", Syntax::Brisel, ENOENT}};
  EXPECT_EQ(listed(dir.path() / "none"), missing);
}

}  // namespace
}  // namespace tarn::syntax
