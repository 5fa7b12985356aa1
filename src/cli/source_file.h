// Reading a source file for the `fmt` and `parse` drivers.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tarn::cli {

// The whole text of a regular file that holds valid UTF-8, or nothing: the drivers report
// every failure alike (missing, no permission, a folder, a pipe or device, not UTF-8, or too
// large for the syntax tree's offsets). A pipe is refused, not read, so that it cannot
// block the run.
//
// With `read`, it also gets what fstat told of the descriptor the text was read through, taken
// before the first byte, so that a later look can tell whether the file is still the one read.
std::optional<std::string> read_source_file(const std::filesystem::path& path, struct stat* read = nullptr);

}  // namespace tarn::cli
