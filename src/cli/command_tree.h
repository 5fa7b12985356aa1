// The definition of tarn's command line: every command, argument, default and help text, and
// how the values given make the parsed command line.
//
// The definition is data; cli_parser.h turns it into a parser and help_text.h into help.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/cli_args.h"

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

struct CommandDef;

// What the arguments of one command received, read by argument id.
struct ArgValues {
  const CommandDef* command = nullptr;
  std::set<std::string> given;                            // ids of the arguments given
  std::map<std::string, std::string> texts;               // options and single positionals
  std::map<std::string, std::vector<std::string>> lists;  // positionals taking many words

  // The text given, else the argument's default, else the empty text.
  std::string text(const std::string& id) const;
  std::optional<std::string> optional_text(const std::string& id) const;
  bool flag(const std::string& id) const;
  std::vector<std::string> list(const std::string& id) const;
  // The position of the value given among the argument's possible values.
  size_t choice(const std::string& id) const;

 private:
  // The definition of the argument; an id the command does not define is a bug in the
  // definition, thrown as std::logic_error.
  const ArgDef& arg(const std::string& id) const;
};

// Makes the parsed command line from a command's values. A command with subcommands gets
// what its chosen subcommand made as `made` and may add its own values to it; a command
// without subcommands makes the record itself.
using MakeCommand = std::function<CliCommand(const ArgValues& values, CliCommand made)>;

struct CommandDef {
  std::string name;
  std::string about;
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;  // non-empty: a subcommand is required
  MakeCommand make;                     // empty: a command with subcommands that adds nothing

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
