// `tarn parse` end to end: the real executable on real files.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct TarnRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ParseCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tarn_parse_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& text) {
    fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Runs `tarn parse <arg>` with stdout to `stdout_target` (a file by default).
  TarnRun parse(const std::string& arg, const std::string& stdout_target = "") {
    fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    std::string target = stdout_target.empty() ? "'" + out.string() + "'" : stdout_target;
    std::string command = std::string("'") + TARN_BIN + "' parse '" + arg + "' >" + target +
                          " 2>'" + err.string() + "'";
    TarnRun run;
    int raw = std::system(command.c_str());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
  }

  fs::path dir_;
};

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
    TarnRun run = parse(write(c.name, "f[x]").string());
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(run.out, *c.tree) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
  }
}

TEST_F(ParseCommand, UnreadableFilesAreLoggedAndEndNormally) {
  fs::path missing = dir_ / "missing.orm";
  fs::path not_utf8 = write("bytes.orm", "x: \"\xff\xfe\"");
  for (const fs::path& path : {missing, not_utf8, dir_}) {
    TarnRun run = parse(path.string());
    EXPECT_EQ(run.status, 0);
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
    TarnRun run = parse(write(c.name, c.text).string());
    EXPECT_EQ(run.status, 0) << c.name;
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
  TarnRun run = parse(write("prog.orm", "x: 1").string(), "/dev/full");
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("standard output"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("(os error 28)"), std::string::npos) << run.err;
}

}  // namespace
