// Runs the built tarn executable with exactly the given environment, and reads its log.
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/run_process.h"

namespace tarn::testing {

// Runs `program` with `args` and exactly the environment `env`, in `cwd` when given.
inline RunResult run_program(const std::string& program, const std::vector<std::string>& args, const Env& env,
                             const std::filesystem::path& cwd = {}) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, Launch{cwd, env, true, {}});
}

inline RunResult run_tarn(const std::vector<std::string>& args, const Env& env,
                          const std::filesystem::path& cwd = {}) {
  return run_program(TARN_BIN, args, env, cwd);
}

// The lines of `text`, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A log record's message: the text after the "] " that closes the header.
inline std::string message_of(const std::string& record) {
  const size_t end = record.find("] ");
  return end == std::string::npos ? record : record.substr(end + 2);
}

}  // namespace tarn::testing
