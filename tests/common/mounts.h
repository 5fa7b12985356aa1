// Small file systems for tests of writes at risk: a tmpfs of a set size, or a disk image made by a
// mkfs command and mounted through a loop device, each in a mount namespace of the calling
// (usually forked) process's own, which goes with it; and filling one to the last block.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "common/run_process.h"

namespace tarn::testing {

// Appends to `path` until the file system holding it has no room left.
inline void fill_disk(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const std::string block(65536, 'f');
  for (size_t size = block.size(); size > 0; size /= 2) {
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  ::close(fd);
}

// Takes this process into a mount namespace of its own, whose mounts go with it.
inline bool own_mounts() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Makes a file system with `make` (a mkfs command, given the image) in a sparse image of `size`
// bytes beside `point`, and mounts it on `point`. Only root may.
inline bool mount_image(const std::filesystem::path& point, const std::string& make, off_t size) {
  const int image = ::open((point.string() + ".img").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (image < 0 || ::ftruncate(image, size) != 0 || ::close(image) != 0) return false;
  const std::string command = "sh -c '" + make +
                              " \"$1.img\" >/dev/null 2>&1 && mount -o loop \"$1.img\" \"$1\"' sh \"" + point.string() +
                              "\"";
  return std::system(command.c_str()) == 0;
}

// Mounts on `point` a file system of `size` bytes that anyone may write to: a tmpfs, or with
// `make` one made in a disk image.
inline bool mount_small(const std::filesystem::path& point, const char* make, off_t size) {
  if (make != nullptr) return mount_image(point, make, size) && ::chmod(point.c_str(), 0777) == 0;
  const std::string options = "size=" + std::to_string(size) + ",mode=0777";
  return ::mount("tarn", point.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// Takes this process into mount and user namespaces of its own, where it may mount a tmpfs
// without privilege, and gives up the privileges held there once `mount` has run.
inline bool mount_without_privilege(const std::function<bool()>& mount) {
  if (!enter_user_namespace() || !own_mounts() || !mount()) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  return ::syscall(SYS_capset, &header, none) == 0;
}

}  // namespace tarn::testing
