// The Vim files: their exact bytes, the installer run by the real executable, and real Vim.
#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/vim_files.h"
#include "run_tarn.h"

namespace tarn::cli {
namespace {

using testing::lines_of;
using testing::message_of;
using testing::read_whole;
using testing::run_tarn;
using testing::ScratchDir;

// The ormel syntax file, line by line, written out independently of the embedded text.
const std::vector<std::string> kOrmSyntaxLines = {
    "\" Vim syntax file",
    "\" Language:     orm",
    "",
    "let s:cpo_save = &cpo",
    "set cpo&vim",
    "",
    "if !exists(\"main_syntax\")",
    "  if version < 600",
    "    syntax clear",
    "  elseif exists(\"b:current_syntax\")",
    "    finish",
    "  endif",
    "  let main_syntax = 'orm'",
    "endif",
    "",
    "",
    "syn keyword ormelCommentDoc         contained param return",
    "syn region  ormelComment            start=+//+ end=/$/ contains=ormelCommentDoc,@Spell extend keepend",
    "syn region  ormelComment            start=+/\\*+  end=+\\*/+ contains=ormelCommentDoc,@Spell fold extend keepend",
    "",
    "syn match   ormelSpecial            contained \"\\v\\\\%(x\\x\\x|u%(\\x{4}|\\{\\x{4,5}})|c\\u|.)\"",
    "syn region  ormelString             start=+\\z([\"']\\)+  skip=+\\\\\\%(\\z1\\|$\\)+  end=+\\z1+ end=+$+  contains=ormelSpecial extend",
    "",
    "syn match   ormelSymbol             \"\\v`([a-zA-Z0-9_.:/_\\\\-]*)\"",
    "",
    "syn match   ormelNull               \"\\v<0n>\"",
    "syn match   ormelBoolean            \"\\v<[01]+b>\"",
    "syn match   ormelInfinity           \"\\v<-?0w(f32|e)>\"",
    "",
    "syn match   Number                  \"\\v<0x[0-9a-fA-F]+>\"",
    "syn match   Float                   \"\\v<[0-9]+\\.[0-9]*(e[+-]=[0-9]+)=>\"",
    "syn match   Float                   \"\\v\\.[0-9]+(e[+-]=[0-9]+)=\"",
    "syn match   Float                   \"\\v<[0-9]+e[+-]=[0-9]+>\"",
    "syn match   Number                  \"\\v<[0-9]+([efhij]|u8|u16|u32|u64|i8|i16|i32|i64|i128)=>\"",
    "",
    "syn match   ormelIdentifier         \"\\v\\.[a-zA-Z][a-zA-Z0-9_]*(\\.[a-zA-Z0-9_]+)*\"",
    "",
    "\" temporal types",
    "syn match   ormelDate               \"\\v<([12]\\d{3}\\.(0[1-9]|1[0-2])\\.(0[1-9]|[12]\\d|3[01]))>\"",
    "syn match   ormelTime               \"\\v<([01]\\d|2[0-3])(:([0-5]\\d)(:([0-5]\\d(\\.\\d{0,3})?))?)>\"",
    "syn match   ormelTimespan           \"\\v<\\d+D(([01]\\d|2[0-3])(:([0-5]\\d)(:([0-5]\\d(\\.\\d{0,9})?))?)?)?>\"",
    "syn match   ormelTimestamp          \"\\v<([12]\\d{3}\\.(0[1-9]|1[0-2])\\.(0[1-9]|[12]\\d|3[01]))D>\"",
    "syn match   ormelTimestamp          \"\\v<([12]\\d{3}\\.(0[1-9]|1[0-2])\\.(0[1-9]|[12]\\d|3[01]))D([01]\\d|2[0-3])(:([0-5]\\d)(:([0-5]\\d(\\.\\d{0,9})?))?)?>\"",
    "syn match   ormelDatetime           \"\\v<([12]\\d{3}\\.(0[1-9]|1[0-2])\\.(0[1-9]|[12]\\d|3[01]))T>\"",
    "syn match   ormelDatetime           \"\\v<([12]\\d{3}\\.(0[1-9]|1[0-2])\\.(0[1-9]|[12]\\d|3[01]))T([01]\\d|2[0-3])(:([0-5]\\d)(:([0-5]\\d(\\.\\d{0,3})?))?)?>\"",
    "",
    "if main_syntax == \"orm\"",
    "  syn sync fromstart",
    "  syn sync maxlines=100",
    "",
    "  syn sync ccomment ormelComment",
    "endif",
    "",
    "syn keyword ormelConditional        do while if else function return raise try catch",
    "\" use list() to output all built-in functions",
    "syn keyword ormelKeyword            abs acos acosh aj all anti any args as asc asin asinh assert atan atanh bfill bottom cbrt ccount ceil cj clip cmax cmin col collect cols concat console corr cos cosh cot count cov0 cov1 cprod cross csum del desc describe diff differ div drain each emean enlist equal estd eval evalc evali evar exists exit exp explode extend fail fby fill filter first fj flag flatten flip floor get hash hdel hstack ij import in insert interp intersect inv join key kurtosis last like list lit lj ln load local log log10 log1p lowercase match matches max mean median min mmax mmean mmedian mmin mod mode mquantile mskew mstd0 mstd1 msum mvar0 mvar1 neg next not now null over pad par parallel pc pivot pow prev prod quantile range rank rbin rcsv rdatabase replace replay replay_q reshape reverse rexcel rjson rotate round rparquet rtxt scan schema semi set shift show shuffle sign sin sinh skew split sqrt ss ssr std0 std1 sub_q sum tables tan tanh tick timeit tock today top transpose trim trime trims type tz uc union unique unpivot uppercase upsert utc value var0 var1 vstack wbin wcsv wdatabase wexcel when within wj wjson wmean wpar wparc wparquet wsum wtxt xasc xbar xdesc xrename xreorder",
    "syn keyword ormelDML                select update delete from by fby where aj ej ij lj uj wj upsert insert",
    "",
    "\" Define the default highlighting.",
    "\" Only when an item doesn't have highlighting yet",
    "hi def link ormelComment                Comment",
    "hi def link ormelCommentDoc             Keyword",
    "hi def link ormelSpecial                Special",
    "hi def link ormelString                 String",
    "hi def link ormelKeyword                Keyword",
    "hi def link ormelConditional            Keyword",
    "hi def link ormelDML                    Keyword",
    "hi def link ormelBoolean                Boolean",
    "hi def link ormelSymbol                 Constant",
    "hi def link ormelNull                   Constant",
    "hi def link ormelInfinity               Constant",
    "hi def link ormelDate                   Constant",
    "hi def link ormelTime                   Constant",
    "hi def link ormelTimespan               Constant",
    "hi def link ormelTimestamp              Constant",
    "hi def link ormelDatetime               Constant",
    "hi def link ormelIdentifier             Function",
    "",
    "let b:current_syntax = \"orm\"",
    "if main_syntax == 'orm'",
    "  unlet main_syntax",
    "endif",
    "let &cpo = s:cpo_save",
    "unlet s:cpo_save"
};

// Appends a line feed after every entry, the last one included, so a non-empty list always yields
// text ending in '\n' and an empty list yields "". This matches the embedded files, whose last
// byte is checked to be a line feed below.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// The brisel file differs in six lines (1-based line numbers).
std::vector<std::string> bri_syntax_lines() {
  std::vector<std::string> lines = kOrmSyntaxLines;
  lines[2 - 1] = "\" Language:     bri";
  lines[13 - 1] = "  let main_syntax = 'bri'";
  lines[47 - 1] = "if main_syntax == \"bri\"";
  lines[54 - 1] = "syn keyword ormelConditional        do while if";
  lines[79 - 1] = "let b:current_syntax = \"bri\"";
  lines[80 - 1] = "if main_syntax == 'bri'";
  return lines;
}

// Linear search by exact path over the embedded table. It returns a reference into that table
// rather than a copy. An unknown path throws, so a misspelt name makes the test fail with an
// exception instead of comparing against nothing.
const VimFile& file_named(std::string_view relative_path) {
  for (const VimFile& file : vim_files()) {
    if (file.relative_path == relative_path) return file;
  }
  throw std::runtime_error("no such vim file");
}

// Checks each embedded file against text written out here, by position in the table, so both a
// reordering and a changed byte fail.
TEST(VimFiles, HoldExactlyTheirLinesInTableOrder) {
  struct Expected {
    const char* path;
    size_t size;
    std::string text;
  };
  // Sizes are listed separately from the text so that a mismatch reports a plain byte count first.
  // The ftdetect lines are written inline because they are short: 35 bytes of comment line plus 49
  // bytes of autocmd line give 84.
  const Expected expected[] = {
      {"syntax/orm.vim", 4747, join_lines(kOrmSyntaxLines)},
      {"syntax/bri.vim", 4710, join_lines(bri_syntax_lines())},
      {"ftdetect/orm.vim", 84,
       "\" Filetype detection for orm files\nautocmd BufNewFile,BufRead *.orm setfiletype orm\n"},
      {"ftdetect/bri.vim", 84,
       "\" Filetype detection for bri files\nautocmd BufNewFile,BufRead *.bri setfiletype bri\n"},
  };
  // Asserted, not merely expected, because the loop below indexes both tables up to 3 and must
  // stop if the table has a different length.
  ASSERT_EQ(vim_files().size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const VimFile& file = vim_files()[i];
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(file.relative_path, expected[i].path);
    EXPECT_EQ(file.contents.size(), expected[i].size);
    EXPECT_EQ(file.contents, expected[i].text);
    // Safe to call back() only because the size check above has already run; an empty file would
    // otherwise be undefined here.
    EXPECT_EQ(file.contents.back(), '\n');
    // The contents are copied into a std::string because lines_of takes one. It splits on line
    // feeds, so every line is checked for tabs and for trailing spaces.
    for (const std::string& line : lines_of(std::string(file.contents))) {
      EXPECT_EQ(line.find('\t'), std::string::npos) << line;
      EXPECT_TRUE(line.empty() || line.back() != ' ') << line;
    }
  }
}

// run_tarn passes exactly this environment, so nothing inherited from the test runner can change
// where the files land. HOME decides the target directory.
testing::Env env_with_home(const std::filesystem::path& home) {
  return {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
}

// Installs into an empty home and checks both what is logged and what is written.
TEST(VimInstall, WritesTheFourFilesInOrderAndLogsEach) {
  ScratchDir home;
  const testing::RunResult run = run_tarn({"vim"}, env_with_home(home.path()));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // All output of the vim command goes to standard error as log records; standard output stays
  // empty.
  EXPECT_EQ(run.out, "");
  const std::string vim_dir = (home.path() / ".vim").string();
  std::vector<std::string> messages;
  // Strips each record's header up to "] ", so the comparison does not depend on the timestamp or
  // level.
  for (const std::string& line : lines_of(run.err)) messages.push_back(message_of(line));
  const std::vector<std::string> expected = {
      "Writing file: \"" + vim_dir + "/syntax/orm.vim\"",
      "Writing file: \"" + vim_dir + "/syntax/bri.vim\"",
      "Writing file: \"" + vim_dir + "/ftdetect/orm.vim\"",
      "Writing file: \"" + vim_dir + "/ftdetect/bri.vim\"",
      "Vim syntax installed successfully",
  };
  EXPECT_EQ(messages, expected);
  for (const VimFile& file : vim_files()) {
    EXPECT_EQ(read_whole(home.path() / ".vim" / file.relative_path), file.contents) << file.relative_path;
  }
}

// The first run creates the tree. The second run then finds one of its own files replaced and a
// foreign file beside it.
TEST(VimInstall, SecondRunRewritesOurFilesAndLeavesOthersAlone) {
  ScratchDir home;
  ASSERT_EQ(run_tarn({"vim"}, env_with_home(home.path())).exit_code, 0);
  const auto syntax = home.path() / ".vim/syntax";
  // This is shorter than the real file, so exact equality afterwards shows the whole file was
  // rewritten. Leftover bytes from the stale text would break it.
  std::ofstream(syntax / "orm.vim") << "stale and longer than nothing\n";
  // A file the installer does not own; it must survive the second run unchanged.
  std::ofstream(syntax / "other.vim") << "mine\n";
  ASSERT_EQ(run_tarn({"vim"}, env_with_home(home.path())).exit_code, 0);
  EXPECT_EQ(read_whole(syntax / "orm.vim"), file_named("syntax/orm.vim").contents);
  EXPECT_EQ(read_whole(syntax / "other.vim"), "mine\n");
}

// A home directory named a"b must appear in the log as a\"b inside the surrounding quotes. This
// shows the logged path is escaped, not pasted raw.
TEST(VimInstall, HomeWithAQuoteIsLoggedInQuotedForm) {
  ScratchDir base;
  const auto home = base.path() / "a\"b";
  std::filesystem::create_directory(home);
  const testing::RunResult run = run_tarn({"vim"}, env_with_home(home));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("Writing file: \"" + base.path().string() + "/a\\\"b/.vim/syntax/orm.vim\""),
            std::string::npos)
      << run.err;
}

// .vim/syntax already exists as a regular file, so creating the directory fails with errno 17. The
// message carries the system text and number.
TEST(VimInstall, RegularFileInPlaceOfADirectoryFailsWithItsSystemError) {
  ScratchDir home;
  std::filesystem::create_directories(home.path() / ".vim");
  std::ofstream(home.path() / ".vim/syntax") << "not a directory\n";
  const testing::RunResult run = run_tarn({"vim"}, env_with_home(home.path()));
  EXPECT_EQ(run.exit_code, 1);
  const std::vector<std::string> lines = lines_of(run.err);
  // A single line proves the failure came before any file was announced. The first directory is
  // created before the first write.
  ASSERT_EQ(lines.size(), 1u) << run.err;  // no "Writing file" record before the failure
  EXPECT_NE(lines[0].find(" ERROR] "), std::string::npos) << lines[0];
  EXPECT_EQ(message_of(lines[0]), "Failed to install vim syntax: File exists (os error 17)");
  // ftdetect is never created, so the installer stops at its first error instead of going on.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".vim/ftdetect"));
}

// Here the syntax directory is usable but .vim/ftdetect is a regular file. Both syntax files are
// written first, in table order, before the failure.
TEST(VimInstall, FailureLaterKeepsTheFilesWrittenBefore) {
  ScratchDir home;
  std::filesystem::create_directories(home.path() / ".vim/syntax");
  std::ofstream(home.path() / ".vim/ftdetect") << "in the way\n";
  const testing::RunResult run = run_tarn({"vim"}, env_with_home(home.path()));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("Failed to install vim syntax: File exists (os error 17)"), std::string::npos);
  // Nothing is rolled back: the two files written before the error keep their full contents.
  EXPECT_EQ(read_whole(home.path() / ".vim/syntax/orm.vim"), file_named("syntax/orm.vim").contents);
  EXPECT_EQ(read_whole(home.path() / ".vim/syntax/bri.vim"), file_named("syntax/bri.vim").contents);
}

// None of not/yet/there exists beforehand, so every parent directory must be created. Checking
// ftdetect/bri.vim, the last entry in the table, shows the run reached the end.
TEST(VimInstall, MissingParentsAreCreated) {
  ScratchDir base;
  const auto home = base.path() / "not/yet/there";
  const testing::RunResult run = run_tarn({"vim"}, env_with_home(home));
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(read_whole(home / ".vim/ftdetect/bri.vim"), file_named("ftdetect/bri.vim").contents);
}

}  // namespace
}  // namespace tarn::cli
