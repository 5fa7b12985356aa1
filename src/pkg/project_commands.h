// The pkg subcommands that work on the package folder alone.
#pragma once

#include "pkg/args.h"
#include "support/error.h"

namespace tarn::pkg {

Status run_adduser(const AddUser& args);
Status run_init(const Init& args);
Status run_version(const Version& args);
Status run_uninstall(const Uninstall& args);
Status run_path(const Path& args);

}  // namespace tarn::pkg
