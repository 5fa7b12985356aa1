// The whole `tarn fmt` run with a seam through which a test acts in each file's write step,
// between its read and its replacement.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tarn::cli {

// format_files, with `before_replace`, when given, run in each write step after the file is read
// and formatted and before the formatted text replaces it, given the path as the walk found it.
int format_files(const std::optional<std::string>& glob, unsigned workers,
                 const std::function<void(const std::filesystem::path&)>& before_replace);

}  // namespace tarn::cli
