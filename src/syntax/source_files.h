// The source files below a folder, as fmt, the server's scans and its import completion list
// them.
#pragma once

#include <array>
#include <filesystem>
#include <vector>

#include "syntax/syntax.h"

namespace tarn::syntax {

// Source files are looked for in this order of syntaxes: ormel, then brisel.
inline constexpr std::array<Syntax, 2> kSourceSyntaxes = {Syntax::Ormel, Syntax::Brisel};

// One entry of a listing: a path whose name ends in a syntax's extension, or a folder that
// could not be listed (errno in `error`).
struct SourceFileEntry {
  std::filesystem::path path;      // the listed folder joined with `relative`
  std::filesystem::path relative;  // inside the listed folder ("src/a.orm"); "." is the folder
  Syntax syntax = Syntax::Ormel;   // the syntax whose extension the name ends in
  int error = 0;
};

// The matches of "**/*.orm" below `folder`, then those of "**/*.bri", each list in the
// wildcard matcher's order (support/glob.h). The folder is the base of the patterns, never
// part of them, so its name is taken literally. Every name that ends in the extension is
// listed, folders and a file named just ".orm" among them: what a caller does with each is its
// own rule (syntax.h). A folder that cannot be listed, the folder itself included (missing, or
// no folder), is an entry with its errno.
std::vector<SourceFileEntry> source_files_below(const std::filesystem::path& folder);

}  // namespace tarn::syntax
