// The pkg subcommands that talk to a registry.
#pragma once

#include "pkg/args.h"
#include "support/error.h"

namespace tarn::pkg {

Status run_login(const Login& args);
Status run_search(const Search& args);
Status run_publish(const Publish& args);
Status run_unpublish(const Unpublish& args);
Status run_download(const Download& args);
Status run_install(const Install& args);

}  // namespace tarn::pkg
