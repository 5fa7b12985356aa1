// What `tarn parse` and `tarn fmt` write for texts with lexer or parser errors, byte for byte
// against goldens taken before errors were held compactly and written one at a time: the
// reports, the stop message with its quoted and joined error texts, and the exit statuses.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/run_process.h"

namespace tarn::testing {
namespace {

namespace fs = std::filesystem;

// testdata/error_output/NAME is the source; NAME.parse_out and NAME.parse_err are what `parse`
// wrote, NAME.fmt_err what `fmt` wrote on standard error (it writes nothing on standard output).
const fs::path kGoldens = fs::path(TARN_TEST_DATA) / "error_output";

class ErrorOutput : public ::testing::TestWithParam<const char*> {
 protected:
  // Runs tarn with ARGS in a scratch folder holding a copy of the source, so that reports name
  // it as the goldens do.
  RunResult run(const std::string& command) {
    write_whole(root_ / GetParam(), read_whole(kGoldens / GetParam()));
    return run_process({TARN_BIN, command, GetParam()}, Launch{root_, {{"NO_COLOR", "1"}}, false, {}});
  }
  std::string golden(const std::string& suffix) { return read_whole(kGoldens / (GetParam() + suffix)); }

  ScratchDir scratch_{"tarn-errors"};
  fs::path root_ = scratch_.path();
};

TEST_P(ErrorOutput, ParseWritesTheReportsAsBefore) {
  const RunResult run = this->run("parse");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, golden(".parse_out"));
  EXPECT_EQ(run.err, golden(".parse_err"));
}

TEST_P(ErrorOutput, FmtWritesTheReportsAndStopMessageAsBefore) {
  const RunResult run = this->run("fmt");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, golden(".fmt_err"));
  EXPECT_EQ(read_whole(root_ / GetParam()), read_whole(kGoldens / GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Goldens, ErrorOutput,
                         ::testing::Values("lex_errors.orm", "lex_errors.bri", "parse_errors.orm",
                                           "parse_errors.bri", "quoted_tokens.orm", "quoted_tokens.bri"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name) c = c == '.' ? '_' : c;
                           return name;
                         });

}  // namespace
}  // namespace tarn::testing
