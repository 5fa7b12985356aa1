#include "support/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "support/utf8.h"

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

// A walk position: the index of the pattern component that the entries of a folder are
// matched against next; parts.size() means the folder itself has matched the whole pattern.
// One folder can stand at several positions at once ("**/lib/*" inside src/lib/lib), so the
// walk carries a small set of them and visits each folder once.
using Positions = std::vector<std::size_t>;

struct DirEntry {
  std::string name;
  unsigned char type;  // DT_* from readdir; DT_UNKNOWN when the file system does not say
  bool utf8;           // whether the name is valid UTF-8
};

struct Walker {
  std::filesystem::path base;  // where relative paths are looked up; empty: the current folder
  std::vector<std::string_view> parts;
  GlobResult* result;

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

  bool entry_is_directory(const std::filesystem::path& path, const DirEntry& entry, bool follow) const {
    if (entry.type == DT_DIR) return true;
    if (entry.type == DT_UNKNOWN || (follow && entry.type == DT_LNK)) return is_directory(path, follow);
    return false;
  }

  // The entries of a folder in ascending byte order of their names, without "." and "..",
  // or the errno of the failure.
  int list(const std::filesystem::path& folder, std::vector<DirEntry>& entries) const {
    DIR* dir = ::opendir(on_disk(folder).c_str());
    if (dir == nullptr) return errno;
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type, valid_utf8(name)});
      errno = 0;
    }
    int error = errno;
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return error;
  }

  static std::filesystem::path join(const std::filesystem::path& prefix, std::string_view name) {
    return prefix.empty() ? std::filesystem::path(name) : prefix / name;
  }

  bool is_recursive(std::size_t index) const { return index < parts.size() && parts[index] == "**"; }

  // Adds `index` and, through each `**` (which may stand for no folder), the positions after it.
  void add(Positions& positions, std::size_t index) const {
    for (;;) {
      if (std::find(positions.begin(), positions.end(), index) != positions.end()) return;
      positions.push_back(index);
      if (!is_recursive(index)) return;
      ++index;
    }
  }

  bool complete(const Positions& positions) const {
    return std::find(positions.begin(), positions.end(), parts.size()) != positions.end();
  }

  bool open(const Positions& positions) const {
    return std::any_of(positions.begin(), positions.end(), [&](std::size_t i) { return i < parts.size(); });
  }

  void report_error(const std::filesystem::path& folder, int error) const {
    result->entries.push_back(GlobEntry{folder.empty() ? std::filesystem::path(".") : folder, error});
  }

  // Yields what matches inside `folder`, which stands at `positions`. Recursion follows the
  // folder depth, which path length limits (PATH_MAX) before the stack could run out.
  void visit(const std::filesystem::path& folder, const Positions& positions) const {
    bool all_literal = true;
    for (std::size_t i : positions) {
      if (i < parts.size() && (is_recursive(i) || has_wildcard(parts[i]))) all_literal = false;
    }
    if (all_literal) {
      visit_literal(folder, positions);
      return;
    }
    std::vector<DirEntry> entries;
    if (int error = list(folder, entries)) {
      report_error(folder, error);
      return;
    }
    for (const DirEntry& entry : entries) {
      std::filesystem::path next = join(folder, entry.name);
      Positions reached;
      bool real_directory = false;
      for (std::size_t i : positions) {
        if (i == parts.size()) continue;
        if (is_recursive(i)) {
          if (entry_is_directory(next, entry, false)) {
            real_directory = true;
            add(reached, i);
          }
        } else if (match_component(parts[i], entry.name)) {
          add(reached, i + 1);
        }
      }
      const bool walk_into = open(reached) && (real_directory || entry_is_directory(next, entry, true));
      if (!entry.utf8) {
        if (complete(reached) || walk_into) result->passed_over.push_back(next);
        continue;
      }
      if (complete(reached)) result->entries.push_back(GlobEntry{next, 0});
      if (walk_into) visit(next, reached);
    }
  }

  // Every position names one entry outright: look the names up instead of listing the
  // folder, which then needs no read permission and may be as large as it likes.
  void visit_literal(const std::filesystem::path& folder, const Positions& positions) const {
    std::vector<std::string_view> names;
    for (std::size_t i : positions) {
      if (i < parts.size()) names.push_back(parts[i]);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (std::string_view name : names) {
      Positions reached;
      for (std::size_t i : positions) {
        if (i < parts.size() && parts[i] == name) add(reached, i + 1);
      }
      std::filesystem::path next = join(folder, name);
      if (complete(reached) && exists(next)) result->entries.push_back(GlobEntry{next, 0});
      if (open(reached) && is_directory(next, true)) visit(next, reached);
    }
  }

  void run(const std::filesystem::path& start) const {
    Positions positions;
    add(positions, 0);
    if (complete(positions) && !start.empty()) result->entries.push_back(GlobEntry{start, 0});
    if (open(positions)) visit(start, positions);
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

std::filesystem::path walk_start(std::string_view pattern) {
  std::vector<std::string_view> parts = split_components(pattern);
  std::filesystem::path folder = pattern.starts_with('/') ? "/" : "";
  for (std::size_t i = 0; i + 1 < parts.size() && !has_wildcard(parts[i]); ++i) folder /= parts[i];
  return folder.empty() ? "." : folder;
}

GlobResult glob(std::string_view pattern, const std::filesystem::path& base) {
  GlobResult result;
  if (auto error = check_pattern(pattern)) {
    result.pattern_error = std::move(error);
    return result;
  }
  Walker walker{base, split_components(pattern), &result};
  walker.run(pattern.front() == '/' ? std::filesystem::path("/") : std::filesystem::path());
  return result;
}

std::string describe_pattern_error(const PatternError& error) {
  return error.message + " at position " + std::to_string(error.position);
}

}  // namespace tarn::glob
