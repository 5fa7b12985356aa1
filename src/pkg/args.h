// The parsed command line of `tarn pkg`: one variant per subcommand, in declaration order.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarn::pkg {

// Each subcommand of `tarn pkg` gets its own struct holding only its options, and PkgArgs carries
// exactly one of them in the PkgCommand variant, so a front end dispatches on the held
// alternative; VersionBump fixes the bump levels at Patch 0, Minor 1 and Major 2.
enum class VersionBump { Patch = 0, Minor = 1, Major = 2 };

struct AddUser {};
struct Config {
  std::vector<std::string> values;
  std::string scope;
};
struct Download {
  std::string package;
};
struct Install {
  std::vector<std::string> packages;
  bool global = false;
  bool force = false;
};
struct Init {};
struct Login {
  std::string scope;
  // Stays empty when no registry is given, so callers can tell it apart from an empty text.
  std::optional<std::string> registry;
};
struct Publish {
  bool skip_ssl = false;
};
struct Unpublish {
  std::string package;
};
struct Pack {};
struct Search {
  std::string query;
  std::string scope;
};
struct Uninstall {
  std::vector<std::string> packages;
};
struct Version {
  VersionBump bump = VersionBump::Patch;
};
struct Path {};

using PkgCommand = std::variant<AddUser, Config, Download, Install, Init, Login, Publish, Unpublish, Pack,
                                Search, Uninstall, Version, Path>;

struct PkgArgs {
  PkgCommand command;
};

}  // namespace tarn::pkg
