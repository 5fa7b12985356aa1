// The reference that names a package on the command line: [@scope/]name[@x.y.z].
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace tarn::pkg {

struct PackageSpec {
  std::string scope;    // "@acme/" or empty
  std::string name;     // lower-case letters and hyphens
  std::string version;  // "1.2.3" or empty

  // Scope and name joined: "@acme/util" or "util".
  std::string full_name() const { return scope + name; }
};

// "failed to parse package name - {text}" when the text is not a package reference.
Expected<PackageSpec> parse_package_spec(std::string_view text);

// Whether the text is a full package name without a version ("util", "@acme/util").
bool is_full_package_name(std::string_view text);

// Whether the text is three dot-separated decimal numbers.
bool is_package_version(std::string_view text);

}  // namespace tarn::pkg
