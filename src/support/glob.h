// File-path wildcard matching against the file system.
//
// Pattern syntax, one path component at a time:
//   *      any run of characters within one component, a leading dot included
//   ?      any one character
//   [...]  one character from the set; [!...] or [^...] negates; a-z ranges
//   **     as a whole component: zero or more folders, at any depth
// A pattern that is absolute yields absolute paths; a relative one is matched against the
// base folder and yields paths relative to it, spelled as in the pattern ("src/a.orm"). The
// base folder's own name is never read as a pattern: "a[1]" or "x*" is that folder and no other.
//
// The walk is depth first: each folder's entries are taken in ascending byte order of their
// names, and a matching entry comes right before whatever matches inside it. So "**/*.orm"
// over a.orm, sub/c.orm and z.orm yields them in that order. Entries whose names are not
// valid UTF-8 are passed over (and listed apart). Folders reached through `**` are walked without following
// symbolic links, so a link back to an ancestor never makes the walk loop.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::glob {

// One result: a matching path, or a folder that could not be listed (errno in `error`).
struct GlobEntry {
  std::filesystem::path path;
  int error = 0;
};

// Why a pattern was rejected, e.g. "unclosed character class".
struct PatternError {
  std::string message;
  std::size_t position = 0;
};

// "unclosed character class at position 4": the reason and where in the pattern it lies.
std::string describe_pattern_error(const PatternError& error);

// Whether one path component matches one component pattern (no "/" in either).
bool match_component(std::string_view pattern, std::string_view name);

// Checks a pattern's syntax without touching the file system.
std::optional<PatternError> check_pattern(std::string_view pattern);

// The folder the walk of `pattern` starts from: its leading components before the first one
// that holds a wildcard, the last component (which names the matches) never included. "src/*/a.orm"
// starts from "src", "/srv/x/**/*.bri" from "/srv/x", "*.orm" and "a.orm" from ".".
std::filesystem::path walk_start(std::string_view pattern);

// All matches of `pattern`, in the order described above. Returns the pattern's fault
// instead when it does not parse.
struct GlobResult {
  std::vector<GlobEntry> entries;
  std::optional<PatternError> pattern_error;
  // Entries that would have matched, or been walked into, but whose names are not valid
  // UTF-8; they are neither in `entries` nor walked. In the order met.
  std::vector<std::filesystem::path> passed_over;
};
GlobResult glob(std::string_view pattern, const std::filesystem::path& base = {});

}  // namespace tarn::glob
