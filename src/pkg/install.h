// Installing packages and their dependencies into the tool home and the project.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/args.h"
#include "pkg/index.h"
#include "support/error.h"

namespace tarn::pkg {

// Whether `candidate` is a strictly greater version than `current`, comparing the first
// three dot-separated pieces as numbers (a piece that is not a number counts as 0).
bool is_newer_version(std::string_view candidate, std::string_view current);

// How many distinct packages one install may bring into the tool home: the packages named
// and everything they depend on, directly or not.
inline constexpr std::size_t kMaxPackagesPerInstall = 10000;

// How one package is installed.
struct InstallOptions {
  bool dependency = false;  // pulled in by another package (or by the missing-dependency pass)
  bool global = false;      // into the tool home only, without project bookkeeping
  bool force = false;       // fetch and unpack again even when already installed
  std::size_t max_packages = kMaxPackagesPerInstall;
  // Packages the same install has already brought in through earlier calls; they count
  // towards `max_packages`.
  std::size_t packages_before = 0;
};

// Installs one package (and, first, its dependencies) into the tool home, recording it in
// the indexes and, in project mode, in the manifest value's `dependencies`. Dependencies are
// followed with a work list, so a chain of any length costs no stack; past
// `options.max_packages` distinct packages (with `options.packages_before`) it stops with an
// error.
Status install_package(std::string_view spec_text, const InstallOptions& options, PackageIndex& project_index,
                       PackageIndex& global_index, nlohmann::json& manifest);

Status install(const Install& args);

}  // namespace tarn::pkg
