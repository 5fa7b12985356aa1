// `tarn fmt [GLOB]`: format source files in place.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tarn::cli {

void format_files(const std::optional<std::string>& glob);

// Formats one matched file in place and logs what became of it; a text that does not lex or
// parse stops the run. `walk_root` is the folder the walk started from, with its symbolic links
// resolved: a file that a link leads to outside it is left alone. `before_replace`, when given,
// runs after the file is read and before the formatted text replaces it.
void format_file(const std::filesystem::path& path, const std::filesystem::path& walk_root,
                 const std::function<void()>& before_replace = {});

}  // namespace tarn::cli
