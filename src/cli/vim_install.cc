/*
 * Installs the Vim files. Each entry of vim_files is written, in order, below vim_directory after
 * its parent folder is created, and the first error ends the run. Without a known home directory
 * the target is ./.vim, relative to the work folder.
 */
#include "cli/vim_files.h"
#include "support/fs.h"
#include "support/home.h"
#include "support/log.h"
#include "support/quote.h"

namespace tarn::cli {

std::filesystem::path vim_directory() {
  return home_dir().value_or(std::filesystem::path(".")) / ".vim";
}

std::error_code install_vim_files() {
  const std::filesystem::path directory = vim_directory();
  for (const VimFile& file : vim_files()) {
    const std::filesystem::path target = directory / file.relative_path;
    if (std::error_code error = fs::create_directories(target.parent_path())) return error;
    log::info("tarn_vim", "Writing file: {}", quote_path(target));
    if (std::error_code error = fs::write_file(target, file.contents)) return error;
  }
  return {};
}

}  // namespace tarn::cli
