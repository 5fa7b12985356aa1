// Entry point of `tarn pkg`.
#pragma once

#include "pkg/args.h"
#include "support/error.h"

namespace tarn::pkg {

// Runs one pkg subcommand to completion. Conditions the user can fix are logged at ERROR
// and end in success; other failures come back as the Error whose message is shown.
Status run_pkg_command(PkgArgs args);

}  // namespace tarn::pkg
