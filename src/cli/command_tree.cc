/*
 * Builds tarn's command definition tree from small constructors: arg_def fills what every argument
 * shares, positional, option and flag add the fields of their kind, and command, leaf, pkg_leaf
 * and ctrl_leaf wrap the makers. A leaf makes its record from its own values and ignores `made`;
 * pkg_leaf and ctrl_leaf wrap their sub-records in PkgArgs and CtrlArgs, and ctrl's own maker then
 * completes what its subcommand made. The ArgValues readers take what the parser stored, falling
 * back to each argument's default. Lookups by name or id are linear scans that return nullptr when
 * nothing matches.
 */
#include "cli/command_tree.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace tarn::cli {
namespace {

// Fields left unset keep the ArgDef defaults: not required, no default value, no short name, no
// possible values.
ArgDef arg_def(std::string id, ArgKind kind, std::string help) {
  ArgDef arg;
  arg.id = std::move(id);
  arg.kind = kind;
  arg.help = std::move(help);
  return arg;
}

// Leaves long_name empty; the parser registers a positional under its value_name instead.
ArgDef positional(std::string id, std::string value_name, bool required, std::string help) {
  ArgDef arg = arg_def(std::move(id), ArgKind::Positional, std::move(help));
  arg.value_name = std::move(value_name);
  arg.required = required;
  return arg;
}

// Never required, and `many` makes the parser store the words in `lists` rather than `texts`, so
// it is read with list(); no words gives an empty list.
ArgDef positional_list(std::string id, std::string value_name, std::string help) {
  ArgDef arg = positional(std::move(id), std::move(value_name), false, std::move(help));
  arg.many = true;
  return arg;
}

// Always required, so choice() finds its text. The makers cast the returned position to an enum,
// so the order of `values` is what that cast maps: "minor" is position 1.
ArgDef positional_choice(std::string id, std::string value_name, std::vector<std::string> values,
                          std::string help) {
  ArgDef arg = positional(std::move(id), std::move(value_name), true, std::move(help));
  arg.possible_values = std::move(values);
  return arg;
}

// The value is stored in `texts`; a repeated option is refused by the parser rather than kept.
ArgDef option(std::string id, std::string long_name, std::string value_name, bool required,
               std::string help) {
  ArgDef arg = arg_def(std::move(id), ArgKind::Option, std::move(help));
  arg.long_name = std::move(long_name);
  arg.value_name = std::move(value_name);
  arg.required = required;
  return arg;
}

// A short_name of 0 registers only the long form; 'g' gives the parser "-g,--global".
ArgDef flag(std::string id, std::string long_name, char short_name, std::string help) {
  ArgDef arg = arg_def(std::move(id), ArgKind::Flag, std::move(help));
  arg.long_name = std::move(long_name);
  arg.short_name = short_name;
  return arg;
}

// An empty `make` is skipped when the record is made, so what the chosen subcommand made passes
// through unchanged.
CommandDef command(std::string name, std::string about, std::vector<ArgDef> args,
                   std::vector<CommandDef> subcommands, MakeCommand make = {}) {
  return CommandDef{std::move(name), std::move(about), std::move(args), std::move(subcommands),
                    std::move(make)};
}

// Adapts a one-argument maker to MakeCommand by dropping `made`, which a command without
// subcommands receives empty.
CommandDef leaf(std::string name, std::string about, std::vector<ArgDef> args,
                std::function<CliCommand(const ArgValues&)> make) {
  return command(std::move(name), std::move(about), std::move(args), {},
                 [make = std::move(make)](const ArgValues& values, CliCommand) { return make(values); });
}

// The PkgArgs alternative of CliCommand is what reaches the top, since the pkg command itself has
// no maker.
CommandDef pkg_leaf(std::string name, std::string about, std::vector<ArgDef> args,
                    std::function<pkg::PkgCommand(const ArgValues&)> make) {
  return leaf(std::move(name), std::move(about), std::move(args),
              [make = std::move(make)](const ArgValues& values) { return pkg::PkgArgs{make(values)}; });
}

// `global` stays at its default here; ctrl's own maker sets it afterwards.
CommandDef ctrl_leaf(std::string name, std::string about, std::vector<ArgDef> args,
                     std::function<ctrl::CtrlCommand(const ArgValues&)> make) {
  return leaf(std::move(name), std::move(about), std::move(args),
              [make = std::move(make)](const ArgValues& values) { return ctrl::CtrlArgs{make(values)}; });
}

// Not required, yet text("scope") yields "@default/" when the option is absent, because the
// default is set.
ArgDef scope_option() {
  return scope_arg_default(option("scope", "scope", "SCOPE", false, "Scope for scoped packages"));
}

// No arguments of its own and no maker: only the chosen subcommand's record matters.
CommandDef pkg_command() {
  using V = const ArgValues&;
  return command(
      "pkg", "Package manager", {},
      {
          pkg_leaf("adduser", "Add a user to the registry", {}, [](V) { return pkg::AddUser{}; }),
          pkg_leaf("config", "Configure tarnrc settings (field=value)",
                   {positional_list("values", "VALUES", "Configuration values in 'field=value' format"),
                    scope_option()},
                   [](V v) { return pkg::Config{v.list("values"), v.text("scope")}; }),
          pkg_leaf("download", "Download a package (use '@' for version)",
                   {positional("package", "PACKAGE", true, "Package name[@version]")},
                   [](V v) { return pkg::Download{v.text("package")}; }),
          pkg_leaf("install", "Install packages (use '@' for version)",
                   {positional_list("packages", "PACKAGES", "Package names[@version]"),
                    flag("global", "global", 'g', "Enable global mode"),
                    flag("force", "force", 0, "Force reinstall")},
                   [](V v) { return pkg::Install{v.list("packages"), v.flag("global"), v.flag("force")}; }),
          pkg_leaf("init", "Initialize a new package", {}, [](V) { return pkg::Init{}; }),
          pkg_leaf("login", "Login to registry",
                   {scope_option(), option("registry", "registry", "REGISTRY", false, "Registry URL")},
                   [](V v) { return pkg::Login{v.text("scope"), v.optional_text("registry")}; }),
          pkg_leaf("publish", "Publish a package",
                   {flag("skip_ssl", "skip-ssl", 0, "Skip SSL certificate verification")},
                   [](V v) { return pkg::Publish{v.flag("skip_ssl")}; }),
          pkg_leaf("unpublish", "Unpublish a package",
                   {positional("package", "PACKAGE", true, "Package name[@version]")},
                   [](V v) { return pkg::Unpublish{v.text("package")}; }),
          pkg_leaf("pack", "Pack a package", {}, [](V) { return pkg::Pack{}; }),
          pkg_leaf("search", "Search for a package",
                   {positional("query", "QUERY", true, "Search query"), scope_option()},
                   [](V v) { return pkg::Search{v.text("query"), v.text("scope")}; }),
          pkg_leaf("uninstall", "Uninstall packages",
                   {positional_list("packages", "PACKAGES", "Package names")},
                   [](V v) { return pkg::Uninstall{v.list("packages")}; }),
          pkg_leaf("version", "Roll up version (patch, minor, major)",
                   {positional_choice("bump", "BUMP", {"patch", "minor", "major"}, "Version bump type")},
                   [](V v) { return pkg::Version{static_cast<pkg::VersionBump>(v.choice("bump"))}; }),
          pkg_leaf("path", "Print framework source folder", {}, [](V) { return pkg::Path{}; }),
      });
}

// The global flag belongs to ctrl itself, so it is given before the subcommand name, as in "ctrl
// -g list process".
CommandDef ctrl_command() {
  using V = const ArgValues&;
  return command(
      "ctrl", "Process controller", {flag("global", "global", 'g', "Enable global mode")},
      {
          ctrl_leaf("list", "List all profiles or processes",
                    {positional_choice("list_type", "LIST_TYPE", {"profile", "process"}, "Type to list")},
                    [](V v) { return ctrl::List{static_cast<ctrl::ListType>(v.choice("list_type"))}; }),
          ctrl_leaf("config", "Configure a profile or process",
                    {option("profile", "profile", "PROFILE", false, "Profile name"),
                     option("process", "process", "PROCESS", false, "Process name")},
                    [](V v) { return ctrl::Config{v.optional_text("profile"), v.optional_text("process")}; }),
          ctrl_leaf("start", "Start a process with a profile",
                    {option("profile", "profile", "PROFILE", true, "Profile name"),
                     option("process", "process", "PROCESS", true, "Process name"),
                     option("label", "label", "LABEL", false, "Label (attached to process with 'ctrl-' prefix)"),
                     flag("debug", "debug", 0, "Start in debug mode"),
                     option("kargs", "kargs", "KARGS", false, "Process overwrite arguments")},
                    [](V v) {
                      // Required options are read with text(); the optional ones with
                      // optional_text(), which yields nullopt when absent.
                      return ctrl::Start{v.text("profile"), v.text("process"), v.optional_text("label"),
                                         v.flag("debug"), v.optional_text("kargs")};
                    }),
      },
      [](const ArgValues& values, CliCommand made) {
        // std::get succeeds only because every subcommand of ctrl is a ctrl_leaf making CtrlArgs;
        // a subcommand making another alternative would make it throw std::bad_variant_access.
        std::get<ctrl::CtrlArgs>(made).global = values.flag("global");
        return made;
      });
}

}  // namespace

// Returns the first match, nullptr when none; the callers that walk command names rely on nullptr
// to stop.
const CommandDef* CommandDef::find_subcommand(const std::string& sub_name) const {
  for (const CommandDef& sub : subcommands) {
    if (sub.name == sub_name) return &sub;
  }
  return nullptr;
}

// Returns nullptr for an unknown id; ids taken from a command's own args always match.
const ArgDef* CommandDef::find_arg(const std::string& arg_id) const {
  for (const ArgDef& arg : args) {
    if (arg.id == arg_id) return &arg;
  }
  return nullptr;
}

// An id the command does not define is a bug in the tree, so it throws instead of returning a
// default.
const ArgDef& ArgValues::arg(const std::string& id) const {
  const ArgDef* found = command->find_arg(id);
  if (found == nullptr) throw std::logic_error("the command '" + command->name + "' has no argument '" + id + "'");
  return *found;
}

// With "pkg login" and no --scope, `given` lacks "scope", so the default "@default/" comes back;
// with no default the result is "".
std::string ArgValues::text(const std::string& id) const {
  if (given.contains(id)) return texts.at(id);
  return arg(id).default_value.value_or("");
}

// Tells "not given" from "given empty": "--registry=" becomes an empty word, which yields ""
// rather than nullopt.
std::optional<std::string> ArgValues::optional_text(const std::string& id) const {
  if (!given.contains(id)) return std::nullopt;
  return texts.at(id);
}

// Only whether the flag was counted; flags have no stored value.
bool ArgValues::flag(const std::string& id) const { return given.contains(id); }

// lists.at throws std::out_of_range for an id that is not a many-word positional, since only those
// get entries in `lists`.
std::vector<std::string> ArgValues::list(const std::string& id) const { return lists.at(id); }

// "major" among {"patch", "minor", "major"} gives 2. A text not found gives 0, which the parser's
// membership check keeps from happening for a given value.
size_t ArgValues::choice(const std::string& id) const {
  const std::vector<std::string>& values = arg(id).possible_values;
  const auto found = std::find(values.begin(), values.end(), texts.at(id));
  return found == values.end() ? 0 : static_cast<size_t>(found - values.begin());  // the parser checked it
}

// Overwrites any default the argument already had.
ArgDef scope_arg_default(ArgDef arg) {
  arg.default_value = "@default/";
  return arg;
}

// The top command has no maker, so the result is what the chosen leaf or the pkg or ctrl command
// made.
CommandDef build_cli_command() {
  using V = const ArgValues&;
  return command(kTopCommandName, "Ormel Brisel Language Linter, Formatter, and Language Server", {},
                 {
                     leaf("vim", "Install Vim configuration files", {}, [](V) { return Vim{}; }),
                     leaf("fmt", "Format source code",
                          {positional("glob", "GLOB", false, "Optional glob pattern for input file(s) to format")},
                          [](V v) { return Fmt{v.optional_text("glob")}; }),
                     leaf("server", "Start the language server", {}, [](V) { return Server{}; }),
                     leaf("parse", "Parse source code", {positional("file", "FILE", true, "Input file to parse")},
                          [](V v) { return Parse{v.text("file")}; }),
                     pkg_command(),
                     ctrl_command(),
                 });
}

}  // namespace tarn::cli
