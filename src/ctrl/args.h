// The parsed command line of `tarn ctrl`.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace tarn::ctrl {

enum class ListType { Profile = 0, Process = 1 };

struct List {
  // A default List shows profiles.
  ListType list_type = ListType::Profile;
};
// When both names are set, the profile is edited and the process name is ignored.
struct Config {
  std::optional<std::string> profile;
  std::optional<std::string> process;
};
struct Start {
  std::string profile;
  std::string process;
  std::optional<std::string> label;
  bool debug = false;
  std::optional<std::string> kargs;
};

using CtrlCommand = std::variant<List, Config, Start>;

struct CtrlArgs {
  CtrlCommand command;
  // Global mode keeps the files below the tarn home directory instead of ctrl/ in the project, and
  // it skips the project-root check.
  bool global = false;
};

}  // namespace tarn::ctrl
