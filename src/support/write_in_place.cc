#include "support/internal/write_in_place.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "support/file_descriptor.h"
#include "support/internal/file_space.h"
#include "support/internal/set_id.h"
#include "support/temp_files.h"

namespace tarn::fs::internal {

MapExtentsCall map_extents = [](int fd, fiemap* map) { return ::ioctl(fd, FS_IOC_FIEMAP, map); };
AllocateCall allocate = ::fallocate;
WriteAtCall write_at = ::pwrite;
CutCall cut = ::ftruncate;
FlushCall flush = ::fsync;

namespace {

std::error_code error_of(int error) { return {error, std::generic_category()}; }

// What a write into the file open as `fd`, described by `file`, would take from it for good: a
// set-ID bit that this process can neither keep through the write nor set again after it, or its
// file capabilities, which any write removes.
std::optional<Rewrite> loss_of_writing(int fd, const struct stat& file) {
  const mode_t mode = file.st_mode & 07777;
  const mode_t lost = mode & ~mode_bits_after(file, mode, true);
  if ((lost & S_ISUID) != 0) return Rewrite::WouldLoseSetUserId;
  if ((lost & S_ISGID) != 0) return Rewrite::WouldLoseSetGroupId;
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
    error = allocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0 ? 0 : errno;
  } while (error == EINTR);
  return error;
}

// Whether the first `size` bytes of the file open as `fd` hold a hole, which a write fills with
// new blocks.
bool has_hole_before(int fd, off_t size) {
  const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  return hole >= 0 && hole < size;
}

// Whether FIEMAP tells of the file open as `fd` that it shares no block with another file (a copy
// made by reflink). A file system that does not say is not taken at its word.
bool shares_no_block(int fd) {
  constexpr __u32 kExtents = 64;
  alignas(fiemap) char request[sizeof(fiemap) + kExtents * sizeof(fiemap_extent)];
  auto* map = reinterpret_cast<fiemap*>(request);
  for (__u64 start = 0;;) {
    *map = fiemap{};
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_extent_count = kExtents;
    if (map_extents(fd, map) != 0) return false;
    if (map->fm_mapped_extents == 0) return true;
    for (__u32 i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& extent = map->fm_extents[i];
      if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0) return false;
      if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) return true;
      start = extent.fe_logical + extent.fe_length;
    }
  }
}

// Whether a write over the file open as `fd` goes to the blocks it has: then the space set aside
// covers the whole new text, and putting the old text back takes no new space. Only file systems
// known to do that are taken: ext2, ext3 and ext4 (one magic number), tmpfs, and XFS where no
// block is shared with a copy. Any other may write elsewhere and run out of room part-way: one
// that copies on write (btrfs, ZFS, bcachefs), a log-structured one (f2fs, nilfs2), an overlay
// (whose upper layer cannot be seen), a network or FUSE file system.
bool overwrites_in_place(int fd) {
  struct statfs system {};
  if (::fstatfs(fd, &system) != 0) return false;
  switch (system.f_type) {
    case EXT4_SUPER_MAGIC:
    case TMPFS_MAGIC: return true;
    case XFS_SUPER_MAGIC: return shares_no_block(fd);
    default: return false;
  }
}

// Writes `bytes` at `offset` of the file open as `fd`, again after an interruption by a signal;
// 0 or the errno.
int write_whole_at(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = write_at(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // No progress on a non-empty write would loop for ever.
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return 0;
}

// Sets the mode bits `mode` on the file open as `fd` where a write or a cut has cleared its set-ID
// bits; mode_bits_after has made sure that they may be set again. 0 or the errno.
int set_mode_again(int fd, mode_t mode) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return errno;
  return (now.st_mode & 07777) == mode || ::fchmod(fd, mode) == 0 ? 0 : errno;
}

}  // namespace

std::error_code write_in_place(const std::filesystem::path& path, std::string_view bytes, struct stat& read,
                               Rewrite& outcome) {
  outcome = Rewrite::Changed;
  // Not truncated: the file is checked before anything in it changes. Read too, for the old text
  // to put back. O_NONBLOCK keeps a pipe swapped in meanwhile from holding up the open; a regular
  // file ignores it.
  FileDescriptor file(open_retrying(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) {
    std::error_code error = last_error();
    return still_as_read(path, read) ? error : std::error_code();
  }
  const int fd = file.get();
  // A signal meanwhile ends the process only once the file holds its whole new text, or its old one.
  const auto change_held = temp_files::hold_off_termination_during_change();
  struct stat now {};
  if (::fstat(fd, &now) != 0) return last_error();
  if (!same_file_state(now, read)) return {};  // the file changed
  if (std::optional<Rewrite> loss = loss_of_writing(fd, read)) {
    outcome = *loss;
    return {};
  }
  if (past_size_limit(bytes.size())) return error_of(EFBIG);
  if (!overwrites_in_place(fd)) {
    outcome = Rewrite::NewBlocks;
    return {};
  }
  const off_t old_size = read.st_size;
  const off_t new_size = static_cast<off_t>(bytes.size());
  const mode_t mode = read.st_mode & 07777;
  // The old text as it stands, to put back after a failure.
  std::string old_text;
  old_text.reserve(static_cast<size_t>(old_size));
  if (const int error = read_pieces(fd, [&old_text](std::string_view piece) {
        old_text.append(piece);
        return true;
      })) {
    return error_of(error);
  }
  if (old_text.size() != static_cast<size_t>(old_size)) return {};  // the file changed

  // Whether a byte of the old text may have been written over.
  bool overwritten = false;
  // The old text back where it was written over, and the old size and mode; the modification
  // time the read saw where the process may set it. This comes only before any cut to a shorter
  // text, so the old text's blocks are all still the file's own and writing it back takes no new
  // space. Each step is tried, and `read` then tells the file as it now is: a later try does not
  // take this attempt for a change by someone else.
  auto give_up = [&](int error) -> std::error_code {
    bool whole = !overwritten || write_whole_at(fd, old_text, 0) == 0;
    struct stat after {};
    if (whole && ::fstat(fd, &after) == 0) {
      const bool grown = after.st_size != old_size || after.st_blocks > read.st_blocks;
      if (grown && cut(fd, old_size) != 0) whole = false;
      // A write by a process without the privilege to keep them cleared set-ID bits.
      if ((after.st_mode & 07777) != mode) (void)::fchmod(fd, mode);
      if (whole && (grown || after.st_mtim.tv_sec != read.st_mtim.tv_sec ||
                    after.st_mtim.tv_nsec != read.st_mtim.tv_nsec)) {
        // Only the owner may; for anyone else the time stays moved.
        const timespec times[2] = {{0, UTIME_OMIT}, read.st_mtim};
        (void)::futimens(fd, times);
      }
      if (overwritten) (void)flush(fd);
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
    if (const int error = write_whole_at(fd, bytes.substr(static_cast<size_t>(old_size)), old_size)) {
      return give_up(error);
    }
    bytes = bytes.substr(0, static_cast<size_t>(old_size));
  }
  overwritten = true;
  if (const int error = write_whole_at(fd, bytes, 0)) return give_up(error);
  if (const int error = set_mode_again(fd, mode)) return give_up(error);
  if (flush(fd) != 0) return give_up(errno);
  if (new_size < old_size) {
    // A shorter text is cut to its length only now: the cut gives the blocks past the new end
    // back to the file system, where another file may take them at once, and the old text could
    // then no longer be put back whole.
    if (cut(fd, new_size) != 0) return give_up(errno);
    // The cut clears set-ID bits as the write did. A failure from here on leaves the file with
    // its whole new text, which is flushed already, and is reported as it is: a failed flush
    // with the outcome that says the new text is in place.
    int error = set_mode_again(fd, mode);
    if (error == 0 && flush(fd) != 0) {
      error = errno;
      outcome = Rewrite::Unflushed;
    }
    if (error != 0) {
      if (::fstat(fd, &now) == 0) read = now;
      return error_of(error);
    }
  }
  // The writes have all been reported; closing a file on these file systems reports nothing more.
  outcome = Rewrite::Done;
  return {};
}

}  // namespace tarn::fs::internal
