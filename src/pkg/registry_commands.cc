/*
 * Gives each registry subcommand a run_ entry point that forwards its parsed arguments unchanged
 * to the matching login, search, publish, unpublish, download or install routine and returns that
 * routine's status.
 */
#include "pkg/registry_commands.h"

#include "pkg/download.h"
#include "pkg/install.h"
#include "pkg/publish.h"
#include "pkg/registry.h"

namespace tarn::pkg {

Status run_login(const Login& args) { return login(args); }
Status run_search(const Search& args) { return search(args); }
Status run_publish(const Publish& args) { return publish(args); }
Status run_unpublish(const Unpublish& args) { return unpublish(args); }
Status run_download(const Download& args) { return download(args); }
Status run_install(const Install& args) { return install(args); }

}  // namespace tarn::pkg
