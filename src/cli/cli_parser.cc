#include "cli/cli_parser.h"

#include <deque>
#include <map>
#include <set>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include "cli/command_tree.h"
#include "cli/help_text.h"

namespace tarn::cli {
namespace {

// One command of the definition bound to its CLI11 app and to the storage of its values.
struct Node {
  const CommandDef* def = nullptr;
  CLI::App* app = nullptr;
  std::string path;  // program name and command names, as shown in usage lines
  std::map<std::string, std::string> texts;
  std::map<std::string, std::vector<std::string>> lists;
  std::map<std::string, CLI::Option*> options;
  CLI::App* help_app = nullptr;  // the `help` subcommand of a command with subcommands
  std::vector<std::string> help_names;
};

class Parser {
 public:
  Parser(const CommandDef& top, const std::string& program) : app_("", program) {
    add_command(top, &app_, program);
  }

  ParseOutcome parse(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    try {
      app_.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
      return help_for_flag();
    } catch (const CLI::RequiredError& e) {
      // An unknown argument also leaves the subcommand missing; name the argument instead.
      const std::vector<std::string> unknown = app_.remaining(true);
      if (!unknown.empty()) return usage_error(unexpected(unknown), *chain().back());
      return usage_error(e.what(), *chain().back());
    } catch (const CLI::ParseError& e) {
      return usage_error(reworded(e.what()), *chain().back());
    }
    return finish();
  }

 private:
  void add_command(const CommandDef& def, CLI::App* app, const std::string& path) {
    Node& node = nodes_.emplace_back();
    node.def = &def;
    node.app = app;
    node.path = path;
    by_app_[app] = &node;
    app->set_help_flag("-h,--help", "Print help and exit");
    for (const ArgDef& arg : def.args) {
      CLI::Option* option = nullptr;
      switch (arg.kind) {
        case ArgKind::Positional:
          option = arg.many ? app->add_option(arg.value_name, node.lists[arg.id], arg.help)
                            : app->add_option(arg.value_name, node.texts[arg.id], arg.help);
          if (!arg.possible_values.empty()) option->check(CLI::IsMember(arg.possible_values));
          break;
        case ArgKind::Option:
          option = app->add_option("--" + arg.long_name, node.texts[arg.id], arg.help);
          option->type_name(arg.value_name);
          // Repetition is reported by finish(), in the same words as for flags.
          option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
          break;
        case ArgKind::Flag: {
          std::string names = "--" + arg.long_name;
          if (arg.short_name != 0) names = fmt::format("-{},{}", arg.short_name, names);
          option = app->add_flag(names, arg.help);
          // "--force=false" must not count as the flag being given.
          option->disable_flag_override();
          break;
        }
      }
      if (arg.required) option->required();
      node.options[arg.id] = option;
    }
    if (def.subcommands.empty()) return;
    app->require_subcommand(1);
    for (const CommandDef& sub : def.subcommands) {
      add_command(sub, app->add_subcommand(sub.name, sub.about), path + " " + sub.name);
    }
    node.help_app = app->add_subcommand("help", "Print this help, or the help of the given subcommand(s)");
    node.help_app->add_option("COMMAND", node.help_names);
  }

  static std::string reworded(const std::string& message) {
    constexpr std::string_view kOverride = " was given a disallowed flag override";
    if (message.size() > kOverride.size() && message.ends_with(kOverride)) {
      return fmt::format("--{} takes no value", message.substr(0, message.size() - kOverride.size()));
    }
    return message;
  }

  static std::string unexpected(const std::vector<std::string>& words) {
    std::string list;
    for (const std::string& word : words) list += (list.empty() ? "" : " ") + word;
    return fmt::format("The following argument{} not expected: {}", words.size() == 1 ? " was" : "s were", list);
  }

  // The chosen commands from the top down; a `help` subcommand is not part of it.
  std::vector<Node*> chain() {
    std::vector<Node*> nodes{by_app_.at(&app_)};
    for (;;) {
      std::vector<CLI::App*> chosen = nodes.back()->app->get_subcommands();
      if (chosen.empty()) break;
      auto it = by_app_.find(chosen.front());
      if (it == by_app_.end()) break;
      nodes.push_back(it->second);
    }
    return nodes;
  }

  static bool help_chosen(const Node& node) {
    return node.help_app != nullptr && node.help_app->parsed();
  }

  ParseStop help_for_flag() {
    // The outermost command whose help flag was given; a help flag after `help` means its parent.
    for (Node* node : chain()) {
      if (node->app->get_help_ptr()->count() > 0 || help_chosen(*node)) return help_of(*node);
    }
    return help_of(*chain().back());
  }

  static ParseStop help_of(const Node& node) {
    return ParseStop{OutputStream::Stdout, render_help(*node.def, node.path), kHelpStatus};
  }

  static ParseStop usage_error(const std::string& message, const Node& node) {
    return ParseStop{OutputStream::Stderr, render_usage_error(message, *node.def, node.path), kUsageStatus};
  }

  ParseStop help_subcommand(const Node& node) {
    const CommandDef* def = node.def;
    std::string path = node.path;
    for (const std::string& name : node.help_names) {
      const CommandDef* sub = def->find_subcommand(name);
      if (sub == nullptr) {
        return ParseStop{OutputStream::Stderr,
                         render_usage_error(fmt::format("unrecognized subcommand '{}'", name), *def, path),
                         kUsageStatus};
      }
      def = sub;
      path += " " + name;
    }
    return ParseStop{OutputStream::Stdout, render_help(*def, path), kHelpStatus};
  }

  ParseOutcome finish() {
    const std::vector<Node*> nodes = chain();
    for (Node* node : nodes) {
      if (help_chosen(*node)) return help_subcommand(*node);
      // CLI11 counts repeated options and flags; each may be given once.
      for (const auto& [id, option] : node->options) {
        if (option->count() > 1 && node->def->find_arg(id)->kind != ArgKind::Positional) {
          return usage_error(fmt::format("{} cannot be given more than once", option->get_name()), *node);
        }
      }
    }
    return Cli{command_from(nodes)};
  }

  static ArgValues values_of(const Node& node) {
    ArgValues values{node.def, {}, node.texts, node.lists};
    for (const auto& [id, option] : node.options) {
      if (option->count() > 0) values.given.insert(id);
    }
    return values;
  }

  // Each chosen command, from the innermost out, makes or completes the parsed command line.
  static CliCommand command_from(const std::vector<Node*>& nodes) {
    CliCommand made;
    for (auto node = nodes.rbegin(); node != nodes.rend(); ++node) {
      if ((*node)->def->make) made = (*node)->def->make(values_of(**node), std::move(made));
    }
    return made;
  }

  CLI::App app_;
  std::deque<Node> nodes_;
  std::map<const CLI::App*, Node*> by_app_;
};

void collect_long_names(const CommandDef& command, ArgKind kind, std::set<std::string>& names) {
  for (const ArgDef& arg : command.args) {
    if (arg.kind == kind) names.insert(arg.long_name);
  }
  for (const CommandDef& sub : command.subcommands) collect_long_names(sub, kind, names);
}

// Words of the form "--name=value" that CLI11 reads differently from what they say:
// - "--option=" gives the option an empty value; CLI11 would take the next word as the value
//   ("--scope= a=1" setting the scope to "a=1"), so the empty value becomes a word of its own;
// - "--flag=" and "--flag=true" would set the flag; a flag takes no value, so they are given to
//   CLI11 as "--flag=false", which it refuses.
std::vector<std::string> normalise_inline_values(const CommandDef& top, const std::vector<std::string>& args) {
  std::set<std::string> options;
  std::set<std::string> flags;
  collect_long_names(top, ArgKind::Option, options);
  collect_long_names(top, ArgKind::Flag, flags);
  std::vector<std::string> out;
  out.reserve(args.size());
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (i > 0 && arg == "--") options_ended = true;
    const size_t equals = arg.find('=');
    if (i == 0 || options_ended || !arg.starts_with("--") || equals == std::string::npos) {
      out.push_back(arg);
      continue;
    }
    const std::string name = arg.substr(2, equals - 2);
    if (options.contains(name) && equals + 1 == arg.size()) {
      out.push_back("--" + name);
      out.emplace_back();
    } else if (flags.contains(name)) {
      out.push_back("--" + name + "=false");
    } else {
      out.push_back(arg);
    }
  }
  return out;
}

std::string program_name(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return kTopCommandName;
  const std::string& path = args[0];
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? std::string(kTopCommandName) : name;
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
  const CommandDef top = build_cli_command();
  const std::string program = program_name(args);

  // A command with subcommands given no arguments at all shows its help as an error. The
  // commands above it take no options, so its arguments are exactly the command names.
  const CommandDef* command = &top;
  std::string path = program;
  for (size_t i = 1; i < args.size() && command != nullptr; ++i) {
    command = command->find_subcommand(args[i]);
    if (command != nullptr) path += " " + args[i];
  }
  if (command != nullptr && !command->subcommands.empty()) {
    return ParseStop{OutputStream::Stderr, render_help(*command, path), kUsageStatus};
  }

  try {
    Parser parser(top, program);
    return parser.parse(args.empty() ? std::vector<std::string>{program} : normalise_inline_values(top, args));
  } catch (const std::exception& e) {
    // A definition error inside the argument library: a bug, reported as a usage failure.
    return ParseStop{OutputStream::Stderr, fmt::format("error: {}\n", e.what()), kUsageStatus};
  }
}

}  // namespace tarn::cli
