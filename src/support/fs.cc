#include "support/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

#include "support/file_descriptor.h"
#include "support/temp_files.h"
#include "support/xattr.h"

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

int read_pieces(int fd, const std::function<bool(std::string_view)>& take) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0 || !take(std::string_view(buffer, static_cast<size_t>(n)))) return 0;
  }
}

std::error_code read_file(const std::filesystem::path& path, std::string& out) {
  const FileDescriptor file(open_retry(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (!file.valid()) return last_error();
  std::string data;
  const int error = read_pieces(file.get(), [&data](std::string_view piece) {
    data.append(piece);
    return true;
  });
  if (error != 0) return {error, std::generic_category()};
  out = std::move(data);
  return {};
}

std::error_code write_file(const std::filesystem::path& path, std::string_view bytes) {
  FileDescriptor file(open_retry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) return last_error();
  int error = write_all(file.get(), bytes);
  if (error == 0) error = file.close();
  // An interrupted close has released the descriptor all the same, and on a local file
  // system the bytes are in place.
  if (error == 0 || error == EINTR) return {};
  return {error, std::generic_category()};
}

namespace {

// How a file is put in place: the temporary file gets `bits`, and the owner and group of
// `owner` when it is given and they differ from the process's own. With `read`, the temporary file must
// become that file in all but its contents (owner, group, mode bits, extended attributes), and
// the rename happens only while `target` is still that file as it was read.
struct Replacement {
  std::filesystem::path target;
  mode_t bits = 0;
  const struct stat* owner = nullptr;
  const struct stat* read = nullptr;
};

// What became of a replacement that returned no error.
enum class Outcome {
  Replaced,
  Changed,  // the file is no longer as it was read, and is left as it now is
  NotKept,  // the replacement could not have all that the file has; nothing was renamed
};

// Any change to a file's contents, metadata or attributes moves its change time, which no one
// but the kernel sets; the other fields catch a file swapped for another one.
bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
         a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether `path` itself (not the target of a link there) still names the file as it was read.
bool still_as_read(const std::filesystem::path& path, const struct stat& read) {
  struct stat now {};
  return ::lstat(path.c_str(), &now) == 0 && same_file_state(now, read);
}

// The set-user-ID, set-group-ID and sticky bits are kept where the process may set them; where
// it may not, the file still gets its permission bits.
int set_mode(int fd, mode_t bits) {
  if (::fchmod(fd, bits) == 0) return 0;
  if (errno != EPERM || (bits & 07000) == 0) return errno;
  return ::fchmod(fd, bits & 0777) == 0 ? 0 : errno;
}

// Gives the new file open as `fd` the owner, group, mode bits and extended attributes of the
// file `read` describes; false where the process may not. The owner comes first, as a change
// of owner strips set-ID bits; the attributes last, as a chown drops file capabilities and a
// chmod rewrites an ACL's mask.
bool take_identity(int fd, const struct stat& read, const std::vector<ExtendedAttribute>& attributes) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return false;
  if ((now.st_uid != read.st_uid || now.st_gid != read.st_gid) && ::fchown(fd, read.st_uid, read.st_gid) != 0) {
    return false;
  }
  if (::fchmod(fd, read.st_mode & 07777) != 0 || set_extended_attributes(fd, attributes)) return false;
  // A set-group-ID bit the process may not set is dropped without an error.
  return ::fstat(fd, &now) == 0 && now.st_uid == read.st_uid && now.st_gid == read.st_gid &&
         (now.st_mode & 07777) == (read.st_mode & 07777);
}

std::error_code replace_file(const Replacement& how, std::string_view bytes, Outcome& outcome) {
  outcome = Outcome::Replaced;
  const std::filesystem::path& target = how.target;
  std::vector<ExtendedAttribute> attributes;
  if (how.read != nullptr) {
    if (std::error_code error = read_extended_attributes(target, attributes)) {
      if (still_as_read(target, *how.read)) return error;
      outcome = Outcome::Changed;
      return {};
    }
  }
  std::filesystem::path folder = target.parent_path();
  std::string base = target.filename().string();
  std::random_device seed;
  std::mt19937_64 random(seed());
  std::filesystem::path temp;
  FileDescriptor file;
  for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(random()));
    temp = folder / ("." + base + suffix);
    // Created with no access for others; the final bits are set before the rename.
    file.reset(temp_files::create(temp, 0600));
    if (file.valid() || errno == EEXIST) continue;
    // A folder closed to new files may still hold a file that can be written.
    if (how.read != nullptr && (errno == EACCES || errno == EPERM)) {
      outcome = Outcome::NotKept;
      return {};
    }
    return last_error();
  }
  if (!file.valid()) return std::make_error_code(std::errc::file_exists);

  const int fd = file.get();
  auto fail = [&](std::error_code error) {
    file.reset();
    temp_files::remove(temp);
    return error;
  };
  if (int error = write_all(fd, bytes)) return fail(std::error_code(error, std::generic_category()));
  if (how.read != nullptr) {
    if (!take_identity(fd, *how.read, attributes)) {
      outcome = Outcome::NotKept;
      return fail({});
    }
  } else {
    // The new file would belong to whoever runs this: give it the old file's owner and group
    // where the process may (root rewriting a user's file must not take it over). Before the
    // chmod, which a change of owner would otherwise strip of set-id bits.
    if (how.owner != nullptr && (how.owner->st_uid != ::geteuid() || how.owner->st_gid != ::getegid())) {
      (void)::fchown(fd, how.owner->st_uid, how.owner->st_gid);
    }
    if (int error = set_mode(fd, how.bits)) return fail(std::error_code(error, std::generic_category()));
  }
  if (::fsync(fd) != 0) return fail(last_error());
  if (const int error = file.close()) return fail(std::error_code(error, std::generic_category()));
  // The temporary file already stands in the target's folder, so a folder swapped for a link
  // after this look makes the rename fail rather than land elsewhere; and a rename replaces a
  // link in the last component instead of following it.
  if (how.read != nullptr && !still_as_read(target, *how.read)) {
    temp_files::remove(temp);
    outcome = Outcome::Changed;
    return {};
  }
  if (int error = temp_files::rename_over(temp, target)) {
    temp_files::remove(temp);
    return std::error_code(error, std::generic_category());
  }
  // Make the rename itself durable.
  const FileDescriptor dir(open_retry(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (dir.valid()) ::fsync(dir.get());
  return {};
}

// Writes `bytes` over the file itself, which so keeps its inode and with it its owner, group,
// mode, attributes and hard links. Space for a longer text is taken before the first byte is
// written, so that a full disk or a file size limit leaves the old text whole.
std::error_code write_in_place(const std::filesystem::path& path, std::string_view bytes, const struct stat& read,
                               Outcome& outcome) {
  outcome = Outcome::Changed;
  // Not truncated: the file is checked before anything in it changes. O_NONBLOCK keeps a pipe
  // swapped in meanwhile from holding up the open; a regular file ignores it.
  FileDescriptor file(open_retry(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
  if (!file.valid()) {
    std::error_code error = last_error();
    return still_as_read(path, read) ? error : std::error_code();
  }
  const int fd = file.get();
  auto fail = [](int error) { return std::error_code(error, std::generic_category()); };
  // A signal meanwhile ends the process only once the file holds its whole new text.
  const auto termination_held = temp_files::hold_off_termination();
  struct stat now {};
  if (::fstat(fd, &now) != 0) return fail(errno);
  if (!same_file_state(now, read)) return {};  // the file changed
  if (bytes.size() > static_cast<size_t>(read.st_size) &&
      ::fallocate(fd, 0, 0, static_cast<off_t>(bytes.size())) != 0 && errno != EOPNOTSUPP) {
    const int error = errno;
    // A failed allocation may have grown the file part of the way.
    (void)::ftruncate(fd, read.st_size);
    return fail(error);
  }
  if (int error = write_all(fd, bytes)) return fail(error);
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return fail(errno);
  // A write by a process without the privilege to keep them clears set-ID bits; the owner
  // may put them back.
  if (::fstat(fd, &now) == 0 && (now.st_mode & 07777) != (read.st_mode & 07777)) {
    (void)::fchmod(fd, read.st_mode & 07777);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (const int error = file.close()) return fail(error);
  outcome = Outcome::Replaced;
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
  Outcome ignored;
  return replace_file(how, bytes, ignored);
}

std::error_code replace_read_file(const std::filesystem::path& path, std::string_view bytes, const struct stat& read,
                                  bool& changed) {
  // Where the replacement cannot have all that the file has (its owner, when someone else
  // formats a group-writable file; a folder closed to new files; an attribute this process may
  // not set), the file is written in place instead.
  Outcome outcome;
  std::error_code error = replace_file(Replacement{.target = path, .read = &read}, bytes, outcome);
  if (!error && outcome == Outcome::NotKept) error = write_in_place(path, bytes, read, outcome);
  changed = !error && outcome == Outcome::Changed;
  return error;
}

std::error_code create_directories(const std::filesystem::path& path, mode_t mode, bool tighten) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777 & mode) == 0) return {};
  int error = errno;
  if (error == ENOENT && path.has_relative_path() && path.parent_path() != path) {
    if (std::error_code parent = create_directories(path.parent_path(), 0777, false)) return parent;
    if (::mkdir(path.c_str(), 0777 & mode) == 0) return {};
    error = errno;
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {error, std::generic_category()};
  if (tighten && (info.st_mode & 07777 & ~mode) != 0) {
    if (::chmod(path.c_str(), info.st_mode & 07777 & mode) != 0) return last_error();
  }
  return {};
}

}  // namespace tarn::fs
