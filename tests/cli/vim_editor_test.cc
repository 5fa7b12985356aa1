// The installed files as the real Vim reads them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_tarn.h"

namespace tarn::cli {
namespace {

using testing::lines_of;
using testing::read_whole;
using testing::run_program;
using testing::run_tarn;
using testing::ScratchDir;

constexpr const char* kVim = "/usr/bin/vim";

struct Probe {
  int line;
  int column;
  const char* group;  // expected syntax group name at that position ("" for none)
};

struct EditorCase {
  const char* file_name;
  const char* source;
  const char* filetype;
  std::vector<Probe> probes;
};

// Opens `file` in a headless Vim whose only user runtime files are the installed ones and
// returns: file type, current syntax, the group of each probe, the last error message, and
// every message Vim showed, one per line.
std::vector<std::string> probe_in_vim(const std::filesystem::path& home, const std::filesystem::path& file,
                                      const std::vector<Probe>& probes) {
  const std::filesystem::path result = home / "result.txt";
  std::string groups;
  for (const Probe& probe : probes) {
    groups += ", synIDattr(synID(" + std::to_string(probe.line) + ", " + std::to_string(probe.column) +
              ", 1), 'name')";
  }
  const std::vector<std::string> args = {
      "-N", "-u", "NONE", "-i", "NONE", "-es",
      "-c", "set runtimepath^=$HOME/.vim",
      "-c", "filetype on",
      "-c", "syntax on",
      "-c", "edit " + file.string(),
      "-c", "redir => g:shown",
      "-c", "silent messages",
      "-c", "redir END",
      "-c", "call writefile([&filetype, get(b:, 'current_syntax', '')" + groups +
                ", v:errmsg] + split(g:shown, \"\\n\"), '" + result.string() + "')",
      "-c", "qa!",
  };
  const testing::RunResult run = run_program(kVim, args, {{"HOME", home.string()}, {"TERM", "dumb"}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return lines_of(read_whole(result));
}

TEST(VimEditor, InstalledFilesSetFileTypeAndHighlightWithoutErrors) {
  if (!std::filesystem::exists(kVim)) GTEST_SKIP() << "vim is not installed";
  const EditorCase cases[] = {
      {"prog.orm", "a: 1 xbar b\nif (x) { y } else { z }\n// note\n", "orm",
       {{1, 6, "ormelKeyword"}, {2, 1, "ormelConditional"}, {2, 14, "ormelConditional"}, {3, 1, "ormelComment"}}},
      // The brisel control words are only do, while and if.
      {"prog.bri", "a: 1 xbar b\nwhile[x; else]\n`sym\n", "bri",
       {{1, 6, "ormelKeyword"}, {2, 1, "ormelConditional"}, {2, 10, ""}, {3, 1, "ormelSymbol"}}},
  };
  ScratchDir home;
  const testing::RunResult install = run_tarn({"vim"}, {{"HOME", home.path().string()}});
  ASSERT_EQ(install.exit_code, 0) << install.err;

  for (const EditorCase& c : cases) {
    SCOPED_TRACE(c.file_name);
    const std::filesystem::path file = home.path() / c.file_name;
    std::ofstream(file) << c.source;
    const std::vector<std::string> lines = probe_in_vim(home.path(), file, c.probes);
    ASSERT_GE(lines.size(), 3 + c.probes.size());
    EXPECT_EQ(lines[0], c.filetype);
    EXPECT_EQ(lines[1], c.filetype);  // the syntax file ran to its end
    for (size_t i = 0; i < c.probes.size(); ++i) {
      EXPECT_EQ(lines[2 + i], c.probes[i].group) << "line " << c.probes[i].line << " column " << c.probes[i].column;
    }
    EXPECT_EQ(lines[2 + c.probes.size()], "") << "v:errmsg";
    for (size_t i = 3 + c.probes.size(); i < lines.size(); ++i) {
      // The only message is the file's own line-and-byte count; an error would show here.
      EXPECT_TRUE(lines[i].find(c.file_name) != std::string::npos) << "unexpected message: " << lines[i];
    }
  }
}

}  // namespace
}  // namespace tarn::cli
