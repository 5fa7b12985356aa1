#include "cli/fmt_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "cli/exit.h"
#include "format/format.h"
#include "support/fs.h"
#include "support/glob.h"
#include "support/log.h"
#include "support/quote.h"
#include "support/utf8.h"
#include "syntax/parsed_file.h"
#include "syntax/source_file.h"

namespace tarn::cli {
namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to say it; the status still tells
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// The run cannot go on: one line on standard error and the shared stop status.
[[noreturn]] void stop(std::string_view what, std::string_view why) {
  std::string line = std::string(what) + ": " + std::string(why) + "\n";
  write_all(STDERR_FILENO, line);
  std::exit(kStopStatus);
}

std::vector<glob::GlobEntry> expect_glob_paths(glob::GlobResult result) {
  if (result.pattern_error) stop("Failed to glob files", glob::describe_pattern_error(*result.pattern_error));
  return std::move(result.entries);
}

// Every match, with the folder the walk starts from; the whole walk is done before any file is
// touched, so files that the run writes are never seen by it.
struct Walk {
  std::vector<glob::GlobEntry> items;
  std::filesystem::path start;
};

Walk matched_items(const std::optional<std::string>& pattern) {
  if (pattern) return {expect_glob_paths(glob::glob(*pattern)), glob::walk_start(*pattern)};
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::current_path(error);
  if (error) stop("Failed to get current directory", os_error_debug(error.value()));
  // The folder is joined literally: wildcard characters in its own name must not make the
  // run walk, and rewrite, the files of some other folder.
  std::vector<glob::GlobEntry> items = expect_glob_paths(glob::glob_in(folder, "**/*.orm"));
  std::vector<glob::GlobEntry> bri = expect_glob_paths(glob::glob_in(folder, "**/*.bri"));
  items.insert(items.end(), std::make_move_iterator(bri.begin()), std::make_move_iterator(bri.end()));
  return {std::move(items), folder};
}

// The folder with every symbolic link in it resolved. One that cannot be resolved yields no
// matches either; its plain absolute form serves.
std::filesystem::path resolved_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(folder, error);
  return error ? std::filesystem::absolute(folder, error).lexically_normal() : resolved;
}

// Whether `file` lies inside `folder`, both with every symbolic link resolved.
bool lies_inside(const std::filesystem::path& file, const std::filesystem::path& folder) {
  const std::filesystem::path relative = file.lexically_relative(folder);
  return !relative.empty() && fs::stays_inside(relative.native());
}

// The text after the file name's last dot; empty when there is no dot but a leading one, or
// when the extension is not UTF-8.
std::string extension_of(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string extension = name.substr(dot + 1);
  return valid_utf8(extension) ? extension : std::string();
}

// The file's mode bits can forbid a write that replacing the file would otherwise allow:
// honour them as a write in place would.
std::error_code check_writable(const std::filesystem::path& path) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace

void format_file(const std::filesystem::path& path, const std::filesystem::path& walk_root,
                 const std::function<void()>& before_replace) {
  const std::string extension = extension_of(path);
  const format::SourceKind kind = format::source_kind_from_extension(extension);
  if (kind == format::SourceKind::Other) {
    log::warn("tarn", "Unsupported language: {}", quote_text(extension));
    return;
  }
  // The file that is read and then replaced, with every symbolic link on the way resolved: a
  // link to a file inside the walk's folder has that file formatted and stays a link. A path
  // that does not resolve (missing, a dangling link) cannot be read either.
  std::error_code resolve_error;
  const std::filesystem::path file = std::filesystem::canonical(path, resolve_error);
  if (!resolve_error && !lies_inside(file, walk_root)) {
    log::warn("tarn", "Left file unformatted: {}: it leads outside {}", quote_path(path), quote_path(walk_root));
    return;
  }
  struct stat as_read {};
  std::optional<std::string> source;
  if (!resolve_error) source = syntax::read_source_file(file, &as_read);
  if (!source) {
    log::warn("tarn", "Failed to read file: {}", quote_path(path));
    return;
  }

  std::string formatted;
  {
    const syntax::ParsedFile parsed = syntax::parse_file(
        kind == format::SourceKind::Brisel ? syntax::Syntax::Brisel : syntax::Syntax::Ormel, std::move(*source));
    std::optional<format::DroppedComment> dropped;
    format::FormatResult result =
        format::format_parsed(parsed, utf8_lossy(path.native()), true, &dropped);
    if (auto* error = std::get_if<format::FormatError>(&result)) {
      stop("Failed to format file", format::format_error_debug(*error));
    }
    formatted = std::move(std::get<std::string>(result));
    // The layout has no place for a comment inside an expression; rather than lose one, the
    // file stays as it is.
    if (dropped) {
      log::warn("tarn", "Left file unformatted: {}: formatting would drop the comment on line {}",
                quote_path(path), dropped->line);
      return;
    }
  }

  std::error_code error = check_writable(file);
  // A file saved by someone else meanwhile, or swapped for a link, keeps what it now holds.
  bool changed = false;
  if (!error) {
    if (before_replace) before_replace();
    error = fs::replace_read_file(file, formatted, as_read, changed);
  }
  if (error) {
    log::warn("tarn", "Failed to write formatted file: {}", os_error_debug(error.value()));
    return;
  }
  if (changed) {
    log::warn("tarn", "Left file unformatted: {}: it changed while formatting", quote_path(path));
    return;
  }
  log::info("tarn", "Formatted file: {}", quote_path(path));
}

void format_files(const std::optional<std::string>& glob) {
  const Walk walk = matched_items(glob);
  const std::filesystem::path root = resolved_folder(walk.start);
  for (const glob::GlobEntry& item : walk.items) {
    if (item.error != 0) {
      log::warn("tarn", "Failed to glob file: GlobError {{ path: {}, error: {} }}", quote_path(item.path),
                os_error_debug(item.error));
      continue;
    }
    format_file(item.path, root);
  }
}

}  // namespace tarn::cli
