#include "ctrl/files.h"

#include <cerrno>
#include <cstdio>

#include "pkg/home.h"
#include "support/fs.h"
#include "support/glob.h"

namespace tarn::ctrl {

std::filesystem::path local_profile_dir() { return std::filesystem::path("ctrl") / "profile"; }
std::filesystem::path global_profile_dir() { return pkg::tarn_home_dir() / "_profile"; }
std::filesystem::path local_process_dir() { return std::filesystem::path("ctrl") / "process"; }
std::filesystem::path global_process_dir() { return pkg::tarn_home_dir() / "_process"; }

std::filesystem::path mode_dir(std::string_view kind, bool global) {
  if (kind == "profile") return global ? global_profile_dir() : local_profile_dir();
  return global ? global_process_dir() : local_process_dir();
}

Status list_ctrl_files(ListType list_type, bool global) {
  const std::filesystem::path folder = mode_dir(list_type == ListType::Profile ? "profile" : "process", global);
  if (!fs::path_exists(folder)) return Ok{};

  // The folder text is not escaped: wildcard characters in it act as wildcards.
  const std::string pattern = folder.native() + "/*.json";
  const glob::GlobResult result = glob::glob(pattern);
  if (result.pattern_error) return pkg::error_from_message(result.pattern_error->message);

  for (const auto& entry : result.entries) {
    if (entry.error != 0) continue;
    const std::string line = entry.path.native() + "\n";
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) return pkg::wrap_io_error(errno);
  }
  if (std::fflush(stdout) != 0) return pkg::wrap_io_error(errno);
  return Ok{};
}

}  // namespace tarn::ctrl
