// Fetching package archives into the cache, checking them, and unpacking them safely.
#pragma once

#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "pkg/args.h"
#include "support/error.h"

namespace tarn::pkg {

// Unpacked archives larger than this are refused.
inline constexpr std::uint64_t kMaxUnpackedSize = std::uint64_t{4} << 30;

// The cached archive of a version document: <home>/_cache/<full name>/<name>-<version>.tgz.
// It is fetched when missing, empty, failing the document's `dist.shasum`, or when `force`
// is set; a fetched archive that fails the check is an error and is not kept.
Expected<std::filesystem::path> download_tarball(const nlohmann::json& version_document, bool force);

// Unpacks a gzip tar archive into `folder` (created when missing; entries already there are
// replaced). Only folders and regular files are written, under relative paths without "..",
// never through a symbolic link; other entries are skipped with a warning.
Status unpack_archive(const std::filesystem::path& archive_path, const std::filesystem::path& folder,
                      std::uint64_t max_unpacked_size = kMaxUnpackedSize);

Status download(const Download& args);

}  // namespace tarn::pkg
