#include "server/analysis/analyzer.h"

#include <cerrno>
#include <utility>

#include "server/analysis/builtins.h"
#include "server/analysis/table_builder.h"
#include "server/analysis/walk.h"
#include "support/log.h"
#include "support/quote.h"
#include "support/utf8.h"
#include "syntax/parsed_file.h"
#include "syntax/source_file.h"

namespace tarn::server {
namespace {

constexpr std::string_view kLogTarget = "tarn_server::analyzer";

bool is_blank(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const size_t length = whitespace_length(bytes, text.size(), i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// One diagnostic per error. A parser error says what it is: its custom message, or "found X
// expected Y".
std::vector<Diagnostic> error_diagnostics(const syntax::LineIndex& lines,
                                          std::span<const syntax::ParseError> errors,
                                          bool lexer, PositionEncoding encoding) {
  std::vector<Diagnostic> diagnostics;
  diagnostics.reserve(errors.size());
  for (const syntax::ParseError& error : errors) {
    Range range = span_to_line_col(lines, error.span.start, error.span.end, encoding);
    if (range.end < range.start) range.end = range.start;
    diagnostics.push_back(Diagnostic{
        range, std::nullopt,
        lexer ? std::string("Unrecognized token") : syntax::parse_error_reason_display(error)});
  }
  return diagnostics;
}

// Fills a fresh state from `text`, its positions counted in `encoding`.
void analyze_text(DocumentState& state, syntax::Syntax syntax, std::string text,
                  PositionEncoding encoding) {
  if (is_blank(text)) return;
  // The state keeps the parse's text and line index; the tokens and the tree go once the walk
  // is done.
  const syntax::ParsedFile file = syntax::parse_file(syntax, std::move(text));
  const syntax::LineIndex& lines = file.lines();

  if (!file.lex_errors().empty()) {
    state.diagnostics = error_diagnostics(lines, file.lex_errors(), true, encoding);
  }
  if (!file.lexed()) return;

  const TokenBoundaries boundaries(lines, file.all_token_spans());
  state.positions = DocumentText(file.shared_text(), file.shared_lines(), boundaries, encoding);

  if (!file.parse_errors().empty()) {
    state.diagnostics = error_diagnostics(lines, file.parse_errors(), false, encoding);
  }
  const syntax::ExprTree* tree = file.tree();
  if (tree == nullptr) return;

  walk_program(state, boundaries, *tree, syntax);
  encode_semantic_tokens(state.semantic_tokens);
  // The list stays as long as the document: no room to grow.
  state.semantic_tokens.shrink_to_fit();
}

DocumentState& fresh_state(Analyzer& analyzer, std::string_view uri) {
  auto [at, inserted] = analyzer.documents.insert_or_assign(std::string(uri), DocumentState{});
  return at->second;
}

// Replaces the state of "file:///system" by one holding only the built-in signatures.
void load_builtin_signatures(Analyzer& analyzer) {
  DocumentState state;
  TableBuilder tables;
  std::vector<NameId> parameters;
  for (const auto& [name, parameter_names] : builtin_signatures()) {
    parameters.clear();
    for (const std::string& parameter : parameter_names) parameters.push_back(tables.name(parameter));
    tables.signature(tables.name(name), parameters);
  }
  tables.finish(state, syntax::punctuation_of(syntax::Syntax::Ormel));
  analyzer.documents.insert_or_assign(std::string(kSystemUri), std::move(state));
}

}  // namespace

const DocumentState* documents_get(const DocumentMap& documents, std::string_view uri) {
  auto at = documents.find(uri);
  return at == documents.end() ? nullptr : &at->second;
}

DocumentState* documents_get(DocumentMap& documents, std::string_view uri) {
  auto at = documents.find(uri);
  return at == documents.end() ? nullptr : &at->second;
}

Analyzer analyzer_new() {
  Analyzer analyzer;
  load_builtin_signatures(analyzer);
  return analyzer;
}

void analyzer_parse(Analyzer& analyzer, std::string_view uri, syntax::Syntax syntax,
                    std::string text) {
  DocumentState& state = fresh_state(analyzer, uri);
  analyze_text(state, syntax, std::move(text), analyzer.position_encoding);
}

std::optional<std::string> read_file_apart(const std::filesystem::path& path, FileAnalysis& unread) {
  using Kind = syntax::SourceFileError::Kind;
  syntax::SourceFileError error;
  std::optional<std::string> text = syntax::read_source_file(path, nullptr, &error);
  if (text) return text;
  FileAnalysis& analysis = unread;
  if (error.kind != Kind::NotRegular) analysis.state.emplace();
  switch (error.kind) {
    case Kind::System:
      // A file that is not there is no failure: the document simply has no text yet.
      if (error.code != ENOENT && error.code != ENOTDIR) {
        analysis.read_error = os_error_message(error.code);
        analysis.read_errno = error.code;
      }
      break;
    case Kind::TooLarge:
      analysis.read_error = display_path(path) + " is too large";
      break;
    case Kind::NotUtf8:
      analysis.read_error = "stream did not contain valid UTF-8";
      break;
    case Kind::NotRegular:
      analysis.read_error = display_path(path) + " is not a regular file";
      break;
  }
  return std::nullopt;
}

namespace {

// Gives back the room the tables grew into and do not fill: a stored analysis stays for the whole
// session, and the room a doubling left in it would stay counted as memory held.
void shed_spare_room(DocumentState& state) {
  auto shed = [](auto&... tables) { (tables.shrink_to_fit(), ...); };
  shed(state.diagnostics, state.semantic_tokens, state.definitions, state.function_ranges, state.lambda_ranges,
       state.signatures, state.signature_parameters, state.signature_labels, state.calls, state.references,
       state.reference_spans, state.call_graph, state.name_rows);
}

}  // namespace

FileAnalysis analyze_text_apart(syntax::Syntax syntax, std::string text, PositionEncoding encoding) {
  FileAnalysis analysis;
  analysis.state.emplace();
  analyze_text(*analysis.state, syntax, std::move(text), encoding);
  shed_spare_room(*analysis.state);
  return analysis;
}

FileAnalysis analyze_file_apart(syntax::Syntax syntax, const std::filesystem::path& path,
                                PositionEncoding encoding) {
  FileAnalysis unread;
  std::optional<std::string> text = read_file_apart(path, unread);
  if (!text) return unread;
  return analyze_text_apart(syntax, std::move(*text), encoding);
}

void store_file_analysis(Analyzer& analyzer, std::string uri, FileAnalysis analysis) {
  if (analysis.read_error) {
    log::error(kLogTarget, "Failed to read file: {}", *analysis.read_error);
  }
  if (analysis.state) {
    analyzer.documents.insert_or_assign(std::move(uri), std::move(*analysis.state));
  }
}

void analyze_file(Analyzer& analyzer, std::string_view uri, syntax::Syntax syntax,
                  const std::filesystem::path& path) {
  store_file_analysis(analyzer, std::string(uri),
                      analyze_file_apart(syntax, path, analyzer.position_encoding));
}

}  // namespace tarn::server
