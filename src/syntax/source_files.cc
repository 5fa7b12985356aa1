/*
 * Lists the source files below a folder by globbing each syntax's extension recursively. The
 * entries come grouped by syntax, in kSourceSyntaxes order, and each carries its match's glob
 * error.
 */
#include "syntax/source_files.h"

#include <string>
#include <utility>

#include "support/glob.h"

namespace tarn::syntax {

std::vector<SourceFileEntry> source_files_below(const std::filesystem::path& folder) {
  std::vector<SourceFileEntry> entries;
  for (const Syntax syntax : kSourceSyntaxes) {
    const std::string pattern = "**/*." + std::string(syntax_extension(syntax));
    for (glob::GlobEntry& match : glob::glob(pattern, folder).entries) {
      std::filesystem::path path = match.path == "." ? folder : folder / match.path;
      entries.push_back(SourceFileEntry{std::move(path), std::move(match.path), syntax, match.error});
    }
  }
  return entries;
}

}  // namespace tarn::syntax
