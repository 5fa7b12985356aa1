// Entry point of `tarn pkg`.
#pragma once

#include "pkg/args.h"
#include "support/error.h"

namespace tarn::pkg {

// Runs one pkg subcommand to completion. Failures come back as the Error whose message is
// shown; conditions the user can fix are logged at ERROR where they are found and come back
// as an Error with ErrorReport::Done, which only sets the exit status; a missing home
// directory or unreadable input comes back as an ErrorReport::Stop.
Status run_pkg_command(PkgArgs args);

}  // namespace tarn::pkg
