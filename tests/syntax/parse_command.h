// `tarn parse` through the real executable on a scratch file, and the parts of its reports
// the suites check.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/run_process.h"

namespace tarn::syntax::testing {

using tarn::testing::RunResult;

// One run: the streams whole, and from standard error the lines that start each report.
struct ParseRun {
  int exit_code = -1;
  std::string out;
  std::string err;
  std::vector<std::string> errors;  // each report's first line, "error: " taken off
  std::vector<std::string> places;  // each report's "line:column", from its "--> file:" line
};

class ParseCommand : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& text) {
    std::filesystem::path path = dir_ / name;
    tarn::testing::write_whole(path, text);
    return path;
  }

  // Runs `tarn parse <arg>` with standard output to `stdout_target` (a file by default).
  RunResult parse(const std::string& arg, const std::string& stdout_target = "") {
    tarn::testing::Launch how;
    if (!stdout_target.empty()) {
      how.before_start = [&] { ::dup2(::open(stdout_target.c_str(), O_WRONLY), 1); };
    }
    return tarn::testing::run_process({TARN_BIN, "parse", arg}, how);
  }

  // Writes `source` to the file `name` and parses it.
  ParseRun parse_source(const std::string& source, const std::string& name) {
    const std::string path = write(name, source).string();
    const RunResult run = parse(path);
    ParseRun parsed{run.exit_code, run.out, run.err, {}, {}};
    const std::string arrow = "--> " + path + ":";
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("error: ")) parsed.errors.push_back(line.substr(7));
      if (const size_t at = line.find(arrow); at != std::string::npos) {
        parsed.places.push_back(line.substr(at + arrow.size()));
      }
    }
    return parsed;
  }

  tarn::testing::ScratchDir scratch_{"tarn-parse"};
  const std::filesystem::path dir_ = scratch_.path();
};

}  // namespace tarn::syntax::testing
