#include "support/inode_flags.h"

#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "support/file_descriptor.h"

namespace tarn::fs {
namespace {

// Immutable and append-only files cannot be written at all, and the rest either need privilege
// (data journalling), belong to folders, or are the file system's own.
constexpr int kCarried = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL |
                         FS_NOTAIL_FL | FS_NOCOW_FL | FS_NOCOMP_FL;

// The answers of a file system that keeps no inode flags.
bool no_flags_here(int error) { return error == ENOTTY || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS; }

std::error_code get_flags(int fd, int& flags) {
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) return {};
  return last_error();
}

}  // namespace

std::error_code read_carried_inode_flags(int fd, int& flags) {
  flags = 0;
  if (std::error_code error = get_flags(fd, flags)) {
    flags = 0;
    return no_flags_here(error.value()) ? std::error_code() : error;
  }
  flags &= kCarried;
  return {};
}

std::error_code set_carried_inode_flags(int fd, int flags) {
  int now = 0;
  if (std::error_code error = get_flags(fd, now)) {
    return flags == 0 && no_flags_here(error.value()) ? std::error_code() : error;
  }
  if ((now & kCarried) == flags) return {};
  int wanted = (now & ~kCarried) | flags;
  if (::ioctl(fd, FS_IOC_SETFLAGS, &wanted) != 0) return last_error();
  if (std::error_code error = get_flags(fd, now)) return error;
  // A file system may take the call and quietly leave out a flag it does not keep.
  return (now & kCarried) == flags ? std::error_code() : std::make_error_code(std::errc::operation_not_supported);
}

}  // namespace tarn::fs
