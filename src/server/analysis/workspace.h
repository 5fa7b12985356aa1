// Where the analysis finds source files, and the scans that analyse them: the workspace
// folder, and the library of installed packages, where a dependency keeps its sources in
// NAME/VERSION/src.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "server/analysis/analyzer.h"
#include "support/machine.h"
#include "syntax/parsed_file.h"
#include "syntax/syntax.h"
#include "syntax/text_counts.h"

namespace tarn::server {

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

// What analysing one text will take, estimated from its counts before it is parsed: its peak in
// memory, the stored analysis included, and what the stored analysis keeps for good.
struct AnalysisEstimate {
  size_t peak = 0;
  size_t kept = 0;
};
AnalysisEstimate estimate_analysis(const syntax::TextCounts& counts, syntax::Syntax syntax);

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
