#include "cli/run.h"

#include <unistd.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "cli/cli_parser.h"
#include "cli/exit.h"
#include "cli/fmt_command.h"
#include "cli/parse_command.h"
#include "cli/server_command.h"
#include "cli/vim_files.h"
#include "ctrl/ctrl.h"
#include "pkg/pkg.h"
#include "support/fs.h"
#include "support/log.h"
#include "support/memory_ledger.h"
#include "support/process.h"
#include "support/quote.h"

namespace tarn::cli {
namespace {

// Shows the error of a failed pkg or ctrl command as its report says, `shown` being its
// message as it may reach the terminal; returns the exit status.
int failure_status(const Error& error, std::string_view command, std::string_view shown) {
  switch (error.report) {
    case ErrorReport::Log:
      log::error("tarn", "{} error: {}", command, shown);
      return kFailureStatus;
    case ErrorReport::Done:
      return kFailureStatus;
    case ErrorReport::Stop:
      (void)fs::write_all(STDERR_FILENO, std::string(shown) + "\n");
      return kStopStatus;
  }
  return kFailureStatus;
}

// Runs the chosen subcommand; returns the exit status.
int dispatch(Cli cli) {
  return std::visit(
      [](auto&& command) -> int {
        using Command = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<Command, Vim>) {
          if (std::error_code error = install_vim_files()) {
            log::error("tarn", "Failed to install vim syntax: {}", os_error_message(error.value()));
            return kFailureStatus;
          }
          log::info("tarn", "Vim syntax installed successfully");
        } else if constexpr (std::is_same_v<Command, Fmt>) {
          return format_files(command.glob);
        } else if constexpr (std::is_same_v<Command, Server>) {
          return start_language_server();
        } else if constexpr (std::is_same_v<Command, Parse>) {
          return parse_and_print(command.file);
        } else if constexpr (std::is_same_v<Command, pkg::PkgArgs>) {
          if (Status status = pkg::run_pkg_command(std::move(command)); !status.ok()) {
            // Messages can carry a registry's text; control characters never reach the terminal raw.
            return failure_status(status.error(), "pkg", escape_controls(status.error().message));
          }
        } else {
          static_assert(std::is_same_v<Command, ctrl::CtrlArgs>);
          Expected<int> status = ctrl::run_ctrl_command(std::move(command));
          if (!status) return failure_status(status.error(), "ctrl", status.error().message);
          return *status;
        }
        return 0;
      },
      std::move(cli.command));
}

}  // namespace

int main_entry(int argc, char** argv) {
  open_missing_standard_descriptors();
  ignore_failed_write_signals();
  install_stack_overflow_guard();
  memory_ledger::start();

  log::init_logger();
  ParseOutcome outcome = parse_command_line(std::vector<std::string>(argv, argv + argc));
  if (auto* stop = std::get_if<ParseStop>(&outcome)) {
    // A closed stream: the status still tells the outcome.
    (void)fs::write_all(stop->stream == OutputStream::Stdout ? STDOUT_FILENO : STDERR_FILENO,
                        stop->text);
    return stop->status;
  }
  return dispatch(std::get<Cli>(std::move(outcome)));
}

}  // namespace tarn::cli
