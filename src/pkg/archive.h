// Package archives: gzip over tar.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/args.h"
#include "support/error.h"

struct archive;

namespace tarn::pkg {

struct PackResult {
  std::string file_name;      // "<name>-<version>.tgz" in the current directory
  std::uint64_t package_size;  // bytes of the archive file
};

// Packs src/*, cfg/*, tarn.json, tarn_index.json, README.md and the patterns of
// .tarninclude, logging the listing. `name` is without scope.
Expected<PackResult> pack_package(std::string_view name, std::string_view version);

// `tarn pkg pack`
Status run_pack(const Pack& args);

// The error value for a failed libarchive call: its errno when it has one, else its text.
Error archive_error(struct archive* handle);

}  // namespace tarn::pkg
