// `tarn parse` end to end: the real executable on real files.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "syntax/parse_command.h"

namespace tarn::syntax::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(ParseCommand, GrammarFollowsTheOrmEnding) {
  // "f[x]" is a brisel call; in ormel it is an identifier followed by a list.
  const std::string brisel_tree = "Program:\n  block\n    call\n      id\n      id\n";
  const std::string ormel_tree =
      "Program:\n  block\n    statement\n      id\n    statement\n      list\n        id\n";
  struct Case {
    const char* name;
    const std::string* tree;
  } cases[] = {{"prog.orm", &ormel_tree},   {"prog.bri", &brisel_tree},
               {"prog.txt", &brisel_tree},  {"prog", &brisel_tree},
               {"prog.ORM", &brisel_tree}};
  for (const Case& c : cases) {
    RunResult run = parse(write(c.name, "f[x]").string());
    EXPECT_EQ(run.exit_code, 0) << c.name;
    EXPECT_EQ(run.out, *c.tree) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
  }
}

TEST_F(ParseCommand, UnreadableFilesAreLoggedAndEndNormally) {
  fs::path missing = dir_ / "missing.orm";
  fs::path not_utf8 = write("bytes.orm", "x: \"\xff\xfe\"");
  // 4 GiB, more than spans can hold (sparse: it takes no disk space).
  fs::path huge = write("huge.orm", "");
  fs::resize_file(huge, std::uintmax_t{1} << 32);
  // A pipe with no writer would block a reader for ever.
  fs::path pipe = dir_ / "pipe.orm";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const fs::path& path : {missing, not_utf8, dir_, huge, pipe}) {
    RunResult run = parse(path.string());
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("ERROR] Failed to read file: \"" + path.string() + "\""),
              std::string::npos)
        << run.err;
  }
}

TEST_F(ParseCommand, ReportsGoToStandardErrorAndTheTreeStaysAway) {
  struct Case {
    const char* name;
    const char* text;
    const char* out;      // exact standard output
    const char* in_err;   // a piece of standard error ("" = empty)
  } cases[] = {
      // Whitespace only never reaches the parser: lexer report, no tree.
      {"blank.orm", "\n", "", "error"},
      // An ormel file needs a statement; a brisel one does not.
      {"empty.orm", "// nothing\n", "", "expected statements"},
      {"empty.bri", "", "Program:\n  block\n", ""},
      // Comments never reach the parser.
      {"comments.orm", "// a\nx; /* b */\n// c\n", "Program:\n  block\n    id\n", ""},
      // A validation error is reported and the tree still printed.
      {"param.orm", "function(mod) {0}",
       "Program:\n  block\n    statement\n      fn\n        id\n        block\n"
       "          statement\n            Int'0'\n",
       "built-in functions cannot be used as parameter name"},
      // A syntax error: its report and nothing on standard output.
      {"broken.orm", "a + )", "", "found 'Punc')'' expected operand, or arguments"},
  };
  for (const Case& c : cases) {
    RunResult run = parse(write(c.name, c.text).string());
    EXPECT_EQ(run.exit_code, 0) << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
    if (*c.in_err == '\0') {
      EXPECT_EQ(run.err, "") << c.name;
    } else {
      EXPECT_NE(run.err.find(c.in_err), std::string::npos) << c.name << "\n" << run.err;
      EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << "colour in a redirected report";
    }
  }
}

TEST_F(ParseCommand, UnwritableStandardOutputStopsWithAMessage) {
  // A short tree fails at its one write, a long one while it is still being printed.
  std::string long_program;
  for (int i = 0; i < 20000; ++i) long_program += "x: 1\n";
  for (const std::string& text : {std::string("x: 1"), long_program}) {
    RunResult run = parse(write("prog.orm", text).string(), "/dev/full");
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE(run.err.find("standard output"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("(os error 28)"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Failed to write"), run.err.rfind("Failed to write")) << "one message: " << run.err;
  }
}

}  // namespace
}  // namespace tarn::syntax::testing
