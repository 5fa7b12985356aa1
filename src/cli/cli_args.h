// The parsed command line of `tarn`: one variant per subcommand, in declaration order.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "ctrl/args.h"
#include "pkg/args.h"

namespace tarn::cli {

struct Vim {};
struct Fmt {
  std::optional<std::string> glob;
};
struct Server {};
struct Parse {
  std::string file;
};

using CliCommand = std::variant<Vim, Fmt, Server, Parse, pkg::PkgArgs, ctrl::CtrlArgs>;

struct Cli {
  CliCommand command;
};

}  // namespace tarn::cli
