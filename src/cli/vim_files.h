// The Vim syntax and file-type files for ormel (*.orm) and brisel (*.bri), and their installer.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace tarn::cli {

struct VimFile {
  std::string_view relative_path;  // below the Vim directory
  std::string_view contents;
};

// The four files, in the order they are written.
const std::array<VimFile, 4>& vim_files();

// The home directory (or "." when none is known) joined with ".vim".
std::filesystem::path vim_directory();

// Writes the four files below vim_directory(), creating directories as needed and
// overwriting the files. Stops at the first failure and returns its error; the files
// written before it stay.
std::error_code install_vim_files();

}  // namespace tarn::cli
