/*
 * Packs the package in the current folder into a gzip-compressed tar named "<name>-<version>.tgz"
 * inside that same folder. The paths come from fixed glob patterns plus those read from
 * .tarninclude. They are gathered into a sorted set, so each path is packed once and entries are
 * written in path order. Each path is stat'ed, checked to resolve inside the package folder, and
 * streamed into the archive through libarchive. Once the archive is closed, its gzip header is
 * rewritten in place so the bytes depend only on the contents. run_pack reads the manifest and
 * passes its name and version to pack_package.
 */
#include "pkg/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>

#include <fmt/core.h>

#include "pkg/home.h"
#include "pkg/manifest.h"
#include "pkg/package_ref.h"
#include "support/file_descriptor.h"
#include "support/fs.h"
#include "support/glob.h"
#include "support/log.h"
#include "support/quote.h"
#include "support/text.h"

namespace tarn::pkg {
namespace {

constexpr std::string_view kTarget = "tarn_pkg::registry";
constexpr std::string_view kIncludeFile = ".tarninclude";

struct ArchiveCloser {
  void operator()(struct archive* handle) const { archive_write_free(handle); }
};
struct EntryFreer {
  void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

// A pattern from .tarninclude must stay inside the package folder.
bool escapes_package(std::string_view pattern) {
  // Rejects absolute patterns and any component that is exactly "..": "src/../x" is refused, while
  // "src/..x" and "a..b" pass.
  if (pattern.starts_with('/')) return true;
  std::size_t start = 0;
  // The `<=` also tests the empty component after a trailing "/". The loop ends when start reaches
  // size + 1.
  while (start <= pattern.size()) {
    std::size_t slash = pattern.find('/', start);
    if (slash == std::string_view::npos) slash = pattern.size();
    if (pattern.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

// The default patterns are always kept. A missing or unreadable .tarninclude adds nothing, blank
// lines are skipped, and a pattern listed twice is stored once.
std::set<std::string> pattern_set() {
  std::set<std::string> patterns{"src/*", "cfg/*", "tarn.json", "tarn_index.json", "README.md"};
  if (!fs::path_exists(kIncludeFile)) return patterns;
  auto text = read_text_file(kIncludeFile);
  if (!text) return patterns;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t feed = rest.find('\n');
    std::string line(trim_ascii_whitespace(rest.substr(0, feed)));
    // The last line may have no line feed; it is still taken, and then the loop stops.
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    if (line.empty()) continue;
    if (escapes_package(line)) {
      log::warn(kTarget, "ignoring {} pattern {}: it reaches outside the package folder", kIncludeFile,
                quote_text(line));
      continue;
    }
    patterns.insert(std::move(line));
  }
  return patterns;
}

// Whether the path, with every symbolic link on the way resolved, lies inside `root`.
bool resolves_inside(const std::string& path, const std::filesystem::path& root) {
  std::error_code error;
  // canonical fails for a path that no longer exists, so such a path counts as outside.
  const std::filesystem::path real = std::filesystem::canonical(path, error);
  if (error) return false;
  // Compares path components, not characters: a root of /a/b and a path of /a/bc/x differ at "b"
  // and "bc", so the path is outside.
  auto [root_end, real_it] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  return root_end == root.end();
}

// Appends one entry, with the contents of a regular file streamed from disk.
Status append_entry(struct archive* out, const std::string& path, const struct stat& info) {
  // A socket or an unknown type returns an error, and pack_package then gives up the whole
  // archive.
  if (S_ISSOCK(info.st_mode)) return wrap_io_error_text(fmt::format("{}: socket can not be archived", path));
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode) && !S_ISFIFO(info.st_mode) && !S_ISCHR(info.st_mode) &&
      !S_ISBLK(info.st_mode)) {
    return wrap_io_error_text(fmt::format("{} has unknown file type", path));
  }
  FileDescriptor file;
  if (S_ISREG(info.st_mode)) {
    // The file is opened before the header is written, so a failed open leaves no half-written
    // entry behind.
    file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return wrap_io_error(errno);
  }
  std::unique_ptr<archive_entry, EntryFreer> entry(archive_entry_new());
  archive_entry_copy_stat(entry.get(), &info);
  archive_entry_set_pathname(entry.get(), path.c_str());
  // Directories, FIFOs and devices carry no data, so their size is set to 0 and nothing follows
  // their header.
  if (!S_ISREG(info.st_mode)) archive_entry_set_size(entry.get(), 0);
  Status status = Ok{};
  if (archive_write_header(out, entry.get()) != ARCHIVE_OK) {
    status = archive_error(out);
  } else if (file.valid()) {
    // Each piece is written as it is read. Returning false stops the read on a write error, and a
    // read error replaces the status.
    const int error = fs::read_pieces(file.get(), [&](std::string_view piece) {
      if (archive_write_data(out, piece.data(), piece.size()) >= 0) return true;
      status = archive_error(out);
      return false;
    });
    if (error != 0) status = wrap_io_error(error);
  }
  file.reset();
  // The entry is finished only when nothing before it failed.
  if (status && archive_write_finish_entry(out) != ARCHIVE_OK) status = archive_error(out);
  return status;
}

// libarchive stamps the gzip header with its own operating-system byte; the archive
// carries no time and the "unknown" system byte so that it depends only on its contents.
Status settle_gzip_header(const std::string& file_name) {
  FileDescriptor file(::open(file_name.c_str(), O_RDWR | O_CLOEXEC));
  if (!file.valid()) return wrap_io_error(errno);
  unsigned char header[10];
  Status status = Ok{};
  // The header is touched only when all 10 bytes were read and begin with the gzip magic. A short
  // read changes nothing and is no error.
  if (::pread(file.get(), header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) && header[0] == 0x1f &&
      header[1] == 0x8b) {
    // Bytes 4 to 7 are gzip's modification time; byte 9 is its system byte, and 0xff means
    // unknown.
    header[4] = header[5] = header[6] = header[7] = 0;
    header[9] = 0xff;
    if (::pwrite(file.get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
      status = wrap_io_error(errno);
    }
  }
  // A close error is reported only when nothing failed before it.
  if (const int error = file.close(); error != 0 && status) status = wrap_io_error(error);
  return status;
}

}  // namespace

Error archive_error(struct archive* handle) {
  int code = archive_errno(handle);
  const char* text = archive_error_string(handle);
  // A positive errno with no text becomes that errno's error; otherwise the text is used, or a
  // fixed message when there is none.
  if (code > 0 && text == nullptr) return wrap_io_error(code);
  return wrap_io_error_text(text != nullptr ? text : "archive failure");
}

Expected<PackResult> pack_package(std::string_view name, std::string_view version) {
  log::info(kTarget, "\xF0\x9F\x93\xA6  {}@{}", name, version);
  // The archive is written into the package folder and nowhere else.
  if (name.find('/') != std::string_view::npos || version.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || version.find('\0') != std::string_view::npos) {
    return error_from_message(fmt::format("invalid archive name {}-{}.tgz", name, version));
  }
  std::set<std::string> patterns = pattern_set();
  std::string file_name = fmt::format("{}-{}.tgz", name, version);

  std::set<std::string> paths;
  // Names the archive cannot carry as text: each is told once, though several patterns may meet it.
  std::set<std::filesystem::path> not_utf8;
  for (const std::string& pattern : patterns) {
    glob::GlobResult result = glob::glob(pattern);
    // A pattern that fails to parse adds nothing. Entries that report an error are left out
    // without a warning.
    if (result.pattern_error) continue;
    for (const glob::GlobEntry& entry : result.entries) {
      if (entry.error == 0) paths.insert(entry.path.string());
    }
    not_utf8.insert(result.passed_over.begin(), result.passed_over.end());
  }
  for (const std::filesystem::path& path : not_utf8) {
    log::warn(kTarget, "not packing {}: its name is not valid UTF-8", quote_path(path));
  }
  // An archive left by an earlier run is never packed into the new one, which replaces it.
  paths.erase(file_name);
  log::info(kTarget, "=== Tarball Contents === ");

  std::unique_ptr<struct archive, ArchiveCloser> out(archive_write_new());
  if (!out) return wrap_io_error(ENOMEM);
  // Sets gzip at level 6 and the restricted pax tar format.
  if (archive_write_add_filter_gzip(out.get()) != ARCHIVE_OK ||
      archive_write_set_filter_option(out.get(), "gzip", "compression-level", "6") != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(out.get()) != ARCHIVE_OK) {
    return archive_error(out.get());
  }
  if (archive_write_open_filename(out.get(), file_name.c_str()) != ARCHIVE_OK) return archive_error(out.get());

  std::error_code no_root;
  // The canonical root that resolves_inside compares every path against; if it cannot be found,
  // packing stops.
  const std::filesystem::path root = std::filesystem::canonical(".", no_root);
  if (no_root) return wrap_io_error(no_root);

  std::uint64_t unpacked = 0;
  for (const std::string& path : paths) {
    struct stat info {};
    // stat follows links. A path that vanished, or a link that points nowhere, is skipped; any
    // other failure stops packing.
    if (::stat(path.c_str(), &info) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return wrap_io_error(errno);
    }
    // Links are packed as what they point to, and so only when that lies in the package:
    // a link must not carry a file from elsewhere (a token, a key) into a published archive.
    if (!resolves_inside(path, root)) {
      log::warn(kTarget, "not packing {}: it is a link to a place outside the package folder", quote_path(path));
      continue;
    }
    log::info(kTarget, "{:10} | {:30}", static_cast<std::uint64_t>(info.st_size), path);
    // Sums the st_size of every packed entry, as stat reports it, directories included.
    unpacked += static_cast<std::uint64_t>(info.st_size);
    if (auto status = append_entry(out.get(), path, info); !status) return std::move(status).error();
  }
  // Closing writes the gzip trailer. Resetting frees the handle, so the file is complete before
  // its header is rewritten.
  if (archive_write_close(out.get()) != ARCHIVE_OK) return archive_error(out.get());
  out.reset();
  if (auto status = settle_gzip_header(file_name); !status) return std::move(status).error();

  struct stat archive_info {};
  if (::stat(file_name.c_str(), &archive_info) != 0) return wrap_io_error(errno);
  auto package_size = static_cast<std::uint64_t>(archive_info.st_size);

  log::info(kTarget, "=== Tarball Details === ");
  log::info(kTarget, "filename:      {}", file_name);
  log::info(kTarget, "package size:  {}", package_size);
  log::info(kTarget, "unpacked size: {}", unpacked);
  log::info(kTarget, "total files:   {}", paths.size());
  return PackResult{file_name, package_size};
}

Status run_pack(const Pack&) {
  if (!fs::path_exists(manifest_file_name())) return report_failure("tarn_pkg", "tarn.json not found");
  auto package = load_manifest();
  if (!package) return std::move(package).error();
  // The manifest's name is parsed as a package spec, and only the parsed spec's name part names
  // the archive.
  auto pkg_ref = parse_package_spec(package->name);
  if (!pkg_ref) return std::move(pkg_ref).error();
  auto result = pack_package(pkg_ref->name, package->version);
  if (!result) return std::move(result).error();
  return Ok{};
}

}  // namespace tarn::pkg
