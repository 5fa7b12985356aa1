// Source files for the `fmt` and `parse` drivers: reading one, and the reports of its errors.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "syntax/parse_error.h"
#include "syntax/parsed_file.h"

namespace tarn::cli {

// The whole text of a regular file that holds valid UTF-8, or nothing: the drivers report
// every failure alike (missing, no permission, a folder, a pipe or device, not UTF-8, or too
// large for the syntax tree's offsets). A pipe is refused, not read, so that it cannot
// block the run.
//
// With `read`, it also gets what fstat told of the descriptor the text was read through, taken
// before the first byte, so that a later look can tell whether the file is still the one read.
std::optional<std::string> read_source_file(const std::filesystem::path& path, struct stat* read = nullptr);

// The annotated report of one error of `file`, as the drivers write it on standard error:
// `file_name` names the source, and the colours follow the logger's.
std::string error_report(const syntax::ParseError& error, std::string_view file_name,
                         const syntax::ParsedFile& file);

}  // namespace tarn::cli
