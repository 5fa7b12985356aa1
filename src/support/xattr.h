// A file's extended attributes, POSIX ACLs among them (system.posix_acl_access), read from one
// file and given to another.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tarn::fs {

struct ExtendedAttribute {
  std::string name;
  std::string value;
};

// Every extended attribute of the file at `path` itself (a symbolic link there is not followed)
// that this process may list. A file system without extended attributes gives none.
std::error_code read_extended_attributes(const std::filesystem::path& path, std::vector<ExtendedAttribute>& out);

// Gives the file open as `fd` exactly `attributes`: each one is set, and any other the file has
// (one inherited from its folder's default ACL, say) is removed. Returns the error of the first
// that cannot be.
std::error_code set_extended_attributes(int fd, const std::vector<ExtendedAttribute>& attributes);

}  // namespace tarn::fs
