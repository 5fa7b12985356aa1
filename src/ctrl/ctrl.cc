#include "ctrl/ctrl.h"

#include "support/log.h"

namespace tarn::ctrl {

Status run_ctrl_command(CtrlArgs /*args*/) {
  log::info("tarn_ctrl", "this ctrl subcommand is not built yet");
  return Ok{};
}

}  // namespace tarn::ctrl
