/*
 * Builds a command's usage line, its full help and its usage-error text from its CommandDef.
 * render_help sets each argument as a row with a left column (its usage form or its flags) and a
 * right column (its help plus any default and possible values). It groups the rows into Arguments,
 * Options and Subcommands sections and pads each section's left column to that section's widest
 * entry. A help option is always added, and a help subcommand is added whenever the command has
 * subcommands.
 */
#include "cli/help_text.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace tarn::cli {
namespace {

constexpr const char* kHelpAbout = "Print this help, or the help of the given subcommand(s)";

// A repeatable positional reads "[NAME]..." whether it is required or not; a single required one
// is bare, and a single optional one is bracketed.
std::string positional_usage(const ArgDef& arg) {
  if (arg.many) return "[" + arg.value_name + "]...";
  if (arg.required) return arg.value_name;
  return "[" + arg.value_name + "]";
}

std::string option_left(const ArgDef& arg) {
  // Options without a short name get four spaces, the width of "-x, ", so that their long names
  // line up with the rest.
  std::string left = arg.short_name != 0 ? fmt::format("-{}, ", arg.short_name) : std::string("    ");
  left += "--" + arg.long_name;
  if (arg.kind == ArgKind::Option) left += " " + arg.value_name;
  return left;
}

std::string arg_help(const ArgDef& arg) {
  std::string text = arg.help;
  if (arg.default_value) text += fmt::format(" [default: {}]", *arg.default_value);
  if (!arg.possible_values.empty()) {
    std::string values;
    for (const std::string& value : arg.possible_values) {
      if (!values.empty()) values += ", ";
      values += value;
    }
    text += fmt::format(" [possible values: {}]", values);
  }
  return text;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

void append_section(std::string& out, const char* title, const Rows& rows) {
  if (rows.empty()) return;
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  out += fmt::format("\n{}:\n", title);
  for (const auto& [left, right] : rows) {
    // Example: with lefts "-v, --verbose" (13 characters) and "    --all" (9), the second is
    // padded to 13 before the two-space gap, so both help texts start in the same column.
    out += fmt::format("  {:<{}}  {}\n", left, width, right);
  }
}

}  // namespace

std::string render_usage(const CommandDef& command, const std::string& path) {
  std::string usage = "Usage: " + path + " [OPTIONS]";
  for (const ArgDef& arg : command.args) {
    // Only required options appear in the usage line, in definition order and before every
    // positional.
    if (arg.kind == ArgKind::Option && arg.required) usage += " --" + arg.long_name + " " + arg.value_name;
  }
  for (const ArgDef& arg : command.args) {
    if (arg.kind == ArgKind::Positional) usage += " " + positional_usage(arg);
  }
  if (!command.subcommands.empty()) usage += " SUBCOMMAND";
  return usage;
}

std::string render_help(const CommandDef& command, const std::string& path) {
  std::string out = command.about + "\n\n" + render_usage(command, path) + "\n";

  Rows positionals;
  Rows options;
  for (const ArgDef& arg : command.args) {
    if (arg.kind == ArgKind::Positional) {
      positionals.emplace_back(positional_usage(arg), arg_help(arg));
    } else {
      options.emplace_back(option_left(arg), arg_help(arg));
    }
  }
  options.emplace_back("-h, --help", "Print help and exit");

  Rows subcommands;
  for (const CommandDef& sub : command.subcommands) subcommands.emplace_back(sub.name, sub.about);
  if (!command.subcommands.empty()) subcommands.emplace_back("help", kHelpAbout);

  append_section(out, "Arguments", positionals);
  append_section(out, "Options", options);
  append_section(out, "Subcommands", subcommands);
  return out;
}

std::string render_usage_error(const std::string& message, const CommandDef& command, const std::string& path) {
  return fmt::format("error: {}\n\n{}\n\nRun '{} --help' for more information.\n", message,
                     render_usage(command, path), path);
}

}  // namespace tarn::cli
