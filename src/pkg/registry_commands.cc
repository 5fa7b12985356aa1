#include "pkg/registry_commands.h"

#include "support/log.h"

namespace tarn::pkg {
namespace {
Status not_built(const char* name) {
  log::info("tarn_pkg", "pkg {} is not built yet", name);
  return Ok{};
}
}  // namespace

Status run_login(const Login&) { return not_built("login"); }
Status run_search(const Search&) { return not_built("search"); }
Status run_publish(const Publish&) { return not_built("publish"); }
Status run_unpublish(const Unpublish&) { return not_built("unpublish"); }
Status run_download(const Download&) { return not_built("download"); }
Status run_install(const Install&) { return not_built("install"); }

}  // namespace tarn::pkg
