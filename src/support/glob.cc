#include "support/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace tarn::glob {
namespace {

bool has_wildcard(std::string_view component) {
  return component.find_first_of("*?[") != std::string_view::npos;
}

// Parses the class starting at pattern[i] == '['. On success sets `end` to the index after
// the closing ']' and `matched` to whether c is in the class.
bool match_class(std::string_view pattern, std::size_t i, unsigned char c, std::size_t& end, bool& matched) {
  std::size_t j = i + 1;
  bool negate = false;
  if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) {
    negate = true;
    ++j;
  }
  bool found = false;
  bool first = true;
  while (j < pattern.size() && (first || pattern[j] != ']')) {
    first = false;
    unsigned char low = static_cast<unsigned char>(pattern[j]);
    unsigned char high = low;
    if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
      high = static_cast<unsigned char>(pattern[j + 2]);
      j += 3;
    } else {
      j += 1;
    }
    if (low <= c && c <= high) found = true;
  }
  if (j >= pattern.size()) return false;  // unclosed
  end = j + 1;
  matched = found != negate;
  return true;
}

std::optional<PatternError> check_component(std::string_view component, std::size_t offset) {
  for (std::size_t i = 0; i < component.size(); ++i) {
    if (component[i] == '[') {
      std::size_t end = 0;
      bool matched = false;
      if (!match_class(component, i, 'a', end, matched)) {
        return PatternError{"unclosed character class", offset + i};
      }
      i = end - 1;
    } else if (component[i] == '*' && i + 1 < component.size() && component[i + 1] == '*' &&
               component != "**") {
      return PatternError{"recursive wildcards must form a single path component", offset + i};
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> split_components(std::string_view pattern) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= pattern.size()) {
    std::size_t slash = pattern.find('/', start);
    if (slash == std::string_view::npos) slash = pattern.size();
    if (slash > start) parts.push_back(pattern.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

struct Walker {
  std::filesystem::path base;
  std::vector<std::string_view> parts;
  std::vector<GlobEntry>* out;

  std::filesystem::path on_disk(const std::filesystem::path& path) const {
    if (path.is_absolute() || base.empty()) return path.empty() ? std::filesystem::path(".") : path;
    return path.empty() ? base : base / path;
  }

  bool exists(const std::filesystem::path& path) const {
    struct stat info {};
    return ::lstat(on_disk(path).c_str(), &info) == 0;
  }

  bool is_directory(const std::filesystem::path& path, bool follow) const {
    struct stat info {};
    int rc = follow ? ::stat(on_disk(path).c_str(), &info) : ::lstat(on_disk(path).c_str(), &info);
    return rc == 0 && S_ISDIR(info.st_mode);
  }

  // The sorted names in a folder, without "." and "..", or the errno of the failure.
  int list(const std::filesystem::path& folder, std::vector<std::string>& names) const {
    DIR* dir = ::opendir(on_disk(folder).c_str());
    if (dir == nullptr) return errno;
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
      errno = 0;
    }
    int error = errno;
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return error;
  }

  static std::filesystem::path join(const std::filesystem::path& prefix, std::string_view name) {
    return prefix.empty() ? std::filesystem::path(name) : prefix / name;
  }

  void report_error(const std::filesystem::path& folder, int error) const {
    out->push_back(GlobEntry{folder.empty() ? std::filesystem::path(".") : folder, error});
  }

  void walk(const std::filesystem::path& prefix, std::size_t index) const {
    if (index == parts.size()) {
      if (!prefix.empty()) out->push_back(GlobEntry{prefix, 0});
      return;
    }
    std::string_view part = parts[index];
    bool last = index + 1 == parts.size();
    if (part == "**") {
      // Zero folders, then every folder below, depth first in name order.
      walk(prefix, index + 1);
      descend(prefix, index);
      return;
    }
    if (!has_wildcard(part)) {
      std::filesystem::path next = join(prefix, part);
      if (last ? exists(next) : is_directory(next, true)) walk(next, index + 1);
      return;
    }
    if (!prefix.empty() && !is_directory(prefix, true)) return;
    std::vector<std::string> names;
    if (int error = list(prefix, names)) {
      report_error(prefix, error);
      return;
    }
    for (const std::string& name : names) {
      if (!match_component(part, name)) continue;
      std::filesystem::path next = join(prefix, name);
      if (last || is_directory(next, true)) walk(next, index + 1);
    }
  }

  // The `**` at parts[index] standing for one or more folders below prefix.
  void descend(const std::filesystem::path& prefix, std::size_t index) const {
    std::vector<std::string> names;
    if (int error = list(prefix, names)) {
      report_error(prefix, error);
      return;
    }
    for (const std::string& name : names) {
      std::filesystem::path next = join(prefix, name);
      if (!is_directory(next, false)) continue;
      walk(next, index + 1);
      descend(next, index);
    }
  }
};

}  // namespace

bool match_component(std::string_view pattern, std::string_view name) {
  // Iterative matcher with one backtrack point for the last '*'.
  std::size_t p = 0, n = 0;
  std::size_t star_p = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size()) {
      char c = pattern[p];
      if (c == '*') {
        while (p < pattern.size() && pattern[p] == '*') ++p;
        star_p = p;
        star_n = n;
        continue;
      }
      if (c == '?') {
        ++p;
        ++n;
        continue;
      }
      if (c == '[') {
        std::size_t end = 0;
        bool matched = false;
        if (match_class(pattern, p, static_cast<unsigned char>(name[n]), end, matched) && matched) {
          p = end;
          ++n;
          continue;
        }
      } else if (c == name[n]) {
        ++p;
        ++n;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    p = star_p;
    n = ++star_n;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<PatternError> check_pattern(std::string_view pattern) {
  if (pattern.empty()) return PatternError{"empty pattern", 0};
  std::size_t start = 0;
  while (start <= pattern.size()) {
    std::size_t slash = pattern.find('/', start);
    if (slash == std::string_view::npos) slash = pattern.size();
    if (auto error = check_component(pattern.substr(start, slash - start), start)) return error;
    start = slash + 1;
  }
  return std::nullopt;
}

GlobResult glob(std::string_view pattern, const std::filesystem::path& base) {
  GlobResult result;
  if (auto error = check_pattern(pattern)) {
    result.pattern_error = std::move(error);
    return result;
  }
  Walker walker{base, split_components(pattern), &result.entries};
  std::filesystem::path start = pattern.front() == '/' ? std::filesystem::path("/") : std::filesystem::path();
  walker.walk(start, 0);
  return result;
}

}  // namespace tarn::glob
