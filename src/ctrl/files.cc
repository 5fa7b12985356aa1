/*
 * Locates ctrl files and lists them. mode_dir picks a kind's folder: ctrl/KIND relative to the
 * work folder in local mode, or _KIND under the tarn home in global mode. read_json_file reads and
 * parses one file, and list_ctrl_files prints each path matching *.json in the folder, one per
 * line.
 */
#include "ctrl/files.h"

#include <cerrno>
#include <cstdio>

#include "pkg/home.h"
#include "pkg/json.h"
#include "support/fs.h"
#include "support/glob.h"

namespace tarn::ctrl {

Expected<std::filesystem::path> mode_dir(std::string_view kind, bool global) {
  if (!global) return std::filesystem::path("ctrl") / kind;
  Expected<std::filesystem::path> home = pkg::tarn_home_dir();
  if (!home) return std::move(home).error();
  return *home / ("_" + std::string(kind));
}

Expected<nlohmann::json> read_json_file(const std::filesystem::path& path) {
  Expected<std::string> text = pkg::read_text_file(path);
  if (!text) return std::move(text).error();
  return pkg::parse_json(*text);
}

Status list_ctrl_files(ListType list_type, bool global) {
  const Expected<std::filesystem::path> folder =
      mode_dir(list_type == ListType::Profile ? "profile" : "process", global);
  if (!folder) return folder.error();
  // A folder that does not exist lists nothing and still succeeds.
  if (!fs::path_exists(*folder)) return Ok{};

  // The folder text is not escaped: wildcard characters in it act as wildcards.
  const std::string pattern = folder->native() + "/*.json";
  const glob::GlobResult result = glob::glob(pattern);
  if (result.pattern_error) return pkg::error_from_message(result.pattern_error->message);

  for (const auto& entry : result.entries) {
    // Entries the glob reports with an error are skipped without a message.
    if (entry.error != 0) continue;
    const std::string line = entry.path.native() + "\n";
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) return pkg::wrap_io_error(errno);
  }
  // The flush makes a write error that was still buffered fail the command.
  if (std::fflush(stdout) != 0) return pkg::wrap_io_error(errno);
  return Ok{};
}

}  // namespace tarn::ctrl
