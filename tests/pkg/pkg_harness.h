// A scratch package folder and tool home, and a way to run the real tarn binary in them.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/run_process.h"

namespace tarn::pkg::testing {

namespace stdfs = std::filesystem;

using tarn::testing::read_whole;
using tarn::testing::RunResult;
using tarn::testing::ScratchDir;
using tarn::testing::strip_timestamps;
using tarn::testing::TerminalRun;
using tarn::testing::write_whole;

// Runs a program with arguments in `cwd`, extra environment variables (and NO_COLOR) and
// `input` on standard input; its log records come back without their timestamps
// ("INFO  message").
inline RunResult run_program(const std::vector<std::string>& argv, const stdfs::path& cwd,
                             std::map<std::string, std::string> env, const std::string& input) {
  env["NO_COLOR"] = "1";
  RunResult result = tarn::testing::run_process(argv, cwd, env, input);
  result.err = strip_timestamps(result.err);
  return result;
}

// The same on a new pseudo-terminal, answering each expected prompt with the given line as
// soon as it appears.
inline TerminalRun run_on_terminal(const std::vector<std::string>& argv, const stdfs::path& cwd,
                                   std::map<std::string, std::string> env,
                                   const std::vector<std::pair<std::string, std::string>>& answers) {
  env["NO_COLOR"] = "1";
  TerminalRun run = tarn::testing::run_on_terminal(argv, {cwd, env, false, {}}, answers);
  run.screen = strip_timestamps(run.screen);
  return run;
}

class PkgBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = root_ / "my-lib";
    home_ = root_ / "home";
    stdfs::create_directories(project_);
  }

  RunResult tarn(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {TARN_BIN, "pkg"});
    return run_program(args, project_, {{"TARNPATH", home_.string()}}, input);
  }

  ScratchDir scratch_{"tarn-pkg"};
  stdfs::path root_ = scratch_.path();
  stdfs::path project_, home_;
};

}  // namespace tarn::pkg::testing
