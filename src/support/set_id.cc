#include "support/internal/set_id.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace tarn::fs::internal {
namespace {

bool holds_capability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return ((data[capability / 32].effective >> (capability % 32)) & 1) != 0;
}

// Whether this process is in the first user namespace. The kernel gives that namespace a fixed
// inode number; a process that cannot tell counts as outside it, which grants it less.
bool in_initial_user_namespace() {
  constexpr ino_t kInitialUserNamespace = 0xEFFFFFFD;
  struct stat space {};
  return ::stat("/proc/self/ns/user", &space) == 0 && space.st_ino == kInitialUserNamespace;
}

bool in_group(gid_t group) {
  if (group == ::getegid()) return true;
  std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  return count > 0 && std::find(groups.begin(), groups.begin() + count, group) != groups.begin() + count;
}

}  // namespace

mode_t mode_bits_after(const struct stat& file, mode_t wanted, bool written) {
  const bool initial = in_initial_user_namespace();
  // In a user namespace of its own, a capability counts over a file only where the namespace
  // maps the file's owner and group; one it does not map shows as the overflow id.
  constexpr uid_t kOverflowId = 65534;
  const bool mapped = initial || (file.st_uid != kOverflowId && file.st_gid != kOverflowId);
  const auto capable = [&](int capability) { return mapped && holds_capability(capability); };
  const bool keeps_group_bit = in_group(file.st_gid) || capable(CAP_FSETID);

  mode_t mode = file.st_mode & 07777;
  // The write's own check asks for CAP_FSETID in the first user namespace.
  if (written && S_ISREG(file.st_mode) && !(initial && holds_capability(CAP_FSETID))) {
    mode &= ~S_ISUID;
    if ((mode & S_IXGRP) != 0 || !keeps_group_bit) mode &= ~S_ISGID;
  }
  if (file.st_uid != ::geteuid() && !capable(CAP_FOWNER)) return mode;
  mode = wanted & 07777;
  if (!keeps_group_bit) mode &= ~S_ISGID;
  return mode;
}

}  // namespace tarn::fs::internal
