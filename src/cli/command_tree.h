// The definition of tarn's command line: every command, argument, default and help text.
//
// The definition is plain data; cli_parser.h turns it into a parser and help_text.h into help.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarn::cli {

enum class ArgKind { Positional, Option, Flag };

struct ArgDef {
  std::string id;  // also the record field it fills
  ArgKind kind = ArgKind::Positional;
  std::string long_name;  // options and flags
  char short_name = 0;    // 0: none
  std::string value_name;
  bool many = false;  // positional collecting every remaining word (possibly none)
  std::vector<std::string> possible_values;  // empty: free text
  bool required = false;
  std::optional<std::string> default_value;
  std::string help;
};

struct CommandDef {
  std::string name;
  std::string about;
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;  // non-empty: a subcommand is required

  const CommandDef* find_subcommand(const std::string& sub_name) const;
  const ArgDef* find_arg(const std::string& arg_id) const;
};

// The top command's own name, shown only when no program path is known.
inline constexpr const char* kTopCommandName = "dorl";

// The whole definition tree, built afresh on each call.
CommandDef build_cli_command();

// `arg` with the default value "@default/" of the scope options.
ArgDef scope_arg_default(ArgDef arg);

}  // namespace tarn::cli
