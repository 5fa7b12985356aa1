// The package index files: tarn_index.json in the package folder and .index in the tool home.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace tarn::pkg {

// Package name (project index) or "name@version" (global index) to its version document.
using PackageIndex = std::map<std::string, nlohmann::json>;

// "tarn_index.json", relative to the current directory.
std::string project_index_file_name();

// One JSON object of any values; a key given twice keeps the later value.
Expected<PackageIndex> read_package_index(std::string_view text);

// The index in the file, or an empty one when the file is missing, unreadable or malformed.
// The global index (<home>/.index) fails only when there is no tool home.
PackageIndex load_project_index();
Expected<PackageIndex> load_global_index();

// Pretty form without a final line feed; "{}" when empty.
Expected<std::string> index_to_pretty_json(const PackageIndex& index);

// Replace the index file whole. An existing file that does not read as an index is first
// copied beside it (name + ".bak", or ".bak.N" when taken) with a WARN, so nothing is lost.
Status write_project_index(const PackageIndex& index);
Status write_global_index(const PackageIndex& index);

// Adds to `result` every package reachable from `name` through the `dependencies` members
// of the documents in `index` (the start name itself is not added).
void collect_index_dependencies(const PackageIndex& index, const std::string& name, PackageIndex& result);

}  // namespace tarn::pkg
