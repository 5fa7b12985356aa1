// The inode flags a user sets with chattr (no dump, no access time, synchronous writes...) that a
// file written anew must get again to stay what it was.
#pragma once

#include <system_error>

namespace tarn::fs {

// The flags of the file open as `fd` among those a replacement carries over: the ones an owner
// may set without privilege and that say how the file is to be kept, not what it is. A file
// system without inode flags gives none.
std::error_code read_carried_inode_flags(int fd, int& flags);

// Gives the file open as `fd`, a file of the same file system, exactly `flags` among the carried
// ones, its other flags left as they are. An error where they cannot be set, or where the file
// system did not keep them all.
std::error_code set_carried_inode_flags(int fd, int flags);

}  // namespace tarn::fs
