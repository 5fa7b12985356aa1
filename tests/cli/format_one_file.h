// `tarn fmt` over one file of the current folder, run in the test's own process so that a test
// can act through the seam of the write step, between the file's read and its replacement.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "cli/internal/format_files.h"

namespace tarn::testing {

// A pattern that matches the file name `name` alone: the pattern syntax has no escape character,
// so each wildcard character ("*", "?", "[") stands in a class of its own ("[*]"). Such a name is
// then found by listing its folder, which takes the folder's read permission.
inline std::string literal_pattern(std::string_view name) {
  std::string pattern;
  for (const char c : name) {
    if (c == '*' || c == '?' || c == '[') {
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// Runs `tarn fmt` over the file `name` (no "/" in it) of the current folder alone, on one worker,
// with `before_replace` run in its write step, after it is read and before it is replaced. The
// walk starts from the current folder, whatever its own name holds: a link there that leads
// outside it is left alone. The records name the file as `name`. Returns the run's exit status.
inline int format_one_file(const std::string& name,
                           const std::function<void(const std::filesystem::path&)>& before_replace = {}) {
  return cli::format_files(literal_pattern(name), 1, before_replace);
}

}  // namespace tarn::testing
