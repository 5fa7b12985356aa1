/*
 * Routes a parsed pkg command to its handler. The command variant is visited with an overload set
 * built from one lambda per subcommand, and the handler's Status is returned unchanged.
 */
#include "pkg/pkg.h"

#include "pkg/archive.h"
#include "pkg/config.h"
#include "pkg/project_commands.h"
#include "pkg/registry_commands.h"

namespace tarn::pkg {
namespace {

// Inherits every lambda's call operator so that std::visit picks the one matching the active
// alternative. A variant alternative with no matching lambda fails to compile.
template <typename... Handlers>
struct Dispatch : Handlers... {
  using Handlers::operator()...;
};

}  // namespace

Status run_pkg_command(PkgArgs args) {
  return std::visit(Dispatch{
                        [](const AddUser& a) { return run_adduser(a); },
                        [](const Config& a) { return run_config(a); },
                        [](const Download& a) { return run_download(a); },
                        [](const Install& a) { return run_install(a); },
                        [](const Init& a) { return run_init(a); },
                        [](const Login& a) { return run_login(a); },
                        [](const Publish& a) { return run_publish(a); },
                        [](const Unpublish& a) { return run_unpublish(a); },
                        [](const Pack& a) { return run_pack(a); },
                        [](const Search& a) { return run_search(a); },
                        [](const Uninstall& a) { return run_uninstall(a); },
                        [](const Version& a) { return run_version(a); },
                        [](const Path& a) { return run_path(a); },
                    },
                    args.command);
}

}  // namespace tarn::pkg
