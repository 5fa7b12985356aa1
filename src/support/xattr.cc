#include "support/xattr.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "support/file_descriptor.h"

namespace tarn::fs {
namespace {

// Calls `query(buffer, size)`, a list or get call that returns the length it needs when given
// size 0, until the buffer holds its whole answer: the answer may grow between two calls.
template <typename Query>
std::error_code fetch(std::string& out, Query query) {
  for (;;) {
    const ssize_t needed = query(nullptr, 0);
    if (needed < 0) return last_error();
    // A second call with size 0 would ask for the length again.
    if (needed == 0) {
      out.clear();
      return {};
    }
    out.resize(static_cast<size_t>(needed));
    const ssize_t got = query(out.data(), out.size());
    if (got >= 0) {
      out.resize(static_cast<size_t>(got));
      return {};
    }
    if (errno != ERANGE) return last_error();
  }
}

// The names of a NUL-separated list, as the list calls give them.
std::vector<std::string> names_in(std::string_view list) {
  std::vector<std::string> names;
  while (!list.empty()) {
    const size_t end = std::min(list.find('\0'), list.size());
    if (end > 0) names.emplace_back(list.substr(0, end));
    list.remove_prefix(std::min(end + 1, list.size()));
  }
  return names;
}

bool unsupported(const std::error_code& error) { return error.value() == ENOTSUP; }

}  // namespace

std::error_code read_extended_attributes(const std::filesystem::path& path, std::vector<ExtendedAttribute>& out) {
  out.clear();
  std::string list;
  if (std::error_code error = fetch(list, [&](char* b, size_t n) { return ::llistxattr(path.c_str(), b, n); })) {
    return unsupported(error) ? std::error_code() : error;
  }
  for (std::string& name : names_in(list)) {
    std::string value;
    std::error_code error =
        fetch(value, [&](char* b, size_t n) { return ::lgetxattr(path.c_str(), name.c_str(), b, n); });
    // Removed since the list was read: a change the caller sees in the file's change time.
    if (error.value() == ENODATA) continue;
    if (error) return error;
    out.push_back({std::move(name), std::move(value)});
  }
  return {};
}

std::error_code set_extended_attributes(int fd, const std::vector<ExtendedAttribute>& attributes) {
  std::string list;
  if (std::error_code error = fetch(list, [&](char* b, size_t n) { return ::flistxattr(fd, b, n); })) {
    if (!unsupported(error) || !attributes.empty()) return error;
  }
  for (const std::string& name : names_in(list)) {
    const bool wanted = std::any_of(attributes.begin(), attributes.end(),
                                    [&](const ExtendedAttribute& attribute) { return attribute.name == name; });
    if (!wanted && ::fremovexattr(fd, name.c_str()) != 0) return last_error();
  }
  for (const ExtendedAttribute& attribute : attributes) {
    if (::fsetxattr(fd, attribute.name.c_str(), attribute.value.data(), attribute.value.size(), 0) != 0) {
      return last_error();
    }
  }
  return {};
}

}  // namespace tarn::fs
