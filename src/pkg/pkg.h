// Entry point of `tarn pkg`.
#pragma once

#include "pkg/args.h"
#include "support/error.h"

namespace tarn::pkg {

// Runs one pkg subcommand to completion. Failures come back as the Error whose message is
// shown; conditions the user can fix are logged at ERROR where they are found and come back
// as an Error marked as reported, which only sets the exit status.
Status run_pkg_command(PkgArgs args);

}  // namespace tarn::pkg
