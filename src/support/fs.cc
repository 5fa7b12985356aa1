#include "support/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "support/temp_files.h"

namespace tarn::fs {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

mode_t current_umask() {
  // umask can only be read by setting it; put it back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

int open_retry(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

bool path_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

bool stays_inside(std::string_view relative) {
  if (relative.starts_with('/') || relative.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    if (relative.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // No progress on a non-empty write would loop for ever.
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::error_code read_file(const std::filesystem::path& path, std::string& out) {
  int fd = open_retry(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return last_error();
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::error_code error = last_error();
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  out = std::move(data);
  return {};
}

namespace {

// How a file is put in place: the temporary file gets `bits`, and the owner and group of
// `owner` when it is given and they differ from the process's own; with `unchanged`, the rename
// happens only while `target` is still the file it describes, at the same size and
// modification time.
struct Replacement {
  std::filesystem::path target;
  mode_t bits = 0;
  const struct stat* owner = nullptr;
  const struct stat* unchanged = nullptr;
};

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The set-user-ID, set-group-ID and sticky bits are kept where the process may set them; where
// it may not, the file still gets its permission bits.
int set_mode(int fd, mode_t bits) {
  if (::fchmod(fd, bits) == 0) return 0;
  if (errno != EPERM || (bits & 07000) == 0) return errno;
  return ::fchmod(fd, bits & 0777) == 0 ? 0 : errno;
}

std::error_code replace_file(const Replacement& how, std::string_view bytes, bool* changed) {
  const std::filesystem::path& target = how.target;
  std::filesystem::path folder = target.parent_path();
  std::string base = target.filename().string();
  std::random_device seed;
  std::mt19937_64 random(seed());
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(random()));
    temp = folder / ("." + base + suffix);
    // Created with no access for others; the final bits are set before the rename.
    fd = temp_files::create(temp, 0600);
    if (fd < 0 && errno != EEXIST) return last_error();
  }
  if (fd < 0) return std::make_error_code(std::errc::file_exists);

  auto fail = [&](std::error_code error) {
    ::close(fd);
    temp_files::remove(temp);
    return error;
  };
  if (int error = write_all(fd, bytes)) return fail(std::error_code(error, std::generic_category()));
  // The new file would belong to whoever runs this: give it the old file's owner and group
  // where the process may (root rewriting a user's file must not take it over). Before the
  // chmod, which a change of owner would otherwise strip of set-id bits.
  if (how.owner != nullptr && (how.owner->st_uid != ::geteuid() || how.owner->st_gid != ::getegid())) {
    (void)::fchown(fd, how.owner->st_uid, how.owner->st_gid);
  }
  if (int error = set_mode(fd, how.bits)) return fail(std::error_code(error, std::generic_category()));
  if (::fsync(fd) != 0) return fail(last_error());
  if (::close(fd) != 0) {
    std::error_code error = last_error();
    temp_files::remove(temp);
    return error;
  }
  // The temporary file already stands in the target's folder, so a folder swapped for a link
  // after this look makes the rename fail rather than land elsewhere; and a rename replaces a
  // link in the last component instead of following it.
  if (how.unchanged != nullptr) {
    struct stat now {};
    if (::lstat(target.c_str(), &now) != 0 || !same_file_state(now, *how.unchanged)) {
      temp_files::remove(temp);
      *changed = true;
      return {};
    }
  }
  if (int error = temp_files::rename_over(temp, target)) {
    temp_files::remove(temp);
    return std::error_code(error, std::generic_category());
  }
  // Make the rename itself durable.
  int dir = open_retry(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

std::error_code write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  Replacement how{path};
  struct stat link_info {};
  if (::lstat(path.c_str(), &link_info) == 0 && S_ISLNK(link_info.st_mode)) {
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::canonical(path, ec);
    if (!ec) how.target = resolved;
  }

  struct stat info {};
  if (::stat(how.target.c_str(), &info) == 0) {
    how.bits = info.st_mode & 07777 & mode;
    how.owner = &info;
  } else if (errno == ENOENT) {
    how.bits = 0666 & ~current_umask() & mode;
  } else {
    return last_error();
  }
  return replace_file(how, bytes, nullptr);
}

std::error_code replace_read_file(const std::filesystem::path& path, std::string_view bytes, const struct stat& read,
                                  bool& changed) {
  changed = false;
  return replace_file(Replacement{path, static_cast<mode_t>(read.st_mode & 07777), &read, &read}, bytes, &changed);
}

std::error_code create_directories(const std::filesystem::path& path, mode_t mode, bool tighten) {
  if (path.empty()) return {};
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    if (tighten && (info.st_mode & 07777 & ~mode) != 0) {
      if (::chmod(path.c_str(), info.st_mode & 07777 & mode) != 0) return last_error();
    }
    return {};
  }
  if (errno != ENOENT) return last_error();
  std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto error = create_directories(parent, 0777, false)) return error;
  }
  if (::mkdir(path.c_str(), 0777 & mode) != 0) {
    if (errno == EEXIST) return create_directories(path, mode, tighten);
    return last_error();
  }
  return {};
}

}  // namespace tarn::fs
