/*
 * Supports import-aware editing. It finds source lines, tells whether the text before a position
 * opens an import string, and lists the module paths that could be imported. It also gathers
 * symbol completion candidates, locates import strings in a line, and resolves an import text to a
 * file. Module paths are found under the project root and under each dependency's NAME/VERSION/src
 * folder in the library. They are written with "/" and no extension, and a dependency's modules
 * carry its name as a prefix. Resolution tries an "@"-scoped dependency, then dependencies whose
 * name prefixes the text, then the project's src folder, then the project root.
 */
#include "server/requests_imports.h"

#include <algorithm>
#include <system_error>

#include "server/uri.h"
#include "support/fs.h"
#include "support/glob.h"
#include "support/utf8.h"

namespace tarn::server {

namespace {

namespace stdfs = std::filesystem;

// The length of the white-space character at text[i], or 0 when there is none.
size_t white_space_at(std::string_view text, size_t i) {
  // whitespace_length works on unsigned bytes, so the text's characters are reinterpreted as
  // bytes.
  return whitespace_length(reinterpret_cast<const unsigned char*>(text.data()), text.size(), i);
}

// Returns the first index at or after `i` that is not white space, or text.size() when the rest is
// all white space.
size_t skip_white_space(std::string_view text, size_t i) {
  while (i < text.size()) {
    const size_t length = white_space_at(text, i);
    if (length == 0) break;
    i += length;
  }
  return i;
}

// The text is stepped through by UTF-8 sequences, so a multi-byte white-space character is dropped
// whole. A length of at least 1 makes an invalid byte still advance. `end` stays one past the last
// non-white character.
std::string_view trim_end(std::string_view text) {
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t length = std::max<size_t>(utf8_sequence_length(text, i), 1);
    if (white_space_at(text, i) == 0) end = i + length;
    i += length;
  }
  return text.substr(0, end);
}

// The error_code overload turns a path that cannot be examined into "absent" instead of throwing.
bool path_exists(const stdfs::path& path) {
  std::error_code error;
  return stdfs::exists(path, error);
}

// The files matching "**/*.orm" and then "**/*.bri" under `folder`, relative to it. Folders
// that cannot be listed are skipped. The folder is the base of the match, never part of the
// pattern, so its name is taken literally.
std::vector<stdfs::path> module_files(const stdfs::path& folder) {
  std::vector<stdfs::path> files;
  for (std::string_view extension : module_extensions) {
    const std::string pattern = "**/*." + std::string(extension);
    for (glob::GlobEntry& entry : glob::glob(pattern, folder).entries) {
      // Entries that carry an error mark folders that could not be listed, and they are left out.
      if (entry.error == 0) files.push_back(std::move(entry.path));
    }
  }
  return files;
}

// A matched file as a module path: text with "/" separators and without its extension.
std::string module_text(const stdfs::path& relative) {
  std::string text = normalize_slashes(utf8_lossy(relative.native()));
  // Both extensions are four characters including the dot, so for example "a/b.orm" becomes "a/b".
  if (text.ends_with(".orm") || text.ends_with(".bri")) text.resize(text.size() - 4);
  return text;
}

stdfs::path dependency_source(const stdfs::path& library, std::string_view name,
                              std::string_view version) {
  // No containment check happens here: every caller checks the name and version with
  // fs::stays_inside first.
  return library / stdfs::path(name) / stdfs::path(version) / "src";
}

// The first of `folder`/`text`.orm and `folder`/`text`.bri that exists.
std::optional<stdfs::path> first_module_file(const stdfs::path& folder, std::string_view text) {
  // A text that would lead outside `folder` is refused before any path is built.
  if (!fs::stays_inside(text)) return std::nullopt;
  for (std::string_view extension : module_extensions) {
    stdfs::path candidate = folder / (std::string(text) + "." + std::string(extension));
    if (path_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

// Splits on "\n" and drops a "\r" just before it. A trailing line break adds no empty line, and
// empty text gives no lines. For example, "a\r\nb\n" gives {"a", "b"}.
std::vector<std::string_view> source_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    else if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = next;
  }
  return lines;
}

std::optional<std::string_view> source_line(std::string_view text, uint32_t line) {
  size_t start = 0;
  for (uint32_t i = 0; i < line; ++i) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
  // A text ending in a line break has no empty last line.
  if (start >= text.size()) return std::nullopt;
  size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  else if (end > start && text[end - 1] == '\r') --end;
  return text.substr(start, end - start);
}

bool detect_import_context(const DocumentState& state, uint32_t line, uint32_t character) {
  const std::optional<std::string_view> text = source_line(state.source_text(), line);
  if (!text) return false;
  // substr clamps a character past the end to the whole line. Blanks before the position are
  // trimmed, so `import("` followed by spaces still counts, but `import("a` does not.
  const std::string_view before = trim_end(text->substr(0, character));
  for (std::string_view opener : {"import(\"", "import \"", "import[\""}) {
    if (before.ends_with(opener)) return true;
  }
  return false;
}

std::vector<std::string> collect_module_paths(const Analyzer& analyzer, std::string_view uri) {
  std::vector<std::string> paths;
  if (analyzer.project_root) {
    const stdfs::path& root = *analyzer.project_root;
    const stdfs::path own = uri_to_path(uri).value_or(stdfs::path());
    for (const stdfs::path& relative : module_files(root)) {
      // The requesting document's own file is not offered as an import of itself.
      if (!own.empty() && (root / relative) == own) continue;
      std::string text = module_text(relative);
      // Project modules under src are named without it, so "src/util/x.orm" becomes "util/x".
      if (text.starts_with("src/")) text.erase(0, 4);
      paths.push_back(std::move(text));
    }
  }
  const stdfs::path library = library_root(analyzer);
  for (const auto& [name, version] : analyzer.dependencies) {
    if (!fs::stays_inside(name) || !fs::stays_inside(version)) continue;
    const stdfs::path source = dependency_source(library, name, version);
    if (!path_exists(source)) continue;
    for (const stdfs::path& relative : module_files(source)) {
      // For example, module "parse.orm" of dependency "json" becomes "json/parse".
      paths.push_back(name + "/" + module_text(relative));
    }
  }
  // Stripping extensions can make "a.orm" and "a.bri" both "a". Sorting and unique leave one of
  // each path.
  if (paths.size() >= 2) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  }
  return paths;
}

std::vector<CompletionCandidate> collect_symbol_completions(
    const Analyzer& analyzer, std::string_view uri, std::string_view word,
    std::optional<std::string_view> scope) {
  std::vector<CompletionCandidate> candidates;
  // A word shorter than two characters gives no candidates at all.
  if (word.size() < 2) return candidates;

  if (const DocumentState* state = documents_get(analyzer.documents, uri)) {
    DefinitionsCursor own = definitions_cursor(*state);
    // A word starting with "." or a request without a scope draws on
    // current_document_candidates_next, and otherwise on scope_candidates_next with the scope.
    if (word.starts_with('.') || !scope) {
      while (std::optional<CompletionCandidate> c = current_document_candidates_next(own, word)) {
        candidates.push_back(std::move(*c));
      }
    } else {
      while (std::optional<CompletionCandidate> c = scope_candidates_next(own, word, scope)) {
        candidates.push_back(std::move(*c));
      }
    }
  }

  OtherDocumentsCursor others = other_documents_cursor(analyzer);
  while (std::optional<CompletionCandidate> c =
             other_documents_candidates_next(analyzer, uri, word, others)) {
    candidates.push_back(std::move(*c));
  }

  if (const DocumentState* system = documents_get(analyzer.documents, kSystemUri)) {
    std::vector<std::string> names;
    names.reserve(system->signatures.size());
    for (const Signature& signature : system->signatures) {
      // Built-in candidates are the system document's signature names, each looked up by the
      // signature's name index.
      names.emplace_back(system->names[signature.name]);
    }
    size_t cursor = 0;
    while (std::optional<CompletionCandidate> c = builtin_candidates_next(names, word, cursor)) {
      candidates.push_back(std::move(*c));
    }
  }
  return candidates;
}

// For each "import" followed, after optional white space, by an optional "(" or "[" and a quoted
// text, records the byte range inside the quotes. For `import ("a")`, that range covers just `a`.
// An empty `""` is not recorded, and the search resumes after a closing quote or one byte past the
// last "import".
std::vector<ImportMatch> find_imports(std::string_view line) {
  std::vector<ImportMatch> matches;
  constexpr std::string_view kWord = "import";
  size_t from = 0;
  while ((from = line.find(kWord, from)) != std::string_view::npos) {
    size_t i = skip_white_space(line, from + kWord.size());
    if (i < line.size() && (line[i] == '(' || line[i] == '[')) i = skip_white_space(line, i + 1);
    if (i < line.size() && line[i] == '"') {
      const size_t close = line.find('"', i + 1);
      if (close != std::string_view::npos && close > i + 1) {
        matches.push_back(ImportMatch{static_cast<uint32_t>(i + 1), static_cast<uint32_t>(close)});
        from = close + 1;
        continue;
      }
    }
    ++from;
  }
  return matches;
}

std::optional<stdfs::path> resolve_import_link(const Analyzer& analyzer, std::string_view text) {
  if (!fs::stays_inside(text)) return std::nullopt;
  const stdfs::path library = library_root(analyzer);

  // "@scope/pkg/mod/x" looks up the dependency "@scope/pkg" and resolves "mod/x" in its src
  // folder. A text with fewer than two "/" gives nothing.
  if (text.starts_with('@')) {
    const size_t first = text.find('/');
    if (first == std::string_view::npos) return std::nullopt;
    const size_t second = text.find('/', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const auto dependency = analyzer.dependencies.find(text.substr(0, second));
    if (dependency == analyzer.dependencies.end()) return std::nullopt;
    const auto& [key, version] = *dependency;
    if (!fs::stays_inside(key) || !fs::stays_inside(version)) return std::nullopt;
    return first_module_file(dependency_source(library, key, version), text.substr(second + 1));
  }

  if (text.find('/') != std::string_view::npos) {
    for (const auto& [name, version] : analyzer.dependencies) {
      // Dependencies are tried in the map's order, and the first one with an existing module file
      // wins. Example: "json/parse" with dependency "json" looks for "parse" in that dependency's
      // sources.
      if (name.starts_with('@') || !text.starts_with(name)) continue;
      if (!fs::stays_inside(name) || !fs::stays_inside(version)) continue;
      std::string_view rest = text.substr(name.size());
      if (rest.starts_with('/')) rest.remove_prefix(1);
      if (rest.empty()) continue;
      if (auto file = first_module_file(dependency_source(library, name, version), rest)) {
        return file;
      }
    }
  }

  // In the project, root/src is tried before the root itself, and .orm before .bri in each.
  if (analyzer.project_root) {
    const stdfs::path& root = *analyzer.project_root;
    if (auto file = first_module_file(root / "src", text)) return file;
    if (auto file = first_module_file(root, text)) return file;
  }
  return std::nullopt;
}

}  // namespace tarn::server
