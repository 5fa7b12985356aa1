// `tarn parse` end to end: the real executable on real files.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/memory_group.h"
#include "syntax/parse_command.h"

namespace tarn::syntax::testing {
namespace {

namespace fs = std::filesystem;

// Writes `text` into the named pipe as soon as a reader has it open, then closes it. Gives up
// after ten seconds without a reader, so that a reader that never comes cannot hang the test.
std::thread feed_named_pipe(const fs::path& path, std::string text) {
  return std::thread([path, text = std::move(text)] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int fd = -1;
    while ((fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, 0);
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  });
}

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
  // A pipe is read, and what comes through it must be UTF-8 like any file.
  fs::path pipe = dir_ / "pipe.orm";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const fs::path& path : {missing, not_utf8, dir_, huge, pipe}) {
    std::thread writer;
    if (path == pipe) writer = feed_named_pipe(pipe, "x: \"\xff\xfe\"");
    RunResult run = parse(path.string());
    if (writer.joinable()) writer.join();
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("ERROR] Failed to read file: \"" + path.string() + "\""),
              std::string::npos)
        << run.err;
  }
}

// A pipe or a device named on the command line is read to its end; the name still chooses
// the grammar, as for a file.
TEST_F(ParseCommand, PipesAndDevicesAreRead) {
  const std::string ormel_tree = "Program:\n  block\n    statement\n      id\n    statement\n      list\n        id\n";
  const std::string brisel_tree = "Program:\n  block\n    call\n      id\n      id\n";
  fs::path named_pipe = dir_ / "prog.orm";
  ASSERT_EQ(::mkfifo(named_pipe.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string pipe_in;    // fed to standard input through a pipe
    std::string fifo_text;  // written into `named_pipe` once tarn opens it
    std::string out;
  } cases[] = {
      {"a named pipe whose writer comes later", named_pipe.string(), "", "f[x]", ormel_tree},
      {"standard input that is a pipe", "/dev/stdin", "f[x]", "", brisel_tree},
      // Empty brisel text: the block alone.
      {"a character device", "/dev/null", "", "", "Program:\n  block\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int in[2] = {-1, -1};
    tarn::testing::Launch how;
    if (c.path == "/dev/stdin") {
      ASSERT_EQ(::pipe(in), 0);
      ASSERT_EQ(::write(in[1], c.pipe_in.data(), c.pipe_in.size()), static_cast<ssize_t>(c.pipe_in.size()));
      ::close(in[1]);
      how.before_start = [&] { ::dup2(in[0], 0); };
    }
    std::thread writer;
    if (!c.fifo_text.empty()) writer = feed_named_pipe(named_pipe, c.fifo_text);
    RunResult run = tarn::testing::run_process({TARN_BIN, "parse", c.path}, how);
    if (writer.joinable()) writer.join();
    if (in[0] >= 0) ::close(in[0]);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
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

// Under a limit on the address space, a text that does not fit in memory, or whose tree does
// not, is refused with the record of an unreadable file, or one naming the want of memory, and
// the run ends normally: never an abort.
TEST_F(ParseCommand, TextThatDoesNotFitInMemoryIsRefused) {
  constexpr rlim_t kLimit = rlim_t{256} << 20;
  // Sparse: 1 GiB that takes no disk space.
  const fs::path huge = write("huge.bri", "");
  fs::resize_file(huge, std::uintmax_t{1} << 30);
  // Its tokens and tree take some 35 times the text.
  std::string statements;
  for (int i = 0; i < 2000000; ++i) statements += "x:1;\n";
  const fs::path large = write("large.bri", statements);
  struct Case {
    const char* name;
    std::string path;
    bool endless_pipe;  // standard input is a pipe whose writer never stops
    std::string record;
  } cases[] = {
      {"a pipe without end", "/dev/stdin", true, "ERROR] Failed to read file: \"/dev/stdin\"\n"},
      {"a device without end", "/dev/zero", false, "ERROR] Failed to read file: \"/dev/zero\"\n"},
      {"a file larger than the memory", huge.string(), false, "ERROR] Failed to read file: \"" + huge.string() + "\"\n"},
      {"a text whose tree does not fit", large.string(), false,
       "ERROR] Failed to parse file: \"" + large.string() + "\": not enough memory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarn::testing::Launch how;
    how.before_start = [&] {
      if (c.endless_pipe) tarn::testing::take_endless_pipe();
      const rlimit limit{kLimit, kLimit};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
    };
    RunResult run = tarn::testing::run_process({TARN_BIN, "parse", c.path}, how);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.ends_with(c.record)) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

// In a memory-limited control group the kernel would end the process rather than fail an
// allocation: a text that would not fit in what the group leaves is refused as unreadable before
// it is read, and the run ends normally.
TEST_F(ParseCommand, TextThatDoesNotFitInAMemoryGroupIsRefused) {
  std::string why_not;
  const std::unique_ptr<tarn::testing::MemoryGroup> group =
      tarn::testing::MemoryGroup::make(size_t{1000} << 20, why_not);
  if (!group) GTEST_SKIP() << why_not;
  // Sparse: 3 GB that take no disk space.
  const fs::path huge = write("huge.orm", "");
  fs::resize_file(huge, std::uintmax_t{3} << 30);
  struct Case {
    const char* name;
    std::string path;
    bool endless_pipe;  // standard input is a pipe whose writer never stops
  } cases[] = {
      {"a device without end", "/dev/zero", false},
      {"a pipe without end", "/dev/stdin", true},
      {"a file larger than the group", huge.string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarn::testing::Launch how;
    // After the child has joined the group.
    how.before_start = [&] {
      if (c.endless_pipe) tarn::testing::take_endless_pipe();
    };
    const RunResult run = group->run({TARN_BIN, "parse", c.path}, how).result;
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(run.err.ends_with("ERROR] Failed to read file: \"" + c.path + "\"\n")) << run.err;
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
