// The package manifest tarn.json and the version bump.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/args.h"
#include "support/error.h"

namespace tarn::pkg {

struct Repository {
  std::string type;
  std::string url;
};

struct Package {
  std::string name;
  std::string version;
  std::string description;
  std::string author;
  std::optional<Repository> repository;
  std::string type;  // "ormel" or "brisel"
  std::map<std::string, std::string> dependencies;
  std::optional<std::map<std::string, std::string>> publish_config;  // key "publishConfig"
};

// "tarn.json", relative to the current directory.
std::string manifest_file_name();

bool manifest_exists();

// Reads a manifest text with the record rules: name and version required, unknown keys
// ignored, a key given twice rejected, null only for repository and publishConfig.
Expected<Package> parse_manifest(std::string_view text);

// Reads tarn.json of the current directory; "tarn.json not found" when it is missing.
Expected<Package> load_manifest();

// The file form without the final line feed.
Expected<std::string> manifest_to_pretty_json(const Package& package);

// Writes the file form and one line feed to tarn.json, replacing it whole.
Status write_manifest(const Package& package);

// The eight keys as a JSON object (absent repository and publishConfig become null).
Expected<nlohmann::json> manifest_to_json_value(const Package& package);
Expected<Package> manifest_from_json_value(const nlohmann::json& value);

// Success when the name is lower-case letters and hyphens, optionally scoped ("@acme/x").
Status check_package_name(std::string_view name);

// The next version: patch, minor or major raised, lower parts reset. Each dot-separated
// piece reads as an unsigned 32-bit number (0 when it does not); nothing when the text has
// fewer than three pieces.
std::optional<std::string> bump_version(std::string_view version, VersionBump bump);

}  // namespace tarn::pkg
