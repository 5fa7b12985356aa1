#include "pkg/pkg.h"

#include "support/log.h"

namespace tarn::pkg {

Status run_pkg_command(PkgArgs /*args*/) {
  log::info("tarn_pkg", "this pkg subcommand is not built yet");
  return Ok{};
}

}  // namespace tarn::pkg
