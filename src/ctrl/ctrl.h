// Entry point of `tarn ctrl`.
#pragma once

#include "ctrl/args.h"
#include "support/error.h"

namespace tarn::ctrl {

// Runs one ctrl subcommand and returns the status the process ends with: 0, or for `start`
// the runtime's. Errors come back as pkg's do (see pkg.h).
Expected<int> run_ctrl_command(CtrlArgs args);

}  // namespace tarn::ctrl
