/*
 * Runs one ctrl subcommand. Outside global mode it first requires the manifest file in the work
 * folder. List and config produce a Status, which success_status turns into exit status 0 or the
 * error. Start returns the runtime's own status unchanged.
 */
#include "ctrl/ctrl.h"

#include <type_traits>

#include "ctrl/files.h"
#include "pkg/home.h"
#include "pkg/manifest.h"
#include "support/fs.h"
#include "support/log.h"

namespace tarn::ctrl {

namespace {

// An error passes through unchanged; success becomes exit status 0.
Expected<int> success_status(const Status& status) {
  if (!status) return status.error();
  return 0;
}

}  // namespace

Expected<int> run_ctrl_command(CtrlArgs args) {
  if (!args.global && !fs::path_exists(pkg::manifest_file_name())) {
    return pkg::report_failure(kLogTarget, "'tarn ctrl' in local mode must be executed from the project root");
  }
  return std::visit(
      [&](auto& command) -> Expected<int> {
        using Command = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<Command, List>) {
          return success_status(list_ctrl_files(command.list_type, args.global));
        } else if constexpr (std::is_same_v<Command, Config>) {
          if (command.profile) return success_status(configure_ctrl_entry(*command.profile, "profile", args.global));
          if (command.process) return success_status(configure_ctrl_entry(*command.process, "process", args.global));
          // Config with neither name is an error.
          return pkg::report_failure(kLogTarget, "requires --profile or --process name");
        } else {
          return start_runtime(command.profile, command.process, command.label, command.kargs, command.debug,
                               args.global);
        }
      },
      args.command);
}

}  // namespace tarn::ctrl
