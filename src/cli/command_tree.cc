#include "cli/command_tree.h"

#include <utility>

namespace tarn::cli {
namespace {

ArgDef positional(std::string id, std::string value_name, bool required, std::string help) {
  ArgDef arg;
  arg.id = std::move(id);
  arg.kind = ArgKind::Positional;
  arg.value_name = std::move(value_name);
  arg.required = required;
  arg.help = std::move(help);
  return arg;
}

ArgDef positional_list(std::string id, std::string value_name, std::string help) {
  ArgDef arg = positional(std::move(id), std::move(value_name), false, std::move(help));
  arg.many = true;
  return arg;
}

ArgDef positional_choice(std::string id, std::string value_name, std::vector<std::string> values,
                          std::string help) {
  ArgDef arg = positional(std::move(id), std::move(value_name), true, std::move(help));
  arg.possible_values = std::move(values);
  return arg;
}

ArgDef option(std::string id, std::string long_name, std::string value_name, bool required,
               std::string help) {
  ArgDef arg;
  arg.id = std::move(id);
  arg.kind = ArgKind::Option;
  arg.long_name = std::move(long_name);
  arg.value_name = std::move(value_name);
  arg.required = required;
  arg.help = std::move(help);
  return arg;
}

ArgDef flag(std::string id, std::string long_name, char short_name, std::string help) {
  ArgDef arg;
  arg.id = std::move(id);
  arg.kind = ArgKind::Flag;
  arg.long_name = std::move(long_name);
  arg.short_name = short_name;
  arg.help = std::move(help);
  return arg;
}

CommandDef command(std::string name, std::string about, std::vector<ArgDef> args = {},
                    std::vector<CommandDef> subcommands = {}) {
  return CommandDef{std::move(name), std::move(about), std::move(args), std::move(subcommands)};
}

ArgDef scope_option() {
  return scope_arg_default(option("scope", "scope", "SCOPE", false, "Scope for scoped packages"));
}

CommandDef pkg_command() {
  return command(
      "pkg", "Package manager", {},
      {
          command("adduser", "Add a user to the registry"),
          command("config", "Configure tarnrc settings (field=value)",
                  {positional_list("values", "VALUES", "Configuration values in 'field=value' format"),
                   scope_option()}),
          command("download", "Download a package (use '@' for version)",
                  {positional("package", "PACKAGE", true, "Package name[@version]")}),
          command("install", "Install packages (use '@' for version)",
                  {positional_list("packages", "PACKAGES", "Package names[@version]"),
                   flag("global", "global", 'g', "Enable global mode"),
                   flag("force", "force", 0, "Force reinstall")}),
          command("init", "Initialize a new package"),
          command("login", "Login to registry",
                  {scope_option(), option("registry", "registry", "REGISTRY", false, "Registry URL")}),
          command("publish", "Publish a package",
                  {flag("skip_ssl", "skip-ssl", 0, "Skip SSL certificate verification")}),
          command("unpublish", "Unpublish a package",
                  {positional("package", "PACKAGE", true, "Package name[@version]")}),
          command("pack", "Pack a package"),
          command("search", "Search for a package",
                  {positional("query", "QUERY", true, "Search query"), scope_option()}),
          command("uninstall", "Uninstall packages",
                  {positional_list("packages", "PACKAGES", "Package names")}),
          command("version", "Roll up version (patch, minor, major)",
                  {positional_choice("bump", "BUMP", {"patch", "minor", "major"}, "Version bump type")}),
          command("path", "Print framework source folder"),
      });
}

CommandDef ctrl_command() {
  return command(
      "ctrl", "Process controller", {flag("global", "global", 'g', "Enable global mode")},
      {
          command("list", "List all profiles or processes",
                  {positional_choice("list_type", "LIST_TYPE", {"profile", "process"}, "Type to list")}),
          command("config", "Configure a profile or process",
                  {option("profile", "profile", "PROFILE", false, "Profile name"),
                   option("process", "process", "PROCESS", false, "Process name")}),
          command("start", "Start a process with a profile",
                  {option("profile", "profile", "PROFILE", true, "Profile name"),
                   option("process", "process", "PROCESS", true, "Process name"),
                   option("label", "label", "LABEL", false, "Label (attached to process with 'ctrl-' prefix)"),
                   flag("debug", "debug", 0, "Start in debug mode"),
                   option("kargs", "kargs", "KARGS", false, "Process overwrite arguments")}),
      });
}

}  // namespace

const CommandDef* CommandDef::find_subcommand(const std::string& sub_name) const {
  for (const CommandDef& sub : subcommands) {
    if (sub.name == sub_name) return &sub;
  }
  return nullptr;
}

const ArgDef* CommandDef::find_arg(const std::string& arg_id) const {
  for (const ArgDef& arg : args) {
    if (arg.id == arg_id) return &arg;
  }
  return nullptr;
}

ArgDef scope_arg_default(ArgDef arg) {
  arg.default_value = "@default/";
  return arg;
}

CommandDef build_cli_command() {
  return command(kTopCommandName, "Ormel Brisel Language Linter, Formatter, and Language Server", {},
                 {
                     command("vim", "Install Vim configuration files"),
                     command("fmt", "Format source code",
                             {positional("glob", "GLOB", false,
                                         "Optional glob pattern for input file(s) to format")}),
                     command("server", "Start the language server"),
                     command("parse", "Parse source code",
                             {positional("file", "FILE", true, "Input file to parse")}),
                     pkg_command(),
                     ctrl_command(),
                 });
}

}  // namespace tarn::cli
