/*
 * Finds and resolves module imports for completion and document links. detect_import_context and
 * find_imports read raw line text. collect_module_paths lists the source files of the project and
 * of installed dependencies as module paths without extensions. resolve_import_link maps one
 * import text back to a file, trying a scoped dependency first, then an unscoped dependency
 * prefix, then the project's src folder and root. Candidate files are tried in the order of
 * syntax::kSourceSyntaxes, and a text refused by fs::stays_inside resolves to nothing.
 */
#include "server/analysis/imports.h"

#include <algorithm>
#include <system_error>

#include "server/analysis/uri.h"
#include "server/analysis/workspace.h"
#include "support/fs.h"
#include "support/text.h"
#include "support/utf8.h"
#include "syntax/source_files.h"

namespace tarn::server {

namespace {

namespace stdfs = std::filesystem;

// Skips consecutive white-space runs; a zero length means the byte at i is not white space, which
// ends the loop.
size_t skip_white_space(std::string_view text, size_t i) {
  while (i < text.size()) {
    const size_t length = whitespace_length(text, i);
    if (length == 0) break;
    i += length;
  }
  return i;
}

// A source file as a module path: its path inside the listed folder, with "/" separators and
// without its extension.
std::string module_text(const syntax::SourceFileEntry& file) {
  std::string text = normalize_slashes(utf8_lossy(file.relative.native()));
  const std::string extension = "." + std::string(syntax::syntax_extension(file.syntax));
  // Only the extension of the file's own syntax is stripped; any other suffix stays part of the
  // module path.
  if (text.ends_with(extension)) text.resize(text.size() - extension.size());
  return text;
}

// The first of `folder`/`text`.orm and `folder`/`text`.bri that exists.
std::optional<stdfs::path> first_module_file(const stdfs::path& folder, std::string_view text) {
  // The import text is checked here because it is appended to `folder`; a refused text resolves to
  // nothing without touching the file system.
  if (!fs::stays_inside(text)) return std::nullopt;
  for (const syntax::Syntax syntax : syntax::kSourceSyntaxes) {
    stdfs::path candidate =
        folder / (std::string(text) + "." + std::string(syntax::syntax_extension(syntax)));
    if (fs::path_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

bool detect_import_context(const DocumentState& state, uint32_t line, uint32_t character) {
  if (state.positions.empty()) return false;
  const syntax::LineIndex& lines = state.positions.lines();
  if (line >= lines.line_count()) return false;
  // The request's character is converted to a byte column so the line can be cut at the cursor;
  // trimming then lets white space after an opener still count.
  const ByteColumn column = state.positions.byte_column(line, character);
  const std::string_view before = trim_whitespace(lines.line_text(line).substr(0, column.bytes));
  for (std::string_view opener : {"import(\"", "import \"", "import[\""}) {
    if (before.ends_with(opener)) return true;
  }
  return false;
}

std::vector<std::string> collect_module_paths(const Analyzer& analyzer, std::string_view uri) {
  std::vector<std::string> paths;
  if (analyzer.project_root) {
    const stdfs::path& root = *analyzer.project_root;
    // The requesting document's own file is left out; a URI that is not a file path gives an empty
    // path, which excludes nothing.
    const stdfs::path own = uri_to_path(uri).value_or(stdfs::path());
    for (const syntax::SourceFileEntry& file : syntax::source_files_below(root)) {
      if (file.error != 0 || (!own.empty() && file.path == own)) continue;
      std::string text = module_text(file);
      // Project modules are offered relative to src, matching resolve_import_link, which tries
      // root/src before root.
      if (text.starts_with("src/")) text.erase(0, 4);
      paths.push_back(std::move(text));
    }
  }
  const stdfs::path library = library_root(analyzer);
  for (const auto& [name, version] : analyzer.dependencies) {
    const std::optional<stdfs::path> source = dependency_source(library, name, version);
    if (!source || !fs::path_exists(*source)) continue;
    for (const syntax::SourceFileEntry& file : syntax::source_files_below(*source)) {
      // Dependency modules are offered as NAME/path; a dependency whose source folder is unknown
      // or absent contributes nothing.
      if (file.error == 0) paths.push_back(name + "/" + module_text(file));
    }
  }
  // unique drops only adjacent repeats, hence the sort; the same path can arise twice, for example
  // "src/a" stripped to "a" next to a root-level "a".
  if (paths.size() >= 2) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  }
  return paths;
}

std::vector<ImportMatch> find_imports(std::string_view line) {
  std::vector<ImportMatch> matches;
  constexpr std::string_view kWord = "import";
  size_t from = 0;
  while ((from = line.find(kWord, from)) != std::string_view::npos) {
    // After "import" come optional white space, an optional "(" or "[", and more optional white
    // space; then a quote must follow.
    size_t i = skip_white_space(line, from + kWord.size());
    if (i < line.size() && (line[i] == '(' || line[i] == '[')) i = skip_white_space(line, i + 1);
    if (i < line.size() && line[i] == '"') {
      const size_t close = line.find('"', i + 1);
      // An unclosed or empty string is not an import; the scan then moves one byte on, so a later
      // "import" on the line can still be found.
      if (close != std::string_view::npos && close > i + 1) {
        matches.push_back(ImportMatch{ByteColumn{static_cast<uint32_t>(i + 1)},
                                      ByteColumn{static_cast<uint32_t>(close)}});
        // Resuming after the closing quote keeps matches from overlapping. Example: `import "a/b"`
        // yields start 8 and end 11, the columns just inside the quotes.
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

  // A scoped text such as "@s/n/m" is keyed by everything before its second slash, "@s/n", and the
  // rest, "m", is looked up in that dependency's source folder; fewer than two slashes or an
  // undeclared dependency resolve to nothing.
  if (text.starts_with('@')) {
    const size_t first = text.find('/');
    if (first == std::string_view::npos) return std::nullopt;
    const size_t second = text.find('/', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const auto dependency = analyzer.dependencies.find(text.substr(0, second));
    if (dependency == analyzer.dependencies.end()) return std::nullopt;
    const auto& [key, version] = *dependency;
    const std::optional<stdfs::path> source = dependency_source(library, key, version);
    if (!source) return std::nullopt;
    return first_module_file(*source, text.substr(second + 1));
  }

  if (text.find('/') != std::string_view::npos) {
    // Unscoped dependencies are tried in map order; the first whose name prefixes the text and
    // whose non-empty remainder names an existing file wins.
    for (const auto& [name, version] : analyzer.dependencies) {
      if (name.starts_with('@') || !text.starts_with(name)) continue;
      const std::optional<stdfs::path> source = dependency_source(library, name, version);
      if (!source) continue;
      std::string_view rest = text.substr(name.size());
      if (rest.starts_with('/')) rest.remove_prefix(1);
      if (rest.empty()) continue;
      if (auto file = first_module_file(*source, rest)) {
        return file;
      }
    }
  }

  // Project files are tried last, under src first and then in the project folder itself.
  if (analyzer.project_root) {
    const stdfs::path& root = *analyzer.project_root;
    if (auto file = first_module_file(root / "src", text)) return file;
    if (auto file = first_module_file(root, text)) return file;
  }
  return std::nullopt;
}

}  // namespace tarn::server
