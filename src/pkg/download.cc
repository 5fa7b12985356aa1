/*
 * Fetches package archives into the cache and unpacks them without letting entries escape the
 * target folder. download_tarball picks the registry for the version document's scope and reuses a
 * cached file whose SHA-1 matches dist.shasum. Otherwise it fetches into the cache folder, checks
 * size and checksum, and renames the result into place. unpack_archive walks tar entries with
 * libarchive, checks each path with safe_components, and descends folder by folder through
 * descriptors opened with O_NOFOLLOW. File data goes through write_entry_data, which counts bytes
 * against one running total for the whole archive. download copies the cached archive into the
 * current directory.
 */
#include "pkg/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include <fmt/core.h>

#include "pkg/archive.h"
#include "pkg/config.h"
#include "pkg/home.h"
#include "pkg/http.h"
#include "pkg/json.h"
#include "pkg/registry.h"
#include "support/file_descriptor.h"
#include "support/fs.h"
#include "support/log.h"
#include "support/quote.h"
#include "support/sha1.h"
#include "support/text.h"

namespace tarn::pkg {
namespace {

constexpr std::string_view kTarget = "tarn_pkg::registry";

// Lets unique_ptr free the libarchive reader on every return path of unpack_archive.
struct ArchiveDeleter {
  void operator()(struct archive* handle) const { archive_read_free(handle); }
};

Expected<std::string> sha1_of_file(const std::filesystem::path& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return wrap_io_error(errno);
  Sha1 digest;
  // Hashes the file piece by piece instead of reading it whole; the callback returning true keeps
  // the reading going.
  if (const int error = fs::read_pieces(file.get(), [&digest](std::string_view piece) {
        digest.update(piece);
        return true;
      })) {
    return wrap_io_error(error);
  }
  return digest.hex_digest();
}

bool is_sha1_hex(const std::string& text) {
  // Only exactly 40 lower-case hex digits pass; download_tarball lowers the shasum first, so
  // upper-case digits in a document are still accepted.
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The components of an archive path, or nothing when it could leave the target folder.
// "." and "./" name the target folder itself and have no components; "./x" is "x".
std::optional<std::vector<std::string>> safe_components(std::string_view path) {
  // An absolute path is refused outright, as is an empty one.
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    // Empty parts from doubled or trailing slashes and "." parts are dropped, e.g. "a//./b/" gives
    // {"a", "b"}.
    if (part.empty() || part == ".") continue;
    // A ".." anywhere refuses the whole path, as does an embedded NUL byte, which would cut the
    // name short at the system call.
    if (part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
    parts.emplace_back(part);
  }
  return parts;
}

// Opens (creating when missing) the folder `name` inside `parent`, refusing a symbolic link.
Expected<FileDescriptor> open_child_folder(int parent, const std::string& name, const std::string& entry) {
  // EEXIST is accepted so existing folders are reused; whether the existing name really is a
  // folder is decided by the openat below.
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) return wrap_io_error(errno);
  // O_NOFOLLOW makes a symbolic link in place of the folder fail with ELOOP, and O_DIRECTORY makes
  // a plain file fail with ENOTDIR; both become the refusal below.
  FileDescriptor child(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!child.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return error_from_message(
          fmt::format("refusing to unpack '{}': '{}' is not a folder", escape_controls(entry), escape_controls(name)));
    }
    return wrap_io_error(errno);
  }
  return child;
}

Status write_entry_data(struct archive* reader, int fd, std::uint64_t& unpacked, std::uint64_t limit,
                        const std::string& entry) {
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  // written_to is the highest end offset seen for this entry, so overlapping or repeated ranges
  // count only once toward the total.
  std::uint64_t written_to = 0;
  while (true) {
    int result = archive_read_data_block(reader, &block, &size, &offset);
    if (result == ARCHIVE_EOF) break;
    if (result < ARCHIVE_WARN) return archive_error(reader);
    auto end = static_cast<std::uint64_t>(offset) + size;
    if (end > written_to) {
      // Example: blocks ending at 100 and then 250 add 100 and then 150 to unpacked; a block
      // ending below written_to adds nothing.
      unpacked += end - written_to;
      written_to = end;
    }
    // The limit is checked before the block is written, and unpacked is shared by every entry of
    // the archive, so one limit covers the whole unpack.
    if (unpacked > limit) {
      return error_from_message(fmt::format("refusing to unpack '{}': the archive unpacks to more than {} bytes",
                                            escape_controls(entry), limit));
    }
    auto* bytes = static_cast<const char*>(block);
    std::size_t done = 0;
    while (done < size) {
      // pwrite at the block's own offset places data correctly even when blocks skip holes; short
      // writes loop until the block is done, and EINTR retries.
      ssize_t n = ::pwrite(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return wrap_io_error(errno);
      done += static_cast<std::size_t>(n);
    }
  }
  // Setting the length to written_to gives the file its full logical size, including a trailing
  // hole that no block wrote.
  if (::ftruncate(fd, static_cast<off_t>(written_to)) != 0) return wrap_io_error(errno);
  return Ok{};
}

}  // namespace

Status unpack_archive(const std::filesystem::path& archive_path, const std::filesystem::path& folder,
                      std::uint64_t max_unpacked_size) {
  // The root descriptor anchors every later openat, so entry paths are never resolved as whole
  // path strings.
  if (auto made = fs::create_directories(folder)) return wrap_io_error(made);
  FileDescriptor root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return wrap_io_error(errno);

  std::unique_ptr<struct archive, ArchiveDeleter> reader(archive_read_new());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // 1 << 16 is the read block size, 65536 bytes.
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return archive_error(reader.get());
  }

  std::uint64_t unpacked = 0;
  while (true) {
    struct archive_entry* entry = nullptr;
    int result = archive_read_next_header(reader.get(), &entry);
    if (result == ARCHIVE_EOF) break;
    // ARCHIVE_WARN is tolerated; only worse results end the unpack.
    if (result < ARCHIVE_WARN) return archive_error(reader.get());

    const char* raw_path = archive_entry_pathname(entry);
    std::string path = raw_path ? raw_path : "";
    auto type = archive_entry_filetype(entry);
    bool hard_link = archive_entry_hardlink(entry) != nullptr;
    // Hard links, symbolic links and special files are skipped rather than refused, so the rest of
    // the archive still unpacks.
    if (hard_link || (type != AE_IFREG && type != AE_IFDIR)) {
      log::warn(kTarget, "skipping '{}' in the archive: only files and folders are unpacked", escape_controls(path));
      continue;
    }
    auto parts = safe_components(path);
    if (!parts) {
      return error_from_message(
          fmt::format("refusing to unpack '{}': the path leaves the package folder", escape_controls(path)));
    }
    if (parts->empty()) {
      // The package folder itself, as archives made with `tar -C dir .` begin.
      if (type == AE_IFDIR) continue;
      return error_from_message(
          fmt::format("refusing to unpack '{}': a file cannot take the place of the package folder",
                      escape_controls(path)));
    }

    // Descending starts from a duplicate of root, so replacing parent while descending never
    // closes root itself.
    FileDescriptor parent(::dup(root.get()));
    if (!parent.valid()) return wrap_io_error(errno);
    // A folder entry creates all of its components; a file entry creates only its parents, the
    // last component being the file name.
    std::size_t folders = type == AE_IFDIR ? parts->size() : parts->size() - 1;
    for (std::size_t i = 0; i < folders; ++i) {
      auto child = open_child_folder(parent.get(), (*parts)[i], path);
      if (!child) return std::move(child).error();
      parent = std::move(child).value();
    }
    if (type == AE_IFDIR) continue;

    const std::string& leaf = parts->back();
    struct stat existing;
    // An existing symbolic link at the leaf is removed first, since O_NOFOLLOW below would
    // otherwise make the open fail instead of replacing it.
    if (::fstatat(parent.get(), leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(existing.st_mode)) {
      if (::unlinkat(parent.get(), leaf.c_str(), 0) != 0) return wrap_io_error(errno);
    }
    // Any execute bit in the archive gives 0755, otherwise 0644; the archive's other permission
    // bits are dropped.
    mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
    FileDescriptor file(
        ::openat(parent.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file.valid()) return wrap_io_error(errno);
    if (auto written = write_entry_data(reader.get(), file.get(), unpacked, max_unpacked_size, path); !written) {
      return written;
    }
    // fchmod sets the mode exactly, since the mode given to openat is reduced by the umask and is
    // not applied to a file that already existed.
    if (::fchmod(file.get(), mode) != 0) return wrap_io_error(errno);
  }
  return Ok{};
}

Expected<std::filesystem::path> download_tarball(const nlohmann::json& version_document, bool force) {
  auto identity = version_identity(version_document, nullptr);
  if (!identity) return std::move(identity).error();
  // The registry is chosen by the scope taken from the document.
  auto endpoint = registry_for_scope(identity->pkg_ref.scope);
  if (!endpoint) return std::move(endpoint).error();

  const nlohmann::json* dist = json_member(version_document, "dist");
  const std::string tarball = dist != nullptr ? string_or_empty(*dist, "tarball") : std::string();
  // A missing dist or shasum gives an empty string, which is_sha1_hex refuses below.
  const std::string shasum = dist != nullptr ? lower_ascii(string_or_empty(*dist, "shasum")) : std::string();
  std::string full_name = identity->full_name();
  std::string version = identity->pkg_ref.version;
  if (!is_sha1_hex(shasum)) {
    return error_from_message(fmt::format("the document of '{}@{}' has no valid dist.shasum", full_name, version));
  }

  std::string file_name = identity->pkg_ref.name + "-" + version + ".tgz";
  auto home = tarn_home_dir();
  if (!home) return std::move(home).error();
  // The cache folder is named by the full name, while the file inside it uses the unscoped name
  // plus version.
  std::filesystem::path cache_folder = *home / "_cache" / full_name;
  std::filesystem::path cache_path = cache_folder / file_name;
  log::info(kTarget, "download package '{}'", file_name);
  if (auto made = fs::create_directories(cache_folder)) return wrap_io_error(made);

  if (!force) {
    std::error_code error;
    // symlink_status does not follow links, so a cached symbolic link is never reused and the
    // archive is fetched again.
    auto status = std::filesystem::symlink_status(cache_path, error);
    if (!error && std::filesystem::is_regular_file(status) && std::filesystem::file_size(cache_path, error) > 0 &&
        !error) {
      auto cached = sha1_of_file(cache_path);
      if (cached && *cached == shasum) return cache_path;
      log::warn(kTarget, "cached '{}' does not match its checksum; fetching it again", file_name);
    }
  }

  auto fetched =
      http::fetch_to_file(bearer_request(*endpoint, "GET", tarball), cache_folder, http::limits().max_archive_size);
  if (!fetched) return wrap_http_error(std::move(fetched).error().message);
  auto discard = [&] {
    std::error_code ignored;
    std::filesystem::remove(fetched->path, ignored);
  };
  // An empty body and a checksum mismatch both delete the fetched file, so nothing unchecked
  // reaches the cache path.
  if (fetched->size == 0) {
    discard();
    return error_from_message("empty tar file - " + file_name);
  }
  if (fetched->sha1_hex != shasum) {
    discard();
    return error_from_message(fmt::format("checksum mismatch for '{}': expected {}, got {}", file_name, shasum,
                                          fetched->sha1_hex));
  }
  // The temporary file is private; the cached archive (and the copy `download` makes of it)
  // is an ordinary file with 0666 minus the umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // umask can only be read by setting it, hence the set-and-restore pair just above; e.g. a mask
  // of 022 gives mode 0644.
  if (::chmod(fetched->path.c_str(), 0666 & ~mask) != 0) {
    int code = errno;
    discard();
    return wrap_io_error(code);
  }
  std::error_code renamed;
  // rename replaces any existing cache file in one step, so a reader sees either the old or the
  // new archive.
  std::filesystem::rename(fetched->path, cache_path, renamed);
  if (renamed) {
    discard();
    return wrap_io_error(renamed);
  }
  return cache_path;
}

Status download(const Download& args) {
  auto requested = parse_package_spec(args.package);
  if (!requested) return std::move(requested).error();
  auto document = fetch_version_document(args.package);
  if (!document) return std::move(document).error();
  auto identity = version_identity(*document, &*requested);
  if (!identity) return std::move(identity).error();
  auto cached = download_tarball(*document, false);
  if (!cached) return std::move(cached).error();

  std::string file_name = identity->pkg_ref.name + "-" + identity->pkg_ref.version + ".tgz";
  std::error_code error;
  // A cache path that exists but is not a regular file, such as a folder, is reported as EISDIR.
  if (!std::filesystem::is_regular_file(*cached, error)) {
    return error ? wrap_io_error(error) : wrap_io_error(EISDIR);
  }
  // The copy goes to the current directory under the unscoped name, replacing any file already
  // there.
  std::filesystem::copy_file(*cached, file_name, std::filesystem::copy_options::overwrite_existing, error);
  if (error) return wrap_io_error(error);
  log::info(kTarget, "downloaded {}", file_name);
  return Ok{};
}

}  // namespace tarn::pkg
