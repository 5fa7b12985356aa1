#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cli/vim_files.h"
#include "support/fs.h"
#include "support/home.h"
#include "support/log.h"
#include "support/quote.h"

namespace tarn::cli {
namespace {

std::error_code os_error(int code) { return std::error_code(code, std::generic_category()); }

bool is_existing_directory(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// mkdir with every missing parent. The error is the one of the directory that could not be
// made: a regular file in the way gives EEXIST, where std::filesystem would report ENOTDIR
// or nothing at all.
std::error_code make_directory_with_parents(const std::filesystem::path& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int code = errno;
  if (code == ENOENT && path.has_relative_path() && path.parent_path() != path) {
    if (std::error_code parent = make_directory_with_parents(path.parent_path())) return parent;
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    code = errno;
  }
  if (is_existing_directory(path)) return {};
  return os_error(code);
}

std::error_code write_whole_file(const std::filesystem::path& path, std::string_view contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno);
  if (const int code = fs::write_all(fd, contents)) {
    ::close(fd);
    return os_error(code);
  }
  if (::close(fd) != 0 && errno != EINTR) return os_error(errno);
  return {};
}

}  // namespace

std::filesystem::path vim_directory() {
  return home_dir().value_or(std::filesystem::path(".")) / ".vim";
}

std::error_code install_vim_files() {
  const std::filesystem::path directory = vim_directory();
  for (const VimFile& file : vim_files()) {
    const std::filesystem::path target = directory / file.relative_path;
    if (std::error_code error = make_directory_with_parents(target.parent_path())) return error;
    log::info("tarn_vim", "Writing file: {}", quote_path(target));
    if (std::error_code error = write_whole_file(target, file.contents)) return error;
  }
  return {};
}

}  // namespace tarn::cli
