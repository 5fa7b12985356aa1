// Parsing of the process arguments into a Cli record.
//
// A pure function: it never writes or exits. When the arguments do not yield a record
// (help asked for, no arguments, a usage error), it returns what to print, where, and the
// status the process ends with.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "cli/cli_args.h"

namespace tarn::cli {

enum class OutputStream { Stdout, Stderr };

inline constexpr int kHelpStatus = 0;
inline constexpr int kUsageStatus = 2;

struct ParseStop {
  OutputStream stream = OutputStream::Stderr;
  std::string text;
  int status = kUsageStatus;
};

using ParseOutcome = std::variant<Cli, ParseStop>;

// `args` are the process arguments as passed, the first being the program path.
ParseOutcome parse_command_line(const std::vector<std::string>& args);

}  // namespace tarn::cli
