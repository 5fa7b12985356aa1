// The write of a new text into a file itself, for commit_replacement where a replacement cannot
// keep all that the file has, and the checks it shares with the replacement.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string_view>
#include <system_error>

#include "support/fs.h"

namespace tarn::fs::internal {

// Any change to a file's contents, metadata or attributes moves its change time, which no one
// but the kernel sets; the other fields catch a file swapped for another one. In fs.cc.
bool same_file_state(const struct stat& a, const struct stat& b);

// Whether `path` itself (not the target of a link there) still names the file as it was read.
// In fs.cc.
bool still_as_read(const std::filesystem::path& path, const struct stat& read);

// Writes `bytes` over the file at `path` itself, which so keeps its inode and with it its owner,
// group, mode, attributes, flags and hard links; as fs.h tells of commit_replacement.
std::error_code write_in_place(const std::filesystem::path& path, std::string_view bytes, struct stat& read,
                               Rewrite& outcome);

}  // namespace tarn::fs::internal
