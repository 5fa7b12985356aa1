// Module imports: the paths completion offers after an import opener, and the files that the
// imports of a document name (document links).
//
// An import names a module by a path without extension: relative to the project's "src" folder
// (or the project folder), a dependency's name and a path in its "src" folder, or a scoped
// dependency ("@scope/name") and a path. Dependencies live in the library root as
// NAME/VERSION/src. Nothing outside the project and the library root is ever looked at: texts
// that are absolute or hold a ".." component are refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/analysis/analyzer.h"

namespace tarn::server {

// Whether the line `line` up to the request's `character`, without its trailing white space,
// ends with an import opener: `import("`, `import "` or `import["`.
bool detect_import_context(const DocumentState& state, uint32_t line, uint32_t character);

// The module paths of the project (but the request's own file) and of the installed
// dependencies, sorted, without repeats.
std::vector<std::string> collect_module_paths(const Analyzer& analyzer, std::string_view uri);

// One import found in a line: where the text between its quotes starts and ends.
struct ImportMatch {
  ByteColumn start;
  ByteColumn end;
};

// The imports of one line, left to right, not overlapping: "import", optional white space, an
// optional "(" or "[", optional white space, then a non-empty text between double quotes.
std::vector<ImportMatch> find_imports(std::string_view line);

// The source file an import names, or nothing.
std::optional<std::filesystem::path> resolve_import_link(const Analyzer& analyzer,
                                                         std::string_view text);

}  // namespace tarn::server
