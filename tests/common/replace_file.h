// A whole replacement of a file that was read before, made of the two halves that the fmt run
// keeps apart: for tests of one file's replacement from start to end.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string_view>
#include <system_error>

#include "support/fs.h"

namespace tarn::testing {

// prepare_replacement and then, where the file is still as `read` says, commit_replacement, with
// the folder synced after a rename: what fs.h tells of the two, in one call. An error of either
// half is returned; `outcome` tells what became of the file otherwise.
inline std::error_code replace_read_file(const std::filesystem::path& path, std::string_view bytes, struct stat& read,
                                         tarn::fs::Rewrite& outcome) {
  tarn::fs::PendingReplacement pending;
  if (std::error_code error = tarn::fs::prepare_replacement(path, bytes, read, pending, outcome)) return error;
  if (outcome != tarn::fs::Rewrite::Done) return {};
  if (std::error_code error = tarn::fs::commit_replacement(path, bytes, read, pending, outcome)) return error;
  if (outcome == tarn::fs::Rewrite::Done && !pending.in_place) tarn::fs::sync_folder(path.parent_path());
  return {};
}

}  // namespace tarn::testing
