// `tarn fmt [GLOB]`: format source files in place.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tarn::cli {

// Formats every file that `glob` matches (without it, every .orm and then every .bri file below
// the current folder) in place, and logs what became of each in the walk's order. Up to
// `workers` threads read, format and write the files (0: one per processor), with what is in
// flight bounded by count and by source bytes; a file that a run on one thread formats and
// writes is formatted and written here too. SIGINT and SIGTERM end the run with its temporary
// files removed. Returns
// the exit status: 0, or kStopStatus once a stop's message is on standard error (a bad
// pattern, no current folder, or a text that does not lex or parse: the files before that one
// are rewritten, it and those after it are not).
int format_files(const std::optional<std::string>& glob, unsigned workers = 0);

// Formats one matched file in place and logs what became of it; a text that does not lex or
// parse gets its reports and the stop message instead, and kStopStatus is returned. `walk_root`
// is the folder the walk started from, with its symbolic links resolved: a file that a link
// leads to outside it is left alone. `before_replace`, when given, runs after the file is read
// and before the formatted text replaces it.
int format_file(const std::filesystem::path& path, const std::filesystem::path& walk_root,
                const std::function<void()>& before_replace = {});

}  // namespace tarn::cli
