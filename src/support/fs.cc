#include "support/fs.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <random>
#include <vector>

#include "support/file_descriptor.h"
#include "support/inode_flags.h"
#include "support/internal/file_space.h"
#include "support/temp_files.h"
#include "support/xattr.h"

namespace tarn::fs {

namespace internal {
AllocateCall allocate = ::fallocate;
}  // namespace internal

namespace {

mode_t current_umask() {
  // umask can only be read by setting it; put it back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

std::error_code error_of(int error) { return {error, std::generic_category()}; }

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
  const FileDescriptor file(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC, 0));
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
  FileDescriptor file(open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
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
// become that file in all but its contents (owner, group, mode bits, extended attributes, inode
// flags), and the rename happens only while `target` is still that file as it was read.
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

// The carried inode flags of the file at `path` itself; false where they cannot be read (the
// write in place then keeps them, as it keeps the inode).
bool read_flags_of(const std::filesystem::path& path, int& flags) {
  const FileDescriptor file(open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  return file.valid() && !read_carried_inode_flags(file.get(), flags);
}

// A temporary name beside the target named `base`: a dot, the name, a random part and ".tmp",
// the name cut short where the whole would pass the longest file name there is.
std::filesystem::path temporary_name(const std::filesystem::path& folder, std::string base, uint64_t random) {
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(random));
  const size_t room = NAME_MAX - 1 - std::char_traits<char>::length(suffix);
  if (base.size() > room) base.resize(room);
  return folder / ("." + base + suffix);
}

// Writes `bytes` to a new file beside `how.target` and flushes it: into `pending`, where the
// outcome is Replaced. Nothing shows yet, and on every other way out the new file is gone again.
std::error_code write_beside(const Replacement& how, std::string_view bytes, temp_files::TempFile& pending,
                             Outcome& outcome) {
  outcome = Outcome::Replaced;
  const std::filesystem::path& target = how.target;
  std::vector<ExtendedAttribute> attributes;
  int flags = 0;
  if (how.read != nullptr) {
    if (std::error_code error = read_extended_attributes(target, attributes)) {
      if (still_as_read(target, *how.read)) return error;
      outcome = Outcome::Changed;
      return {};
    }
    if (!read_flags_of(target, flags)) {
      outcome = Outcome::NotKept;
      return {};
    }
  }
  std::filesystem::path folder = target.parent_path();
  std::string base = target.filename().string();
  std::random_device seed;
  std::mt19937_64 random(seed());
  // Removed on every way out but the hand-over, an exception's too.
  temp_files::TempFile temp;
  FileDescriptor file;
  for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
    // Created with no access for others; the final bits are set before the rename.
    file.reset(temp.create(temporary_name(folder, base, random()), 0600));
    if (file.valid() || errno == EEXIST) continue;
    // A folder closed to new files may still hold a file that can be written, and a file
    // system whose names are shorter than the usual longest one a file that has one.
    if (how.read != nullptr && (errno == EACCES || errno == EPERM || errno == ENAMETOOLONG)) {
      outcome = Outcome::NotKept;
      return {};
    }
    return last_error();
  }
  if (!file.valid()) return std::make_error_code(std::errc::file_exists);

  const int fd = file.get();
  // Before the first byte: some flags (no copy on write) hold only for an empty file.
  if (how.read != nullptr && set_carried_inode_flags(fd, flags)) {
    outcome = Outcome::NotKept;
    return {};
  }
  if (int error = write_all(fd, bytes)) return error_of(error);
  if (how.read != nullptr) {
    if (!take_identity(fd, *how.read, attributes)) {
      outcome = Outcome::NotKept;
      return {};
    }
  } else {
    // The new file would belong to whoever runs this: give it the old file's owner and group
    // where the process may (root rewriting a user's file must not take it over). Before the
    // chmod, which a change of owner would otherwise strip of set-id bits.
    if (how.owner != nullptr && (how.owner->st_uid != ::geteuid() || how.owner->st_gid != ::getegid())) {
      (void)::fchown(fd, how.owner->st_uid, how.owner->st_gid);
    }
    if (int error = set_mode(fd, how.bits)) return error_of(error);
  }
  if (::fsync(fd) != 0) return last_error();
  if (const int error = file.close()) return error_of(error);
  pending = std::move(temp);
  return {};
}

// Renames the new file that write_beside left in `pending` over `how.target`, while that is
// still the file as it was read (Outcome::Changed, and the new file removed, where it is not).
std::error_code put_in_place(const Replacement& how, temp_files::TempFile& pending, Outcome& outcome,
                             bool durable = true) {
  outcome = Outcome::Replaced;
  // The temporary file already stands in the target's folder, so a folder swapped for a link
  // after this look makes the rename fail rather than land elsewhere; and a rename replaces a
  // link in the last component instead of following it.
  if (how.read != nullptr && !still_as_read(how.target, *how.read)) {
    pending.remove();
    outcome = Outcome::Changed;
    return {};
  }
  if (int error = pending.rename_over(how.target)) return error_of(error);
  if (durable) sync_folder(how.target.parent_path());
  return {};
}

std::error_code replace_file(const Replacement& how, std::string_view bytes, Outcome& outcome) {
  temp_files::TempFile pending;
  if (std::error_code error = write_beside(how, bytes, pending, outcome)) return error;
  if (outcome != Outcome::Replaced) return {};
  return put_in_place(how, pending, outcome);
}

bool has_capability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return ((data[capability / 32].effective >> (capability % 32)) & 1) != 0;
}

bool in_group(gid_t group) {
  if (group == ::getegid()) return true;
  std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  return count > 0 && std::find(groups.begin(), groups.begin() + count, group) != groups.begin() + count;
}

// What a write into the file open as `fd`, described by `file`, would take from it for good. A
// write by a process without CAP_FSETID clears the set-user-ID bit, and the set-group-ID bit too
// (on some kernels only where the group may execute the file, or the writer is not in it); only
// the owner may set them again, and the set-group-ID bit only as a member of the file's group.
// Any write removes file capabilities.
std::optional<Rewrite> loss_of_writing(int fd, const struct stat& file) {
  if ((file.st_mode & (S_ISUID | S_ISGID)) != 0 && !has_capability(CAP_FSETID)) {
    const bool may_chmod = file.st_uid == ::geteuid() || has_capability(CAP_FOWNER);
    if ((file.st_mode & S_ISUID) != 0 && !may_chmod) return Rewrite::WouldLoseSetUserId;
    if ((file.st_mode & S_ISGID) != 0 && !(may_chmod && in_group(file.st_gid))) return Rewrite::WouldLoseSetGroupId;
  }
  if (::fgetxattr(fd, "security.capability", nullptr, 0) >= 0) return Rewrite::WouldLoseCapabilities;
  return std::nullopt;
}

// Whether `size` bytes pass the process's limit on file sizes.
bool past_size_limit(size_t size) {
  rlimit limit{};
  return ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur;
}

// Sets the space for `size` bytes aside in the file open as `fd` without changing its size.
// Returns 0, EOPNOTSUPP where the file system cannot, or the errno that says there is no room.
int reserve(int fd, size_t size) {
  if (size == 0) return 0;
  int error;
  do {
    error = internal::allocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0 ? 0 : errno;
  } while (error == EINTR);
  return error;
}

// Whether the first `size` bytes of the file open as `fd` hold a hole, which a write fills with
// new blocks.
bool has_hole_before(int fd, off_t size) {
  const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  return hole >= 0 && hole < size;
}

// Whether the file open as `fd` shares a block with another file (a copy made by reflink),
// as far as its file system says; one that does not say shares none.
bool has_shared_extent(int fd) {
  constexpr __u32 kExtents = 64;
  alignas(fiemap) char request[sizeof(fiemap) + kExtents * sizeof(fiemap_extent)];
  auto* map = reinterpret_cast<fiemap*>(request);
  for (__u64 start = 0;;) {
    *map = fiemap{};
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_extent_count = kExtents;
    if (::ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) return false;
    for (__u32 i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& extent = map->fm_extents[i];
      if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0) return true;
      if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) return false;
      start = extent.fe_logical + extent.fe_length;
    }
  }
}

// Whether writing over the blocks the file open as `fd` has takes new ones: its file system
// copies on write, or the blocks are shared with another file. Setting space aside then cannot
// tell that the new text fits, and a disk that fills part-way leaves old and new text mixed.
bool writes_to_new_blocks(int fd) {
  struct statfs system {};
  if (::fstatfs(fd, &system) == 0) {
    constexpr unsigned long kZfs = 0x2fc12fc1, kBcachefs = 0xca451a4e;
    const auto type = static_cast<unsigned long>(system.f_type);
    if (type == BTRFS_SUPER_MAGIC || type == kZfs || type == kBcachefs) return true;
  }
  return has_shared_extent(fd);
}

// Writes `bytes` at `offset` of the file open as `fd`; 0 or the errno.
int write_at(int fd, std::string_view bytes, off_t offset) {
  if (::lseek(fd, offset, SEEK_SET) < 0) return errno;
  return write_all(fd, bytes);
}

// Writes `bytes` over the file itself, which so keeps its inode and with it its owner, group,
// mode, attributes, flags and hard links.
std::error_code write_in_place(const std::filesystem::path& path, std::string_view bytes, struct stat& read,
                               Rewrite& outcome) {
  outcome = Rewrite::Changed;
  // Not truncated: the file is checked before anything in it changes. O_NONBLOCK keeps a pipe
  // swapped in meanwhile from holding up the open; a regular file ignores it.
  FileDescriptor file(open_retrying(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) {
    std::error_code error = last_error();
    return still_as_read(path, read) ? error : std::error_code();
  }
  const int fd = file.get();
  // A signal meanwhile ends the process only once the file holds its whole new text.
  const auto termination_held = temp_files::hold_off_termination();
  struct stat now {};
  if (::fstat(fd, &now) != 0) return last_error();
  if (!same_file_state(now, read)) return {};  // the file changed
  if (std::optional<Rewrite> loss = loss_of_writing(fd, read)) {
    outcome = *loss;
    return {};
  }
  if (past_size_limit(bytes.size())) return error_of(EFBIG);

  if (writes_to_new_blocks(fd)) {
    outcome = Rewrite::NewBlocks;
    return {};
  }

  const off_t old_size = read.st_size;
  const off_t new_size = static_cast<off_t>(bytes.size());
  // The bytes are as they were, perhaps not the size, the blocks or the modification time (a
  // write moves it before it finds no room): put back what can be, and take the file as it now
  // is for the one the read saw.
  auto give_up = [&](int error) -> std::error_code {
    struct stat after {};
    if (::fstat(fd, &after) != 0) return error_of(error);
    const bool grown = after.st_size != old_size || after.st_blocks > read.st_blocks;
    if (grown && ::ftruncate(fd, old_size) != 0) return error_of(error);
    if (grown || after.st_mtim.tv_sec != read.st_mtim.tv_sec || after.st_mtim.tv_nsec != read.st_mtim.tv_nsec) {
      // Only the owner may; for anyone else the time stays moved.
      const timespec times[2] = {{0, UTIME_OMIT}, read.st_mtim};
      (void)::futimens(fd, times);
    }
    if (::fstat(fd, &after) == 0) read = after;
    return error_of(error);
  };

  bool tail_first = false;
  if (const int error = reserve(fd, bytes.size()); error == EOPNOTSUPP || error == ENOSYS) {
    // Without the space set aside, only the part past the old end takes new blocks, unless the
    // old part has holes.
    if (has_hole_before(fd, std::min(old_size, new_size))) {
      outcome = Rewrite::RoomUnknown;
      return {};
    }
    tail_first = new_size > old_size;
  } else if (error != 0) {
    return give_up(error);
  }
  if (tail_first) {
    if (const int error = write_at(fd, bytes.substr(static_cast<size_t>(old_size)), old_size)) return give_up(error);
    bytes = bytes.substr(0, static_cast<size_t>(old_size));
  }
  if (const int error = write_at(fd, bytes, 0)) return error_of(error);
  if (new_size < old_size && ::ftruncate(fd, new_size) != 0) return last_error();
  // A write by a process without the privilege to keep them clears set-ID bits; the owner
  // may put them back, and loss_of_writing has made sure this one may.
  if (::fstat(fd, &now) == 0 && (now.st_mode & 07777) != (read.st_mode & 07777) &&
      ::fchmod(fd, read.st_mode & 07777) != 0) {
    return last_error();
  }
  if (::fsync(fd) != 0) return last_error();
  if (const int error = file.close()) return error_of(error);
  outcome = Rewrite::Done;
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

std::error_code prepare_replacement(const std::filesystem::path& path, std::string_view bytes,
                                    const struct stat& read, PendingReplacement& pending, Rewrite& outcome) {
  // Where the replacement cannot have all that the file has (its owner, when someone else
  // formats a group-writable file; a folder closed to new files; an attribute this process may
  // not set), the file is to be written in place instead.
  outcome = Rewrite::Done;
  pending = PendingReplacement{};
  Outcome written;
  if (std::error_code error = write_beside(Replacement{.target = path, .read = &read}, bytes, pending.file, written)) {
    return error;
  }
  if (written == Outcome::Changed) outcome = Rewrite::Changed;
  pending.in_place = written == Outcome::NotKept;
  return {};
}

std::error_code commit_replacement(const std::filesystem::path& path, std::string_view bytes, struct stat& read,
                                   PendingReplacement& pending, Rewrite& outcome) {
  if (pending.in_place) return write_in_place(path, bytes, read, outcome);
  Outcome replaced;
  if (std::error_code error = put_in_place(Replacement{.target = path, .read = &read}, pending.file, replaced, false)) {
    return error;
  }
  outcome = replaced == Outcome::Replaced ? Rewrite::Done : Rewrite::Changed;
  return {};
}

std::error_code replace_read_file(const std::filesystem::path& path, std::string_view bytes, struct stat& read,
                                  Rewrite& outcome) {
  PendingReplacement pending;
  if (std::error_code error = prepare_replacement(path, bytes, read, pending, outcome)) return error;
  if (outcome != Rewrite::Done) return {};
  if (std::error_code error = commit_replacement(path, bytes, read, pending, outcome)) return error;
  if (outcome == Rewrite::Done && !pending.in_place) sync_folder(path.parent_path());
  return {};
}

void sync_folder(const std::filesystem::path& folder) {
  const FileDescriptor dir(open_retrying(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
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
