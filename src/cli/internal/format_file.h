// One file formatted as `tarn fmt` formats each of its matches, and the whole run, with a seam
// through which a test acts between a file's read and its replacement.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tarn::cli {

// Formats one matched file in place and logs what became of it; a text that does not lex or
// parse gets its reports and the stop message instead, and kStopStatus is returned. `walk_root`
// is the folder the walk started from, with its symbolic links resolved: a file that a link
// leads to outside it is left alone. `before_replace`, when given, runs after the file is read
// and before the formatted text replaces it.
int format_file(const std::filesystem::path& path, const std::filesystem::path& walk_root,
                const std::function<void()>& before_replace = {});

// format_files, with `before_replace` run in each write step as format_file runs it, given
// the path as the walk found it.
int format_files(const std::optional<std::string>& glob, unsigned workers,
                 const std::function<void(const std::filesystem::path&)>& before_replace);

}  // namespace tarn::cli
