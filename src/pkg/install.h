// Installing packages and their dependencies into the tool home and the project.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/args.h"
#include "pkg/index.h"
#include "support/error.h"

namespace tarn::pkg {

// Whether `candidate` is a strictly greater version than `current`, comparing the first
// three dot-separated pieces as numbers (a piece that is not a number counts as 0).
bool is_newer_version(std::string_view candidate, std::string_view current);

// How one package is installed.
struct InstallOptions {
  bool dependency = false;  // pulled in by another package (or by the missing-dependency pass)
  bool global = false;      // into the tool home only, without project bookkeeping
  bool force = false;       // fetch and unpack again even when already installed
};

// Installs one package (and, first, its dependencies) into the tool home, recording it in
// the indexes and, in project mode, in the manifest value's `dependencies`.
Status install_package(std::string_view spec_text, const InstallOptions& options, PackageIndex& project_index,
                       PackageIndex& global_index, nlohmann::json& manifest);

Status install(const Install& args);

}  // namespace tarn::pkg
