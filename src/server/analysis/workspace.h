// Where the analysis finds source files, and the scans that analyse them: the workspace
// folder, and the library of installed packages, where a dependency keeps its sources in
// NAME/VERSION/src.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "server/analysis/analyzer.h"
#include "support/ordered_pipeline.h"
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

// The folder of installed packages: $TARNPATH when set (and valid UTF-8), else
// $HOME/tarn (home from the password database when HOME is unset), else ./tarn.
std::filesystem::path library_root();
// The override when the analyzer has one, else library_root().
std::filesystem::path library_root(const Analyzer& analyzer);

// Sets the project root and analyses every .orm, then every .bri file below it. The root is
// taken literally (no wildcard in its name is interpreted), symbolic links to folders are
// not followed, and symbolic links to files outside the root are skipped with a warning.
// The files are read and analysed by up to `workers` threads at once, with what is in flight
// bounded by count and by source bytes; the log records and the stored states are those of one
// file after the other. A file that cannot be analysed in the memory there is, even alone, is
// skipped with a warning.
void scan_workspace(Analyzer& analyzer, const std::filesystem::path& root,
                    size_t workers = available_cores());

// Reads the dependencies of the project's tarn.json and analyses the sources of each one
// installed in the library root (taken as given, so a relative root is read from the current
// folder). Names and versions that would lead outside the library root are skipped, and so
// are symbolic links to files outside a dependency's source folder.
// Files are analysed as by scan_workspace.
void scan_dependencies(Analyzer& analyzer, const std::filesystem::path& project,
                       size_t workers = available_cores());

}  // namespace tarn::server
