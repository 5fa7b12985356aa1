/*
 * Finds a folder's source files for each syntax in kSourceSyntaxes order, and builds a
 * dependency's source folder under the library, refusing names or versions that would lead outside
 * it.
 */
#include "server/workspace.h"

#include <string>
#include <system_error>
#include <utility>

#include "support/fs.h"
#include "support/glob.h"

namespace tarn::server {

std::vector<SourceMatch> source_matches(const std::filesystem::path& folder) {
  std::vector<SourceMatch> matches;
  // A folder that is missing or no folder is not an unreadable one.
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return matches;
  for (const syntax::Syntax syntax : kSourceSyntaxes) {
    const std::string pattern = "**/*." + std::string(syntax::syntax_extension(syntax));
    for (glob::GlobEntry& entry : glob::glob(pattern, folder).entries) {
      // Entries carrying an error are kept, so the caller sees which folders could not be listed.
      matches.push_back(SourceMatch{std::move(entry.path), syntax, entry.error});
    }
  }
  return matches;
}

std::optional<std::filesystem::path> dependency_source(const std::filesystem::path& library,
                                                       std::string_view name,
                                                       std::string_view version) {
  // A name or version such as "../x" gives nothing instead of a path outside the library.
  if (!fs::stays_inside(name) || !fs::stays_inside(version)) return std::nullopt;
  return library / std::filesystem::path(name) / std::filesystem::path(version) / "src";
}

}  // namespace tarn::server
