// Entry point of `tarn ctrl`.
#pragma once

#include "ctrl/args.h"
#include "support/error.h"

namespace tarn::ctrl {

// Runs one ctrl subcommand; errors come back as pkg's do (see pkg.h). `start` ends the
// process itself with the runtime's status.
Status run_ctrl_command(CtrlArgs args);

}  // namespace tarn::ctrl
