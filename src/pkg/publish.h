// Uploading the package of the current directory, and removing versions or packages.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/args.h"
#include "pkg/manifest.h"
#include "pkg/package_ref.h"
#include "support/error.h"

namespace tarn::pkg {

struct PackedArchive {
  std::string file_name;  // "<name>-<version>.tgz"
  std::string bytes;
  std::uint64_t package_size = 0;
};

// The publish document for a manifest and its packed archive. `registry` is the scope's
// registry URL (ending in "/"), `readme` the text of README.md.
Expected<nlohmann::json> publish_document(const Package& manifest, const PackageSpec& pkg_ref,
                                          const std::string& registry, const PackedArchive& archive,
                                          const std::string& readme);

// Where the publish request goes: publishConfig's "registry" (with a "/" added when it lacks
// one) or the scope's registry, then the scope with "/" as "%2f", then the name.
std::string publish_url(const Package& manifest, const PackageSpec& pkg_ref, const std::string& registry);

// The package document with one version removed: its member of `versions` and every
// dist-tag naming it.
nlohmann::json without_version(const nlohmann::json& package_document, const std::string& version);

Status publish(const Publish& args);
Status unpublish(const Unpublish& args);

}  // namespace tarn::pkg
