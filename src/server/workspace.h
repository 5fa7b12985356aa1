// Where the analysis finds source files: below a folder, and in the library of installed
// packages, where a dependency keeps its sources in NAME/VERSION/src.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "syntax/parsed_file.h"

namespace tarn::server {

// Source files are looked for in this order of syntaxes: ormel, then brisel.
inline constexpr std::array<syntax::Syntax, 2> kSourceSyntaxes = {syntax::Syntax::Ormel,
                                                                  syntax::Syntax::Brisel};

// One match of the source walk: a path relative to the walked folder and the syntax its
// extension names, or a folder that could not be listed (errno in `error`).
struct SourceMatch {
  std::filesystem::path path;
  syntax::Syntax syntax = syntax::Syntax::Ormel;
  int error = 0;
};

// The matches of "**/*.orm" below `folder`, then those of "**/*.bri", each list in the
// wildcard matcher's order. A folder that is missing or no folder matches nothing. The folder
// is the base of the patterns, never part of them, so its name is taken literally.
std::vector<SourceMatch> source_matches(const std::filesystem::path& folder);

// The folder of a dependency's sources: LIBRARY/NAME/VERSION/src. Nothing when the name or
// the version would lead outside the library (absolute, or holding a ".." component).
std::optional<std::filesystem::path> dependency_source(const std::filesystem::path& library,
                                                       std::string_view name,
                                                       std::string_view version);

}  // namespace tarn::server
